// Grand Central Dispatch, as far as the platform files use it: the global concurrent queues. Under
// ARC, dispatch objects are Objective-C objects that adopt the OS_dispatch_* protocols.
#pragma once

#include <stdint.h>

#import <Foundation/NSObject.h>

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end

typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;

// Quality-of-service classes (sys/qos.h on macOS).
typedef enum qos_class_t : unsigned int {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
} qos_class_t;

dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
