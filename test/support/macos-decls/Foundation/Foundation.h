// Foundation, as far as the platform files use it.
#pragma once

#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/NSObject.h>
#import <dispatch/dispatch.h>
#import <os/availability.h>

typedef double NSTimeInterval;

#pragma clang assume_nonnull begin

typedef struct {
  unsigned long state;
  id __unsafe_unretained _Nullable* _Nullable itemsPtr;
  unsigned long* _Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

MACOS_AVAILABLE(10.5)
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len MACOS_AVAILABLE(10.5);
@end

// Only as the type of the values of Syphon's server descriptions; its methods are not called.
MACOS_AVAILABLE(10.0)
@protocol NSCoding
@end

MACOS_AVAILABLE(10.0)
@interface NSString : NSObject
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString
    MACOS_AVAILABLE(10.0);
@property(nullable, readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer))
MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                           count:(NSUInteger)cnt MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems MACOS_AVAILABLE(10.0);
- (void)addObject:(ObjectType)anObject MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject
- (nullable ObjectType)objectForKeyedSubscript:(KeyType)key MACOS_AVAILABLE(10.8);
@end

MACOS_AVAILABLE(10.3)
@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription MACOS_AVAILABLE(10.3);
@end

MACOS_AVAILABLE(10.0)
@interface NSURL : NSObject
@end

MACOS_AVAILABLE(10.0)
@interface NSBundle : NSObject
+ (nullable instancetype)bundleWithURL:(NSURL*)url MACOS_AVAILABLE(10.6);
- (nullable id)objectForInfoDictionaryKey:(NSString*)key MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSDate : NSObject
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* currentRunLoop MACOS_AVAILABLE(10.0);
- (void)runUntilDate:(NSDate*)limitDate MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.0)
@interface NSThread : NSObject
@property(class, readonly) BOOL isMainThread MACOS_AVAILABLE(10.5);
@end

typedef NSString* NSNotificationName;

MACOS_AVAILABLE(10.0)
@interface NSNotification : NSObject
@property(nullable, readonly, copy) NSDictionary* userInfo MACOS_AVAILABLE(10.0);
@end

MACOS_AVAILABLE(10.5)
@interface NSOperationQueue : NSObject
@end

MACOS_AVAILABLE(10.0)
@interface NSNotificationCenter : NSObject
@property(class, readonly, strong) NSNotificationCenter* defaultCenter MACOS_AVAILABLE(10.0);
// The block runs on `queue`, or, with none, on the thread that posts the notification. The
// returned object stands for the observer until removeObserver: is sent with it.
- (id<NSObject>)addObserverForName:(nullable NSNotificationName)name
                            object:(nullable id)obj
                             queue:(nullable NSOperationQueue*)queue
                        usingBlock:(void (^)(NSNotification* notification))block
    MACOS_AVAILABLE(10.6);
- (void)removeObserver:(id)observer MACOS_AVAILABLE(10.0);
@end

void NSLog(NSString* format, ...) __attribute__((format(__NSString__, 1, 2))) MACOS_AVAILABLE(10.0);

#pragma clang assume_nonnull end
