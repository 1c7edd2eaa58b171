// The capture service on Linux: the PulseAudio protocol through libpulse, spoken by PulseAudio
// and by PipeWire's PulseAudio server alike.
//
// How the operations of capture_service.h translate:
// - The shareable content: one listing of the sink inputs and one of the clients, on the one
//   connection of the service. Each process that has a playback stream (a sink input) is one
//   running application, in the order of its oldest stream: name application.name, identifier
//   application.id where the client set one and application.process.binary otherwise, process id
//   application.process.id; a property that the sink input lacks is taken from its client
//   (playback_identity.h). Streams without a process id belong to no running application. One
//   display while the server answers.
// - A stream: a capture on the same connection (capture_stream.h).
// - Every query and every start is answered within kRequestBound: a server that does not answer
//   in time (it is stopped, or hangs) gives libpulse's text for a timeout, "Timeout".
// - Permissions: there is no capture permission on this platform; both queries answer true.
//
// Threads (service_threads.h): the operations run on the threads that call them and only hand
// work over: to the loop thread, which alone touches libpulse, and to the service thread, which
// runs every completion and the stop events. None of them ever waits for the server or for a
// lock that the server's answers hold.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/macos/capture_service.h"
#include "auricap/linux/capture_stream.h"
#include "auricap/linux/desktop_entry.h"
#include "auricap/linux/playback_query.h"
#include "auricap/linux/server_connection.h"
#include "auricap/linux/service_threads.h"

namespace cs = capture_service;

namespace capture_service {

struct Application {
  int32_t processID;
};

struct Display {};

struct ContentFilter {
  std::vector<int32_t> processIDs;
};

struct StreamConfiguration {
  StreamSettings settings;
};

// The add-on's delegate; buffers and the stop reach it through capture_events.
struct AudioDelegate {};

}  // namespace capture_service

namespace {

// The seam's value for audio output; this service produces no other kind of buffer.
constexpr int64_t kAudioOutputType = 1;
// How long a query or a start may take before it fails with the library's timeout text.
constexpr auto kRequestBound = std::chrono::seconds(5);
// The one Info.plist key that has a counterpart here: the desktop entry's first category.
constexpr char kCategoryKey[] = "LSApplicationCategoryType";

// A listing in flight: answered once, by the loop thread or when its bound has passed.
class ContentOutcome : public service_threads::Outcome {
 public:
  explicit ContentOutcome(cs::ContentCompletion completion) : completion_(std::move(completion)) {}

  // Has the service thread run the completion, unless the outcome is settled already. Any thread.
  void report(std::optional<cs::ShareableContent> content, std::optional<cs::Error> error) {
    if (!settle()) return;
    service_threads::onService([completion = std::move(completion_), content = std::move(content),
                                error = std::move(error)] {
      completion(content ? &*content : nullptr, error ? &*error : nullptr);
    });
  }

  // Runs on the service thread, by the one that settled it.
  void run(const cs::Error& error) {
    cs::ContentCompletion completion = std::move(completion_);
    completion(nullptr, &error);
  }

 private:
  cs::ContentCompletion completion_;
};

// One application per process, in the order of its oldest sink input. Runs on the loop thread.
cs::ShareableContent contentOf(std::vector<playback_query::Playback> playbacks) {
  std::stable_sort(playbacks.begin(), playbacks.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  cs::ShareableContent content;
  for (const auto& playback : playbacks) {
    int32_t pid = playback.identity.processID;
    if (pid == 0) continue;
    bool listed =
        std::any_of(content.applications.begin(), content.applications.end(),
                    [pid](const cs::RunningApplication& app) { return app.processID == pid; });
    if (listed) continue;
    content.applications.push_back({playback.identity.identifier, playback.identity.name, pid,
                                    std::make_shared<cs::Application>(cs::Application{pid})});
  }
  content.displays.push_back(std::make_shared<cs::Display>());
  return content;
}

}  // namespace

namespace capture_service {

// The handle of one capture. The capture itself lives on the loop thread; the handle only posts
// to it, so that no thread that holds a handle ever waits for the server.
struct Stream {
  Stream(std::shared_ptr<ContentFilter> filter, const StreamSettings& settings,
         std::shared_ptr<AudioDelegate> delegate)
      : filter(std::move(filter)), settings(settings), delegate(std::move(delegate)) {}
  ~Stream();

  const std::shared_ptr<ContentFilter> filter;
  const StreamSettings settings;
  const std::shared_ptr<AudioDelegate> delegate;  // named by the stop event
  const std::shared_ptr<capture_stream::Shared> shared = std::make_shared<capture_stream::Shared>();
  // Touched by the thread that makes the stream and starts it.
  std::vector<std::shared_ptr<AudioDelegate>> audioOutputs;
  std::shared_ptr<capture_stream::Capture>
      capture;  // set by startCapture; guarded by shared->mutex

  // Lets go of the capture: a start not reported yet is reported now (it started, and then it
  // stopped), and the capture is closed on the loop thread. Any thread.
  void release();
};

void Stream::release() {
  std::shared_ptr<capture_stream::StartOutcome> start;
  std::shared_ptr<capture_stream::Capture> held;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stopRequested = true;
    start = std::move(shared->start);
    held = std::move(capture);
  }
  shared->released = true;
  if (start) start->report(std::nullopt);
  if (held) service_threads::onLoop([held = std::move(held)] { held->close(); });
}

// Runs on the thread that lets go of the stream last.
Stream::~Stream() { release(); }

// Neither flag has a meaning here: the content holds no windows. Runs on the JavaScript thread.
void getShareableContent(bool, bool, ContentCompletion completion) {
  auto outcome = std::make_shared<ContentOutcome>(std::move(completion));
  service_threads::expireAt(service_threads::Clock::now() + kRequestBound, outcome, [outcome] {
    outcome->run(server_connection::libraryError(PA_ERR_TIMEOUT));
  });
  service_threads::onLoop([outcome] {
    server_connection::whenReady(
        [outcome](pa_context* context) {
          if (outcome->settled()) return;
          playback_query::Query::listAll(
              context, [outcome](const std::vector<playback_query::Playback>* playbacks,
                                 const Error* error) {
                if (error) return outcome->report(std::nullopt, *error);
                outcome->report(contentOf(*playbacks), std::nullopt);
              });
        },
        [outcome](const Error& error) { outcome->report(std::nullopt, error); });
  });
}

// Runs on the service thread, in a content completion.
std::shared_ptr<ContentFilter> makeContentFilter(
    const std::shared_ptr<Display>&,
    const std::vector<std::shared_ptr<Application>>& includingApplications) {
  auto filter = std::make_shared<ContentFilter>();
  for (const auto& application : includingApplications) {
    if (application) filter->processIDs.push_back(application->processID);
  }
  return filter;
}

// Runs on the service thread, in a content completion.
std::shared_ptr<StreamConfiguration> makeStreamConfiguration(const StreamSettings& settings) {
  return std::make_shared<StreamConfiguration>(StreamConfiguration{settings});
}

// Runs on the service thread, in a content completion.
std::shared_ptr<AudioDelegate> makeAudioDelegate() { return std::make_shared<AudioDelegate>(); }

// The size of the video side and its frame interval have no counterpart: nothing is filmed. Runs
// on the service thread, in a content completion.
std::shared_ptr<Stream> makeStream(const std::shared_ptr<ContentFilter>& filter,
                                   const std::shared_ptr<StreamConfiguration>& configuration,
                                   const std::shared_ptr<AudioDelegate>& delegate) {
  return std::make_shared<Stream>(filter, configuration->settings, delegate);
}

// Buffers are handed over on the loop thread, one at a time and in order, as on a serial queue;
// the queue has no counterpart. An output for anything but audio is accepted and never receives a
// buffer. Runs on the service thread.
bool addStreamOutput(const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<AudioDelegate>& output, int64_t type, QueueSpec,
                     std::optional<Error>*) {
  if (type == kAudioOutputType) stream->audioOutputs.push_back(output);
  return true;
}

// The recordings are 48 kHz stereo, mixed down to the one channel that the add-on asks for; any
// other rate or channel count is refused. Runs on the service thread, in a content completion.
void startCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  const StreamSettings& settings = stream->settings;
  if (settings.sampleRate != 48000 || settings.channelCount != 1) {
    Error error = server_connection::libraryError(PA_ERR_NOTSUPPORTED);
    return service_threads::onService([completion, error] { completion(&error); });
  }
  auto start = std::make_shared<capture_stream::StartOutcome>(std::move(completion));
  capture_stream::Settings captureSettings;
  captureSettings.processIDs = stream->filter->processIDs;
  captureSettings.capturesAudio = settings.capturesAudio;
  captureSettings.excludesCurrentProcessAudio = settings.excludesCurrentProcessAudio;
  captureSettings.audioOutputs = stream->audioOutputs;
  captureSettings.delegate = stream->delegate;
  // The capture's last reference goes on the loop thread, where ~Capture frees what it holds of
  // libpulse: the stream's is handed there by release(), this function's by the task that starts
  // it, and the bound holds it weakly.
  std::shared_ptr<capture_stream::Capture> capture;
  {
    std::lock_guard<std::mutex> lock(stream->shared->mutex);
    if (stream->shared->stopRequested) {
      start->report(std::nullopt);  // it started, and then it stopped
      return;
    }
    capture = std::make_shared<capture_stream::Capture>(captureSettings, stream->shared);
    stream->shared->start = start;
    stream->capture = capture;
  }
  std::weak_ptr<capture_stream::Capture> bound = capture;
  service_threads::expireAt(service_threads::Clock::now() + kRequestBound, start, [start, bound] {
    Error timeout = server_connection::libraryError(PA_ERR_TIMEOUT);
    start->run(&timeout);
    service_threads::onLoop([bound] {
      if (std::shared_ptr<capture_stream::Capture> held = bound.lock()) held->close();
    });
  });
  service_threads::onLoop([capture = std::move(capture)] { capture->start(); });
}

// Never waits: the capture is closed on the loop thread. Runs on the JavaScript thread or the
// service thread.
void stopCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  stream->release();
  service_threads::onService([completion = std::move(completion)] { completion(nullptr); });
}

// The samples are 16-byte aligned as they stand (the heap's alignment on 64-bit Linux), so the
// flags ask for nothing more. Runs on the loop thread, in the sample handler.
int32_t getAudioBufferListWithRetainedBlockBuffer(SampleBuffer* buffer, AudioBufferList* list,
                                                  size_t listSize, uint32_t,
                                                  BlockBuffer** blockBuffer) {
  size_t bytes = buffer->samples->size() * sizeof(float);
  if (listSize < sizeof(AudioBufferList)) return -PA_ERR_INVALID;
  if (bytes > UINT32_MAX) return -PA_ERR_TOOLARGE;
  list->mNumberBuffers = 1;
  list->mBuffers[0] = {buffer->channels, static_cast<uint32_t>(bytes), buffer->samples->data()};
  *blockBuffer = new BlockBuffer{buffer->samples};
  return 0;
}

// Runs on the loop thread, in the sample handler.
void releaseBlockBuffer(BlockBuffer* blockBuffer) { delete blockBuffer; }

// What the capture hands over: packed float32 in the machine's order (little-endian), one channel,
// which is non-interleaved as it stands. Runs on the loop thread, in the sample handler.
bool getAudioStreamBasicDescription(SampleBuffer* buffer,
                                    AudioStreamBasicDescription* description) {
  uint32_t frameBytes = buffer->channels * static_cast<uint32_t>(sizeof(float));
  uint32_t flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
  if (buffer->channels == 1) flags |= kFormatFlagIsNonInterleaved;
  *description = {buffer->sampleRate, kFormatLinearPCM, flags, frameBytes, 1,
                  frameBytes,         buffer->channels, 32,    0};
  return true;
}

// Runs on the service thread, in a listing completion.
std::optional<InfoValue> runningApplicationInfoValue(int32_t processID, const std::string& key) {
  if (key != kCategoryKey) return std::nullopt;
  std::optional<std::string> category = desktop_entry::firstCategory(processID);
  if (!category) return std::nullopt;
  return InfoValue{true, *category};
}

bool preflightScreenCaptureAccess() { return true; }

bool requestScreenCaptureAccess() { return true; }

void extendExports(Napi::Env, Napi::Object) {}

}  // namespace capture_service
