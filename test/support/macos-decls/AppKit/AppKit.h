// AppKit, as far as the platform files use it: a running application and its bundle's location.
#pragma once

#include <sys/types.h>

#import <Foundation/Foundation.h>
#import <os/availability.h>

#pragma clang assume_nonnull begin

MACOS_AVAILABLE(10.6)
@interface NSRunningApplication : NSObject
+ (nullable instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid MACOS_AVAILABLE(10.6);
@property(nullable, readonly, copy) NSURL* bundleURL MACOS_AVAILABLE(10.6);
@end

#pragma clang assume_nonnull end
