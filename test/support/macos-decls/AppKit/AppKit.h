// AppKit, as far as the platform files use it: a running application and its bundle's location.
#pragma once

#include <sys/types.h>

#import <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

@interface NSRunningApplication : NSObject
+ (nullable instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(nullable, readonly, copy) NSURL* bundleURL;
@end

#pragma clang assume_nonnull end
