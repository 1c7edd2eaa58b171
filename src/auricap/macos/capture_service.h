// The seam between auricap's macOS driver (driver.cc) and ScreenCaptureKit, CoreMedia,
// CoreGraphics and AppKit: what the driver asks of the frameworks, and the events they deliver.
//
// Each operation mirrors one platform call. The driver decides the order of the calls, every value
// passed and every outcome reported; an implementation only translates. Two implementations exist:
// capture_service.mm (the frameworks) and, in test builds, the stand-in in src/auricap/sim/, which
// runs the driver's every step on any platform.
//
// Platform objects are reference-counted: the handles below are shared pointers to types that
// each implementation defines for itself, so dropping the last handle releases the object.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture_service {

struct Application;    // one running application of the shareable content
struct Display;        // one display of the shareable content
struct ContentFilter;  // what a stream captures
struct StreamConfiguration;
struct AudioDelegate;  // the stream's delegate and its audio output
struct Stream;
struct SampleBuffer;  // borrowed for the duration of the sample handler
struct BlockBuffer;   // retained by a fetch of a sample buffer's audio

// A platform error, reduced to the one thing the driver reads of it.
struct Error {
  std::string localizedDescription;
};

struct RunningApplication {
  std::optional<std::string> bundleIdentifier;  // nullopt: the platform gave nil
  std::optional<std::string> applicationName;
  int32_t processID = 0;
  std::shared_ptr<Application> object;
};

struct ShareableContent {
  std::vector<RunningApplication> applications;  // in the platform's order
  std::vector<std::shared_ptr<Display>> displays;
};

// The stream settings. The macOS implementation applies them in the order of the fields; the
// Linux one takes the audio fields and refuses any rate or channel count but 48000 Hz mono.
struct StreamSettings {
  bool capturesAudio;
  bool excludesCurrentProcessAudio;
  int64_t sampleRate;
  int64_t channelCount;
  size_t width;
  size_t height;
  int64_t minimumFrameIntervalValue;  // CMTimeMake(value, timescale)
  int32_t minimumFrameIntervalTimescale;
};

// The dispatch queue on which a stream's sample handler runs. A serial queue, made for the
// stream, runs one handler at a time, in the order the stream produced its buffers; the global
// concurrent queue of the class may run several at once, in any order.
enum class QueueKind { kSerial, kConcurrent };
struct QueueSpec {
  QueueKind kind;
  uint32_t qosClass;  // quality-of-service class
  const char* label;  // the serial queue's name; the global queue has its own
};

// The layout of a platform audio buffer list with room for exactly one buffer.
struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBufferList) == 24, "one-buffer list is 24 bytes on 64-bit targets");

// The layout of a platform audio stream basic description: the format of a sample buffer's audio.
struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "the platform's description is 40 bytes");

// Values of its fields, as the platform defines them.
constexpr uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

using ContentCompletion = std::function<void(const ShareableContent* content, const Error* error)>;
using ErrorCompletion = std::function<void(const Error* error)>;

// Each operation runs on the thread that calls it. The driver calls getShareableContent and the
// permission calls on the JavaScript thread, stopCapture on any thread, and the others on a
// service thread, in a completion, or on the sample handler queue (the buffer's audio and format).

// Asks for the shareable content; the completion runs once, later, on a service thread.
void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                         ContentCompletion completion);

// A filter on one display that includes the given applications and excepts no window.
std::shared_ptr<ContentFilter> makeContentFilter(
    const std::shared_ptr<Display>& display,
    const std::vector<std::shared_ptr<Application>>& includingApplications);

std::shared_ptr<StreamConfiguration> makeStreamConfiguration(const StreamSettings& settings);

// A new delegate object; its methods forward to the events at the end of this header, naming
// themselves. A stream has a delegate of its own, so the delegate names the stream.
std::shared_ptr<AudioDelegate> makeAudioDelegate();

std::shared_ptr<Stream> makeStream(const std::shared_ptr<ContentFilter>& filter,
                                   const std::shared_ptr<StreamConfiguration>& configuration,
                                   const std::shared_ptr<AudioDelegate>& delegate);

// Registers output for buffers of the given type, handled on the described queue. Answers at
// once: true on success; on failure false, with *error set when the platform gave an error object.
bool addStreamOutput(const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<AudioDelegate>& output, int64_t type, QueueSpec queue,
                     std::optional<Error>* error);

// The completions run once, later, on a service thread.
void startCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion);
void stopCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion);

// Fills `list` with the sample buffer's audio and retains the block buffer that holds it.
// Returns the platform status: 0 on success.
int32_t getAudioBufferListWithRetainedBlockBuffer(SampleBuffer* buffer, AudioBufferList* list,
                                                  size_t listSize, uint32_t flags,
                                                  BlockBuffer** blockBuffer);
void releaseBlockBuffer(BlockBuffer* blockBuffer);

// Reads the stream description of the sample buffer's audio format into `description`. False when
// the buffer has no format description, or one that is not audio.
bool getAudioStreamBasicDescription(SampleBuffer* buffer, AudioStreamBasicDescription* description);

// A value of a bundle's Info.plist: text, or a value of some other kind.
struct InfoValue {
  bool isText;
  std::string text;
};

// The value under `key` in the Info.plist of the bundle of the running application with that
// process id; nullopt when there is no such application, bundle or value. Any thread.
std::optional<InfoValue> runningApplicationInfoValue(int32_t processID, const std::string& key);

// The screen-capture permission: held or not, without prompting; and the prompting request.
bool preflightScreenCaptureAccess();
bool requestScreenCaptureAccess();

// Adds the implementation's own exports; only the stand-in has any.
void extendExports(Napi::Env env, Napi::Object exports);

}  // namespace capture_service

// The driver's side of the two platform events, called by the delegate object. Each carries the
// delegate that the platform called, which names its stream; the platform keeps it alive for the
// call.
namespace capture_events {

// Runs on the stream's sample handler queue.
void didOutputSampleBuffer(capture_service::AudioDelegate* delegate,
                           capture_service::SampleBuffer* buffer, int64_t type);

// Runs on a thread of the service's choosing when a stream stops by itself.
void didStopWithError(capture_service::AudioDelegate* delegate,
                      const capture_service::Error* error);

}  // namespace capture_events
