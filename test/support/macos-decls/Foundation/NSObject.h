// The Objective-C base that every other declaration here builds on: Foundation's scalar types and
// the NSObject root class, as documented for macOS on 64-bit Arm (where BOOL is bool). Only what
// the platform files use, which need neither YES nor NO.
#pragma once

typedef bool BOOL;
#define nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

#pragma clang assume_nonnull begin

@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
+ (Class)class;
- (instancetype)init;
@end

#pragma clang assume_nonnull end
