// The capture service on macOS: ScreenCaptureKit for the shareable content, filters, streams and
// their audio output; CoreMedia for a sample buffer's audio; CoreGraphics for the screen-capture
// permission; AppKit and Foundation for a running application's bundle and its Info.plist.
//
// Only translation: which calls are made, in which order and with which values is decided by the
// driver (driver.cc). The handles hold strong references under ARC, so dropping the last
// handle releases the platform object. Every call into the frameworks runs in an autorelease pool
// of its own: neither the JavaScript thread of a plain Node process nor the global queues drain one
// per call.

#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/macos/capture_service.h"
#include "common/keep_loaded.h"

// The handles' strong references and every release here rest on ARC.
#if !__has_feature(objc_arc)
#error "built with Objective-C ARC only (CLANG_ENABLE_OBJC_ARC)"
#endif

namespace cs = capture_service;

// The numbers that the driver passes through the seam are the frameworks' own values.
static_assert(SCStreamOutputTypeAudio == 1, "the audio output type");
static_assert(kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment == 1,
              "the 16-byte alignment flag");
static_assert(QOS_CLASS_USER_INTERACTIVE == 0x21, "the user-interactive QoS class");
static_assert(sizeof(cs::QueueSpec::qosClass) == sizeof(dispatch_qos_class_t), "QoS class");

// The seam's one-buffer list is the platform's AudioBufferList byte for byte, so the driver's list
// is handed to CoreMedia as it is.
static_assert(sizeof(cs::AudioBufferList) == sizeof(AudioBufferList), "list size");
static_assert(alignof(cs::AudioBufferList) == alignof(AudioBufferList), "list alignment");
static_assert(offsetof(cs::AudioBufferList, mNumberBuffers) ==
                  offsetof(AudioBufferList, mNumberBuffers),
              "mNumberBuffers");
static_assert(offsetof(cs::AudioBufferList, mBuffers) == offsetof(AudioBufferList, mBuffers),
              "mBuffers");
static_assert(sizeof(cs::AudioBuffer) == sizeof(AudioBuffer), "buffer size");
static_assert(offsetof(cs::AudioBuffer, mNumberChannels) == offsetof(AudioBuffer, mNumberChannels),
              "mNumberChannels");
static_assert(offsetof(cs::AudioBuffer, mDataByteSize) == offsetof(AudioBuffer, mDataByteSize),
              "mDataByteSize");
static_assert(offsetof(cs::AudioBuffer, mData) == offsetof(AudioBuffer, mData), "mData");

// So is the seam's stream description, and the values of its fields.
static_assert(sizeof(cs::AudioStreamBasicDescription) == sizeof(AudioStreamBasicDescription),
              "description size");
static_assert(offsetof(cs::AudioStreamBasicDescription, mSampleRate) ==
                  offsetof(AudioStreamBasicDescription, mSampleRate),
              "mSampleRate");
static_assert(offsetof(cs::AudioStreamBasicDescription, mFormatID) ==
                  offsetof(AudioStreamBasicDescription, mFormatID),
              "mFormatID");
static_assert(offsetof(cs::AudioStreamBasicDescription, mFormatFlags) ==
                  offsetof(AudioStreamBasicDescription, mFormatFlags),
              "mFormatFlags");
static_assert(offsetof(cs::AudioStreamBasicDescription, mBytesPerPacket) ==
                  offsetof(AudioStreamBasicDescription, mBytesPerPacket),
              "mBytesPerPacket");
static_assert(offsetof(cs::AudioStreamBasicDescription, mFramesPerPacket) ==
                  offsetof(AudioStreamBasicDescription, mFramesPerPacket),
              "mFramesPerPacket");
static_assert(offsetof(cs::AudioStreamBasicDescription, mBytesPerFrame) ==
                  offsetof(AudioStreamBasicDescription, mBytesPerFrame),
              "mBytesPerFrame");
static_assert(offsetof(cs::AudioStreamBasicDescription, mChannelsPerFrame) ==
                  offsetof(AudioStreamBasicDescription, mChannelsPerFrame),
              "mChannelsPerFrame");
static_assert(offsetof(cs::AudioStreamBasicDescription, mBitsPerChannel) ==
                  offsetof(AudioStreamBasicDescription, mBitsPerChannel),
              "mBitsPerChannel");
static_assert(cs::kFormatLinearPCM == kAudioFormatLinearPCM, "linear PCM");
static_assert(cs::kFormatFlagIsFloat == kAudioFormatFlagIsFloat, "float flag");
static_assert(cs::kFormatFlagIsBigEndian == kAudioFormatFlagIsBigEndian, "big-endian flag");
static_assert(cs::kFormatFlagIsSignedInteger == kAudioFormatFlagIsSignedInteger,
              "signed-integer flag");
static_assert(cs::kFormatFlagIsPacked == kAudioFormatFlagIsPacked, "packed flag");
static_assert(cs::kFormatFlagIsNonInterleaved == kAudioFormatFlagIsNonInterleaved,
              "non-interleaved flag");

// The stream's delegate and its only audio output. It has no state: both methods hand the event
// to the driver, naming themselves.
@interface PeloraAudioDelegate : NSObject <SCStreamOutput, SCStreamDelegate>
@end

namespace capture_service {

struct Application {
  SCRunningApplication* object;
};
struct Display {
  SCDisplay* object;
};
struct ContentFilter {
  SCContentFilter* object;
};
struct StreamConfiguration {
  SCStreamConfiguration* object;
};
struct Stream {
  SCStream* object;
};
// Borrowed for the duration of the sample handler, which takes no reference of its own.
struct SampleBuffer {
  CMSampleBufferRef buffer;
};
// BlockBuffer is never defined: a BlockBuffer* is the retained CMBlockBufferRef itself.
// AudioDelegate is never defined either: an AudioDelegate* is the PeloraAudioDelegate object
// itself, so the delegate's methods name themselves as the driver's handle does.

}  // namespace capture_service

namespace {

// The UTF-8 text of a platform string; empty where the string has none.
std::string utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes ? std::string(bytes) : std::string();
}

// The UTF-8 text of a platform string that may be nil.
std::optional<std::string> optionalUtf8(NSString* text) {
  if (!text) return std::nullopt;
  return utf8(text);
}

// The seam's handle of a delegate object: the object's own address. Any thread.
cs::AudioDelegate* handleOf(PeloraAudioDelegate* delegate) {
  return static_cast<cs::AudioDelegate*>((__bridge void*)delegate);
}

// The delegate object behind the seam's handle. Any thread.
PeloraAudioDelegate* objectOf(const std::shared_ptr<cs::AudioDelegate>& delegate) {
  return (__bridge PeloraAudioDelegate*)static_cast<void*>(delegate.get());
}

// The queue that the seam describes; a serial queue is made for the stream. Runs in a content
// completion, on a ScreenCaptureKit thread.
dispatch_queue_t queueOf(cs::QueueSpec queue) {
  auto qos = static_cast<dispatch_qos_class_t>(queue.qosClass);
  if (queue.kind == cs::QueueKind::kConcurrent) return dispatch_get_global_queue(qos, 0);
  return dispatch_queue_create(
      queue.label, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, qos, 0));
}

// A platform error as the seam carries it.
cs::Error errorOf(NSError* error) { return cs::Error{utf8(error.localizedDescription)}; }

using ErrorHandler = void (^)(NSError*);

// The completion handler of a start or stop request. The block runs on a ScreenCaptureKit thread.
ErrorHandler errorHandler(cs::ErrorCompletion completion) {
  return ^(NSError* failure) {
    @autoreleasepool {
      if (!failure) return completion(nullptr);
      cs::Error error = errorOf(failure);
      completion(&error);
    }
  };
}

// The shareable content as the seam carries it; nil content has no applications and no displays.
cs::ShareableContent contentOf(SCShareableContent* shareable) {
  cs::ShareableContent content;
  for (SCRunningApplication* app in shareable.applications) {
    content.applications.push_back({optionalUtf8(app.bundleIdentifier),
                                    optionalUtf8(app.applicationName), app.processID,
                                    std::make_shared<cs::Application>(cs::Application{app})});
  }
  for (SCDisplay* display in shareable.displays) {
    content.displays.push_back(std::make_shared<cs::Display>(cs::Display{display}));
  }
  return content;
}

using ContentHandler = void (^)(SCShareableContent*, NSError*);

// The completion handler of a shareable-content query. The block runs on a ScreenCaptureKit
// thread.
ContentHandler contentHandler(cs::ContentCompletion completion) {
  return ^(SCShareableContent* shareable, NSError* failure) {
    @autoreleasepool {
      if (failure) {
        cs::Error error = errorOf(failure);
        return completion(nullptr, &error);
      }
      cs::ShareableContent content = contentOf(shareable);
      completion(&content, nullptr);
    }
  };
}

}  // namespace

@implementation PeloraAudioDelegate

// Runs on the stream's sample handler queue.
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  @autoreleasepool {
    cs::SampleBuffer buffer{sampleBuffer};
    capture_events::didOutputSampleBuffer(handleOf(self), &buffer, type);
  }
}

// Runs on a ScreenCaptureKit thread when the stream stops by itself.
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  @autoreleasepool {
    if (!error) return capture_events::didStopWithError(handleOf(self), nullptr);
    cs::Error stopError = errorOf(error);
    capture_events::didStopWithError(handleOf(self), &stopError);
  }
}

@end

namespace capture_service {

// Called on the JavaScript thread; the completion runs on a ScreenCaptureKit thread.
void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                         ContentCompletion completion) {
  // From the first query on, ScreenCaptureKit's threads run this library's code (the completions,
  // the delegate's methods), so the library stays loaded from here on.
  keep_loaded::keepLoaded();
  @autoreleasepool {
    [SCShareableContent
        getShareableContentExcludingDesktopWindows:excludeDesktopWindows
                               onScreenWindowsOnly:onScreenWindowsOnly
                                 completionHandler:contentHandler(std::move(completion))];
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread.
std::shared_ptr<ContentFilter> makeContentFilter(
    const std::shared_ptr<Display>& display,
    const std::vector<std::shared_ptr<Application>>& includingApplications) {
  @autoreleasepool {
    NSMutableArray<SCRunningApplication*>* applications =
        [NSMutableArray arrayWithCapacity:includingApplications.size()];
    for (const std::shared_ptr<Application>& application : includingApplications) {
      [applications addObject:application->object];
    }
    SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display->object
                                                 includingApplications:applications
                                                      exceptingWindows:@[]];
    return std::make_shared<ContentFilter>(ContentFilter{filter});
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread. The setters run in the
// order of the settings' fields.
std::shared_ptr<StreamConfiguration> makeStreamConfiguration(const StreamSettings& settings) {
  @autoreleasepool {
    SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
    [configuration setCapturesAudio:settings.capturesAudio];
    [configuration setExcludesCurrentProcessAudio:settings.excludesCurrentProcessAudio];
    [configuration setSampleRate:settings.sampleRate];
    [configuration setChannelCount:settings.channelCount];
    [configuration setWidth:settings.width];
    [configuration setHeight:settings.height];
    [configuration setMinimumFrameInterval:CMTimeMake(settings.minimumFrameIntervalValue,
                                                      settings.minimumFrameIntervalTimescale)];
    return std::make_shared<StreamConfiguration>(StreamConfiguration{configuration});
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread. The handle holds the
// object's one reference of the driver's; dropping the last handle releases it.
std::shared_ptr<AudioDelegate> makeAudioDelegate() {
  @autoreleasepool {
    PeloraAudioDelegate* delegate = [[PeloraAudioDelegate alloc] init];
    return std::shared_ptr<AudioDelegate>(
        static_cast<AudioDelegate*>((__bridge_retained void*)delegate), [](AudioDelegate* handle) {
          PeloraAudioDelegate* released = (__bridge_transfer PeloraAudioDelegate*)(void*)handle;
          (void)released;
        });
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread.
std::shared_ptr<Stream> makeStream(const std::shared_ptr<ContentFilter>& filter,
                                   const std::shared_ptr<StreamConfiguration>& configuration,
                                   const std::shared_ptr<AudioDelegate>& delegate) {
  @autoreleasepool {
    SCStream* stream = [[SCStream alloc] initWithFilter:filter->object
                                          configuration:configuration->object
                                               delegate:objectOf(delegate)];
    return std::make_shared<Stream>(Stream{stream});
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread.
bool addStreamOutput(const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<AudioDelegate>& output, int64_t type, QueueSpec queue,
                     std::optional<Error>* error) {
  @autoreleasepool {
    NSError* failure = nil;
    BOOL added = [stream->object addStreamOutput:objectOf(output)
                                            type:static_cast<SCStreamOutputType>(type)
                              sampleHandlerQueue:queueOf(queue)
                                           error:&failure];
    if (!added && failure) *error = errorOf(failure);
    return added;
  }
}

// Called from a ScreenCaptureKit thread; the completion runs on another one.
void startCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  @autoreleasepool {
    [stream->object startCaptureWithCompletionHandler:errorHandler(std::move(completion))];
  }
}

// Called on the JavaScript thread or a ScreenCaptureKit thread; the completion runs on a
// ScreenCaptureKit thread.
void stopCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  @autoreleasepool {
    [stream->object stopCaptureWithCompletionHandler:errorHandler(std::move(completion))];
  }
}

// Called from the sample handler, on the sample handler queue.
int32_t getAudioBufferListWithRetainedBlockBuffer(SampleBuffer* buffer, AudioBufferList* list,
                                                  size_t listSize, uint32_t flags,
                                                  BlockBuffer** blockBuffer) {
  CMBlockBufferRef retained = nullptr;
  OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      buffer->buffer, nullptr, reinterpret_cast<::AudioBufferList*>(list), listSize, nullptr,
      nullptr, flags, &retained);
  *blockBuffer = reinterpret_cast<BlockBuffer*>(retained);
  return status;
}

// Called from the sample handler, on the sample handler queue.
void releaseBlockBuffer(BlockBuffer* blockBuffer) {
  CFRelease(reinterpret_cast<CMBlockBufferRef>(blockBuffer));
}

// Called from the sample handler, on the sample handler queue. Neither call retains anything: the
// description lives in the format description, which the sample buffer holds for the call.
bool getAudioStreamBasicDescription(SampleBuffer* buffer,
                                    AudioStreamBasicDescription* description) {
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer->buffer);
  if (!format) return false;
  const ::AudioStreamBasicDescription* stream =
      CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (!stream) return false;
  std::memcpy(description, stream, sizeof *description);
  return true;
}

// Called from the listing completion, on a ScreenCaptureKit thread.
std::optional<InfoValue> runningApplicationInfoValue(int32_t processID, const std::string& key) {
  @autoreleasepool {
    NSRunningApplication* application =
        [NSRunningApplication runningApplicationWithProcessIdentifier:processID];
    NSURL* location = application.bundleURL;
    if (!location) return std::nullopt;
    NSBundle* bundle = [NSBundle bundleWithURL:location];
    NSString* name = [NSString stringWithUTF8String:key.c_str()];
    if (!bundle || !name) return std::nullopt;
    NSObject* value = [bundle objectForInfoDictionaryKey:name];
    if (!value) return std::nullopt;
    if (![value isKindOfClass:[NSString class]]) return InfoValue{false, std::string()};
    return InfoValue{true, utf8(static_cast<NSString*>(value))};
  }
}

// Called on the JavaScript thread; never prompts.
bool preflightScreenCaptureAccess() {
  @autoreleasepool {
    return CGPreflightScreenCaptureAccess();
  }
}

// Called on the JavaScript thread, which waits while the system asks the user.
bool requestScreenCaptureAccess() {
  @autoreleasepool {
    return CGRequestScreenCaptureAccess();
  }
}

// The platform service adds no exports of its own.
void extendExports(Napi::Env env, Napi::Object exports) {}

}  // namespace capture_service
