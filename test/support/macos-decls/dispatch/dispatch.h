// Grand Central Dispatch, as far as the platform files use it: the global concurrent queues and
// serial queues of a quality-of-service class. Under ARC, dispatch objects are Objective-C objects
// that adopt the OS_dispatch_* protocols.
#pragma once

#include <stdint.h>

#import <Foundation/NSObject.h>
#import <os/availability.h>

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end

@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end

typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;

// Quality-of-service classes (sys/qos.h on macOS).
typedef enum qos_class_t : unsigned int {
  QOS_CLASS_USER_INTERACTIVE MACOS_AVAILABLE(10.10) = 0x21,
} qos_class_t;
typedef qos_class_t dispatch_qos_class_t;

// The attribute of a serial queue: none.
#define DISPATCH_QUEUE_SERIAL nil

#pragma clang assume_nonnull begin

dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags)
    MACOS_AVAILABLE(10.6);

// A new queue; the caller owns it.
dispatch_queue_t dispatch_queue_create(const char* _Nullable label,
                                       dispatch_queue_attr_t _Nullable attr)
    __attribute__((ns_returns_retained)) MACOS_AVAILABLE(10.6);

// `attr` with the class and a relative priority (0, or a negative offset within the class).
dispatch_queue_attr_t _Nullable dispatch_queue_attr_make_with_qos_class(
    dispatch_queue_attr_t _Nullable attr, dispatch_qos_class_t qos_class, int relative_priority)
    MACOS_AVAILABLE(10.10);

#pragma clang assume_nonnull end
