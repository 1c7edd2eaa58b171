// The Objective-C base that every other declaration here builds on: Foundation's scalar types and
// the NSObject root class, as documented for macOS on 64-bit Arm (where BOOL is bool). Only what
// the platform files use, which need neither YES nor NO.
#pragma once

#import <os/availability.h>

typedef bool BOOL;
#define nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

#pragma clang assume_nonnull begin

MACOS_AVAILABLE(10.0)
@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass MACOS_AVAILABLE(10.0);
@end

__attribute__((objc_root_class)) MACOS_AVAILABLE(10.0) @interface NSObject<NSObject>
+ (instancetype)alloc MACOS_AVAILABLE(10.0);
+ (instancetype)new MACOS_AVAILABLE(10.0);
+ (Class)class MACOS_AVAILABLE(10.0);
- (instancetype)init MACOS_AVAILABLE(10.0);
@end

#pragma clang assume_nonnull end
