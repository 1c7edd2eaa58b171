// The macOS backend of auricap (backend.h), in portable C++ over the seam of the frameworks
// (capture_service.h): which seam calls are made, in which order and with which values, where a
// start is cancelled, which buffers are passed on and in which format. The seam's implementation
// (capture_service.mm, or the stand-in in test builds) only translates each call.
//
// Threads: listApps, startCapture and the permission calls run on the JavaScript thread and hand
// work to the service; completions run on threads of the service's choosing, sample buffers on
// the stream's own serial queue, and the stop of a stream on a thread of the service's choosing.
// Every callback of backend.h runs on one of those, never under a lock of this file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/backend.h"
#include "auricap/macos/audio_format.h"
#include "auricap/macos/capture_service.h"

namespace cs = capture_service;
namespace backend = auricap_backend;

namespace {

constexpr cs::StreamSettings kStreamSettings = {
    /*capturesAudio=*/true,
    /*excludesCurrentProcessAudio=*/true,
    /*sampleRate=*/48000,
    /*channelCount=*/1,
    /*width=*/2,
    /*height=*/2,
    /*minimumFrameIntervalValue=*/1,
    /*minimumFrameIntervalTimescale=*/1,
};
constexpr int64_t kAudioOutputType = 1;
// A serial queue of the stream's own, of the user-interactive quality-of-service class: buffers are
// handled one at a time, in the order the stream produced them, so chunks keep that order.
constexpr cs::QueueSpec kSampleHandlerQueue = {cs::QueueKind::kSerial, 0x21, "auricap.audio"};
constexpr uint32_t kAssure16ByteAlignment = 1;
constexpr char kCategoryKey[] = "LSApplicationCategoryType";
constexpr char kUnsupportedFormat[] = "unsupported format ";
constexpr char kNoAudioFormat[] = "no audio format description";

// Whether a stream's audio is in the chunks' format: read from its first buffer.
enum class FormatCheck { kPending, kAccepted, kRejected };

// One capture, shared by its handle, its pending completions and the delegate registry.
struct CaptureState {
  explicit CaptureState(backend::CaptureEvents events) : events(std::move(events)) {}

  // Guards every member below but `events`, whose `started` is taken out under it by its one
  // call; the other events are only called.
  std::mutex mutex;
  backend::CaptureEvents events;
  bool cancelled = false;  // stop() has come
  bool running = false;    // the stream started and has not stopped since: its buffers pass
  FormatCheck format = FormatCheck::kPending;
  // The stream and its delegate while the capture holds them: from the moment the stream is
  // ready to start until stop(), or a start that failed.
  std::shared_ptr<cs::Stream> stream;
  std::shared_ptr<cs::AudioDelegate> delegate;
};

// ---- The delegates' captures ------------------------------------------------------------------

// Every delegate made, held weakly, with the capture it belongs to: the seam's events name the
// delegate, and a stream's events reach its capture's callbacks for as long as the delegate lives
// (a stream's stop after the capture let go of it is still reported). The platform keeps the
// delegate alive during an event, so its address names one entry whose delegate has not expired.
struct Enrolled {
  const cs::AudioDelegate* address;
  std::weak_ptr<cs::AudioDelegate> delegate;
  std::shared_ptr<CaptureState> state;
};

// gRegistryLock guards gRegistry; nothing else is done under it. Never destroyed: the service's
// threads may look up a delegate while the process exits.
std::mutex& gRegistryLock = *new std::mutex;
std::vector<Enrolled>& gRegistry = *new std::vector<Enrolled>;

// Enters a new delegate, and forgets those that have gone. Runs on a thread of the service.
void enroll(const std::shared_ptr<cs::AudioDelegate>& delegate,
            const std::shared_ptr<CaptureState>& state) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  std::vector<Enrolled> kept;
  for (Enrolled& entry : gRegistry) {
    if (!entry.delegate.expired()) kept.push_back(std::move(entry));
  }
  kept.push_back({delegate.get(), delegate, state});
  gRegistry = std::move(kept);
}

// The capture of a delegate that the platform names in an event. Any thread.
std::shared_ptr<CaptureState> captureOf(const cs::AudioDelegate* delegate) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (auto entry = gRegistry.rbegin(); entry != gRegistry.rend(); ++entry) {
    if (entry->address == delegate && !entry->delegate.expired()) return entry->state;
  }
  return nullptr;
}

// ---- Start of a capture ---------------------------------------------------------------------

// Hands the start's outcome to `started`, the first time only. Any thread.
void report(CaptureState& state, const backend::Failure* failure) {
  std::function<void(const backend::Failure*)> started;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    started = std::move(state.events.started);
    state.events.started = nullptr;
  }
  if (started) started(failure);
}

// Any thread.
void report(CaptureState& state, backend::Failure::Kind kind, std::string text = std::string()) {
  backend::Failure failure{kind, std::move(text)};
  report(state, &failure);
}

// Any thread.
void reportError(CaptureState& state, const cs::Error& error) {
  report(state, backend::Failure::Kind::kPlatform, error.localizedDescription);
}

// Any thread.
bool cancelled(CaptureState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.cancelled;
}

// Asks the stream to stop, without waiting. Nobody waits for the answer, but the completion holds
// the stream and its delegate until it comes, so that neither is released while the platform is
// still stopping the stream. Any thread.
void requestStop(const std::shared_ptr<cs::Stream>& stream,
                 const std::shared_ptr<cs::AudioDelegate>& delegate) {
  cs::stopCapture(stream, [stream, delegate](const cs::Error*) {});
}

// Runs on a thread of the service.
void onCaptureStarted(const std::shared_ptr<CaptureState>& state,
                      const std::shared_ptr<cs::Stream>& stream,
                      const std::shared_ptr<cs::AudioDelegate>& delegate, const cs::Error* error) {
  std::shared_ptr<cs::AudioDelegate> failedDelegate;
  std::shared_ptr<cs::Stream> failedStream;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    stopped = state->cancelled;
    if (!stopped && error) {
      failedDelegate = std::move(state->delegate);
      failedStream = std::move(state->stream);
    } else if (!stopped) {
      state->running = true;
    }
  }
  if (stopped) {
    // stop() has taken this stream down already; a stream that started anyway is stopped again
    // so that nothing runs that nobody holds.
    if (!error) requestStop(stream, delegate);
    return report(*state, backend::Failure::Kind::kCancelled);
  }
  if (error) return reportError(*state, *error);
  report(*state, nullptr);
}

// Runs on a thread of the service.
void onShareableContent(const std::shared_ptr<CaptureState>& state, const std::string& bundleId,
                        std::optional<int32_t> pid, const cs::ShareableContent* content,
                        const cs::Error* error) {
  if (cancelled(*state)) return report(*state, backend::Failure::Kind::kCancelled);
  if (error) return reportError(*state, *error);

  const cs::RunningApplication* target = nullptr;
  for (const cs::RunningApplication& app : content->applications) {
    if (app.bundleIdentifier && *app.bundleIdentifier == bundleId &&
        (!pid || app.processID == *pid)) {
      target = &app;
      break;
    }
  }
  if (!target) return report(*state, backend::Failure::Kind::kNotFound);
  if (content->displays.empty()) return report(*state, backend::Failure::Kind::kNoDisplay);

  std::shared_ptr<cs::ContentFilter> filter =
      cs::makeContentFilter(content->displays.front(), {target->object});
  std::shared_ptr<cs::StreamConfiguration> configuration =
      cs::makeStreamConfiguration(kStreamSettings);
  std::shared_ptr<cs::AudioDelegate> delegate = cs::makeAudioDelegate();
  enroll(delegate, state);
  std::shared_ptr<cs::Stream> stream = cs::makeStream(filter, configuration, delegate);

  std::optional<cs::Error> addError;
  if (!cs::addStreamOutput(stream, delegate, kAudioOutputType, kSampleHandlerQueue, &addError)) {
    if (addError) return reportError(*state, *addError);
    return report(*state, backend::Failure::Kind::kAddOutputFailed);
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    stopped = state->cancelled;
    if (!stopped) {
      state->delegate = delegate;
      state->stream = stream;
      state->format = FormatCheck::kPending;
    }
  }
  if (stopped) {  // stop() came while the stream was being made
    requestStop(stream, delegate);
    return report(*state, backend::Failure::Kind::kCancelled);
  }
  // Runs on a thread of the service.
  cs::startCapture(stream, [state, stream, delegate](const cs::Error* startError) {
    onCaptureStarted(state, stream, delegate, startError);
  });
}

// The handle that the add-on holds.
class DriverCapture : public backend::Capture {
 public:
  explicit DriverCapture(std::shared_ptr<CaptureState> state) : state_(std::move(state)) {}

  // Any thread.
  void stop() override {
    std::shared_ptr<cs::AudioDelegate> delegate;
    std::shared_ptr<cs::Stream> stream;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->cancelled = true;
      state_->running = false;
      stream = std::move(state_->stream);
      delegate = std::move(state_->delegate);
    }
    if (stream) requestStop(stream, delegate);
  }

 private:
  const std::shared_ptr<CaptureState> state_;
};

// ---- Audio ------------------------------------------------------------------------------------

// Reads the format of a stream's first buffer and decides whether its audio is passed on. Returns
// the reason its audio is dropped, or nothing. Runs on the stream's sample handler queue, with the
// capture's mutex held.
std::optional<std::string> checkFormat(CaptureState& state, cs::SampleBuffer* buffer) {
  cs::AudioStreamBasicDescription description{};
  if (!cs::getAudioStreamBasicDescription(buffer, &description)) {
    state.format = FormatCheck::kRejected;
    return std::string(kNoAudioFormat);
  }
  if (audio_format::isChunkFormat(description)) {
    state.format = FormatCheck::kAccepted;
    return std::nullopt;
  }
  state.format = FormatCheck::kRejected;
  return kUnsupportedFormat + audio_format::describe(description);
}

// Hands the sample buffer's audio to the capture as one chunk, unless the platform cannot give
// it. Runs on the stream's sample handler queue.
void passAudio(CaptureState& state, cs::SampleBuffer* buffer) {
  cs::AudioBufferList list{};
  cs::BlockBuffer* block = nullptr;
  int32_t status = cs::getAudioBufferListWithRetainedBlockBuffer(buffer, &list, sizeof list,
                                                                 kAssure16ByteAlignment, &block);
  if (status == 0 && list.mNumberBuffers != 0) {
    const cs::AudioBuffer& audio = list.mBuffers[0];
    size_t count = audio.mDataByteSize / sizeof(float);
    state.events.chunk(count ? static_cast<const float*>(audio.mData) : nullptr, count);
  }
  if (block) cs::releaseBlockBuffer(block);
}

}  // namespace

// Runs on the stream's sample handler queue. Buffers of a stream that is not running are dropped
// before their audio is fetched, and so are those of a stream whose format was rejected.
void capture_events::didOutputSampleBuffer(cs::AudioDelegate* delegate, cs::SampleBuffer* buffer,
                                           int64_t type) {
  if (type != kAudioOutputType) return;
  std::shared_ptr<CaptureState> state = captureOf(delegate);
  if (!state) return;
  std::optional<std::string> dropped;
  bool pass;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->running) return;
    if (state->format == FormatCheck::kPending) dropped = checkFormat(*state, buffer);
    pass = state->format == FormatCheck::kAccepted;
  }
  if (dropped) state->events.audioDropped(*dropped);
  if (pass) passAudio(*state, buffer);
}

// Runs on a thread of the service's choosing. The stop of a stream that the capture has let go of
// is reported all the same; the add-on decides what it means.
void capture_events::didStopWithError(cs::AudioDelegate* delegate, const cs::Error* error) {
  std::shared_ptr<CaptureState> state = captureOf(delegate);
  if (!state) return;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (delegate == state->delegate.get()) state->running = false;
  }
  state->events.stopped(error ? std::optional<std::string>(error->localizedDescription)
                              : std::nullopt);
}

namespace auricap_backend {

// Runs on the JavaScript thread.
void listApps(ListCompletion completion) {
  // Runs on a thread of the service.
  cs::getShareableContent(
      false, false,
      [completion = std::move(completion)](const cs::ShareableContent* content,
                                           const cs::Error* error) {
        if (error) {
          Failure failure{Failure::Kind::kPlatform, error->localizedDescription};
          return completion(nullptr, &failure);
        }
        std::vector<App> apps;
        for (const cs::RunningApplication& app : content->applications) {
          if (!app.bundleIdentifier || !app.applicationName) continue;
          std::optional<cs::InfoValue> category =
              cs::runningApplicationInfoValue(app.processID, kCategoryKey);
          apps.push_back({*app.applicationName, *app.bundleIdentifier, app.processID,
                          category && category->isText ? category->text : std::string()});
        }
        completion(&apps, nullptr);
      });
}

// Runs on the JavaScript thread.
std::shared_ptr<Capture> startCapture(const std::string& bundleId, std::optional<int32_t> pid,
                                      CaptureEvents events) {
  auto state = std::make_shared<CaptureState>(std::move(events));
  // Runs on a thread of the service.
  cs::getShareableContent(
      false, false,
      [state, bundleId, pid](const cs::ShareableContent* content, const cs::Error* error) {
        onShareableContent(state, bundleId, pid, content, error);
      });
  return std::make_shared<DriverCapture>(state);
}

bool hasPermission() { return cs::preflightScreenCaptureAccess(); }

bool requestPermission() { return cs::requestScreenCaptureAccess(); }

void extendExports(Napi::Env env, Napi::Object exports) { cs::extendExports(env, exports); }

}  // namespace auricap_backend
