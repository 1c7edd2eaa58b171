// The capture service on macOS: ScreenCaptureKit for the shareable content, filters, streams and
// their audio output; CoreMedia for a sample buffer's audio; CoreGraphics for the screen-capture
// permission; AppKit and Foundation for a running application's bundle and its Info.plist.
//
// Only translation: which calls are made, in which order and with which values is decided by the
// add-on (auricap_addon.cc). The handles hold strong references under ARC, so dropping the last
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../capture_service.h"

// The handles' strong references and every release here rest on ARC.
#if !__has_feature(objc_arc)
#error "built with Objective-C ARC only (CLANG_ENABLE_OBJC_ARC)"
#endif

namespace cs = capture_service;

// The numbers that the add-on passes through the seam are the frameworks' own values.
static_assert(SCStreamOutputTypeAudio == 1, "the audio output type");
static_assert(kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment == 1,
              "the 16-byte alignment flag");
static_assert(QOS_CLASS_USER_INTERACTIVE == 0x21, "the user-interactive QoS class");

// The seam's one-buffer list is the platform's AudioBufferList byte for byte, so the add-on's list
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

// The stream's delegate and its only audio output. It has no state: both methods hand the event
// to the add-on.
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
struct AudioDelegate {
  PeloraAudioDelegate* object;
};
struct Stream {
  SCStream* object;
};
// Borrowed for the duration of the sample handler, which takes no reference of its own.
struct SampleBuffer {
  CMSampleBufferRef buffer;
};
// BlockBuffer is never defined: a BlockBuffer* is the retained CMBlockBufferRef itself.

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

// Runs on the sample handler queue, possibly on several threads at once.
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  @autoreleasepool {
    cs::SampleBuffer buffer{sampleBuffer};
    capture_events::didOutputSampleBuffer(&buffer, type);
  }
}

// Runs on a ScreenCaptureKit thread when the stream stops by itself.
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  @autoreleasepool {
    if (!error) return capture_events::didStopWithError(nullptr);
    cs::Error stopError = errorOf(error);
    capture_events::didStopWithError(&stopError);
  }
}

@end

namespace capture_service {

// Called on the JavaScript thread; the completion runs on a ScreenCaptureKit thread.
void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                         ContentCompletion completion) {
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

// Called from the content-query completion, on a ScreenCaptureKit thread.
std::shared_ptr<AudioDelegate> makeAudioDelegate() {
  @autoreleasepool {
    return std::make_shared<AudioDelegate>(AudioDelegate{[[PeloraAudioDelegate alloc] init]});
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread.
std::shared_ptr<Stream> makeStream(const std::shared_ptr<ContentFilter>& filter,
                                   const std::shared_ptr<StreamConfiguration>& configuration,
                                   const std::shared_ptr<AudioDelegate>& delegate) {
  @autoreleasepool {
    SCStream* stream = [[SCStream alloc] initWithFilter:filter->object
                                          configuration:configuration->object
                                               delegate:delegate->object];
    return std::make_shared<Stream>(Stream{stream});
  }
}

// Called from the content-query completion, on a ScreenCaptureKit thread.
bool addStreamOutput(const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<AudioDelegate>& output, int64_t type, QueueSpec queue,
                     std::optional<Error>* error) {
  @autoreleasepool {
    NSError* failure = nil;
    BOOL added =
        [stream->object addStreamOutput:output->object
                                   type:static_cast<SCStreamOutputType>(type)
                     sampleHandlerQueue:dispatch_get_global_queue(
                                            static_cast<intptr_t>(queue.qosClass), queue.flags)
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
