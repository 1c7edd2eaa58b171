// ScreenCaptureKit, as far as the platform files use it: shareable content, content filters,
// stream configurations, streams, and the two protocols of a stream's output and delegate. The
// framework and its video side came with macOS 12.3, its audio with macOS 13.0. The classes whose
// objects only the framework makes have no init or new.
#pragma once

#include <sys/types.h>

#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <dispatch/dispatch.h>
#import <os/availability.h>

#pragma clang assume_nonnull begin

typedef enum MACOS_AVAILABLE(12.3) SCStreamOutputType : NSInteger {
  SCStreamOutputTypeAudio MACOS_AVAILABLE(13.0) = 1,
} SCStreamOutputType MACOS_AVAILABLE(12.3);

MACOS_AVAILABLE(12.3)
@interface SCRunningApplication : NSObject
@property(readonly) NSString* bundleIdentifier MACOS_AVAILABLE(12.3);
@property(readonly) NSString* applicationName MACOS_AVAILABLE(12.3);
@property(readonly) pid_t processID MACOS_AVAILABLE(12.3);
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

MACOS_AVAILABLE(12.3)
@interface SCDisplay : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

MACOS_AVAILABLE(12.3)
@interface SCWindow : NSObject
@end

MACOS_AVAILABLE(12.3)
@interface SCShareableContent : NSObject
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:
                                     (void (^)(SCShareableContent* _Nullable shareableContent,
                                               NSError* _Nullable error))completionHandler
    MACOS_AVAILABLE(12.3);
@property(readonly) NSArray<SCDisplay*>* displays MACOS_AVAILABLE(12.3);
@property(readonly) NSArray<SCRunningApplication*>* applications MACOS_AVAILABLE(12.3);
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

MACOS_AVAILABLE(12.3)
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display
          includingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows MACOS_AVAILABLE(12.3);
@end

MACOS_AVAILABLE(12.3)
@interface SCStreamConfiguration : NSObject
@property(assign) size_t width MACOS_AVAILABLE(12.3);
@property(assign) size_t height MACOS_AVAILABLE(12.3);
@property(assign) CMTime minimumFrameInterval MACOS_AVAILABLE(12.3);
@property(assign) BOOL capturesAudio MACOS_AVAILABLE(13.0);
@property(assign) NSInteger sampleRate MACOS_AVAILABLE(13.0);
@property(assign) NSInteger channelCount MACOS_AVAILABLE(13.0);
@property(assign) BOOL excludesCurrentProcessAudio MACOS_AVAILABLE(13.0);
@end

@class SCStream;

MACOS_AVAILABLE(12.3)
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type MACOS_AVAILABLE(12.3);
@end

MACOS_AVAILABLE(12.3)
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error MACOS_AVAILABLE(12.3);
@end

MACOS_AVAILABLE(12.3)
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate MACOS_AVAILABLE(12.3);
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error MACOS_AVAILABLE(12.3);
- (void)startCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler MACOS_AVAILABLE(12.3);
- (void)stopCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler MACOS_AVAILABLE(12.3);
@end

#pragma clang assume_nonnull end
