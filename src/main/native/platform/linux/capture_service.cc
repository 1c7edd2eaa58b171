// The capture service on Linux: the PulseAudio protocol through libpulse's threaded main loop and
// asynchronous API, spoken by PulseAudio and by PipeWire's PulseAudio server alike.
//
// How the operations of capture_service.h translate:
// - The shareable content: one connection per query, never autospawning a server. Each process
//   that has a playback stream (a sink input) is one running application, in the order of its
//   oldest stream: name application.name, identifier application.id where the client set one and
//   application.process.binary otherwise, process id application.process.id. Streams that carry
//   no process id belong to no running application. One display while the server answers.
// - A stream: a connection of its own that records every sink input of the filter's processes,
//   those opened later included, each through a monitor stream (pa_stream_set_monitor_stream) on
//   the monitor of that input's sink, in float32le at the configured rate and channel count. The
//   capture thread mixes the recordings into one signal and hands it over as audio buffers. The
//   stream stops by itself when its connection is lost or the last of its processes has exited;
//   a process that closes a stream and opens another goes on being captured.
// - Permissions: there is no capture permission on this platform; both queries answer true.
//
// Threads, all of the service's own:
// - the main loop thread (libpulse's threaded main loop, one for the service) runs every libpulse
//   callback; every libpulse object is touched there or by a thread that holds the main loop's
//   lock, and so is every field that the main loop's lock is named as guarding;
// - the service thread runs every completion and the stop event, in the order they were posted;
// - each stream's capture thread mixes its recordings and hands the audio to the add-on.
// Completions never run on the main loop thread, and the main loop and capture threads never hold
// a stream, so a stream is always released on a thread that may take the main loop's lock.

#include <errno.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../capture_service.h"
#include "desktop_entry.h"

namespace cs = capture_service;

namespace {

using Clock = std::chrono::steady_clock;

// The seam's value for audio output (ScreenCaptureKit's SCStreamOutputTypeAudio); this service
// produces no other kind of buffer.
constexpr int64_t kAudioOutputType = 1;
// The recordings' fragment size. Left to the server, a monitor stream delivers about every 2 s.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
// A recording that has delivered nothing for this long is not waited for by the mix: its sink
// input is corked or idle. Longer than a PipeWire quantum (1024 frames, 21 ms) with its jitter.
constexpr auto kIdleAfter = std::chrono::milliseconds(50);
// The most that the fullest recording runs ahead of the others before the mix goes on without
// them (their clocks may drift apart when the application plays to two devices).
constexpr pa_usec_t kMaxLagUsec = 100 * PA_USEC_PER_MSEC;
constexpr char kRecordingName[] = "auricap";
// The one Info.plist key that has a counterpart here: the desktop entry's first category.
constexpr char kCategoryKey[] = "LSApplicationCategoryType";

// The library's text for an error code. Any thread.
cs::Error libraryError(int code) { return cs::Error{pa_strerror(code)}; }

// The library's text for a connection's last error. Any thread holding the main loop's lock.
cs::Error contextError(pa_context* context) { return libraryError(pa_context_errno(context)); }

// The C library's text for an errno value. Any thread.
cs::Error systemError(int code) {
  char text[256];
  return cs::Error{strerror_r(code, text, sizeof text)};
}

// Names the calling thread, as top and debuggers show it. Runs on the thread it names.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The one threaded main loop that runs every connection, and the service thread. Made on first
// use and never destroyed: both threads may still run while static objects are torn down.
class Service {
 public:
  static Service& get() {
    static Service* service = new Service;
    return *service;
  }

  // Null when the main loop could not be started; every query and start then fails.
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_); }

  // Queues a task for the service thread. Any thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

 private:
  Service() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop) {
      pa_threaded_mainloop_set_name(loop, "auricap-pulse");
      if (pa_threaded_mainloop_start(loop) == 0) {
        mainloop_ = loop;
      } else {
        pa_threaded_mainloop_free(loop);
      }
    }
    std::thread([this] { run(); }).detach();
  }

  // Runs on the service thread.
  void run() {
    nameThisThread("auricap-service");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  pa_threaded_mainloop* mainloop_ = nullptr;
  std::mutex mutex_;  // guards tasks_
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

// Holds the main loop's lock for a scope. Any thread but the main loop thread, which runs its
// callbacks holding it already.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Has the service thread run the content completion with its outcome. Any thread.
void postContent(cs::ContentCompletion completion, std::optional<cs::ShareableContent> content,
                 std::optional<cs::Error> error) {
  Service::get().post(
      [completion = std::move(completion), content = std::move(content), error = std::move(error)] {
        completion(content ? &*content : nullptr, error ? &*error : nullptr);
      });
}

// Has the service thread run the completion with its outcome. Any thread.
void postCompletion(cs::ErrorCompletion completion, std::optional<cs::Error> error) {
  Service::get().post([completion = std::move(completion), error = std::move(error)] {
    completion(error ? &*error : nullptr);
  });
}

// ---- Properties of sink inputs ----------------------------------------------------------------

// A text property of a sink input, or nullopt. Runs on the main loop thread.
std::optional<std::string> property(const pa_proplist* properties, const char* key) {
  // pa_proplist_gets answers only for a value that is a terminated, valid UTF-8 text.
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// The process id of a sink input's client; 0 when it gave none that is a positive decimal. Runs on
// the main loop thread.
int32_t processIdOf(const pa_proplist* properties) {
  std::optional<std::string> text = property(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text || text->empty() || text->size() > 10) return 0;
  int64_t value = 0;
  for (char digit : *text) {
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + (digit - '0');
  }
  return value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

}  // namespace

// ---- The platform objects
// -------------------------------------------------------------------------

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

// One mixed buffer. The samples are shared with the block buffers that a fetch retains.
struct SampleBuffer {
  std::shared_ptr<std::vector<float>> samples;
  uint32_t channels;
};

struct BlockBuffer {
  std::shared_ptr<std::vector<float>> samples;
};

}  // namespace capture_service

namespace {

// Whether the stop event of a stream may still be delivered. `mutex` guards `stopRequested`, and
// the event is delivered while holding it, so no stop event is delivered once stopCapture has
// marked the stream.
struct StopGate {
  std::mutex mutex;
  bool stopRequested = false;
};

// The audio of one recording that the mix has not taken yet.
struct Source {
  std::vector<uint8_t> bytes;
  size_t head = 0;  // bytes before it are taken
  Clock::time_point lastData;
  bool ended = false;  // its recording is gone: what is left is mixed, then it is dropped
};

// What the main loop thread and the capture thread share. `mutex` guards every field.
struct Mixer {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<uint64_t, Source> sources;  // by recording id
  size_t audioOutputs = 0;             // outputs registered for audio: each receives every buffer
  bool delivering = true;              // false once the capture has ended: nothing more is mixed
  bool quit = false;                   // the capture thread returns
};

struct Recording;
struct ProcessWatch;

}  // namespace

namespace capture_service {

// One capture: a connection of its own, one recording per captured sink input, a watch on each
// captured process, and the capture thread.
struct Stream {
  Stream(std::shared_ptr<ContentFilter> filter, const StreamSettings& settings)
      : filter(std::move(filter)), settings(settings) {}
  ~Stream();

  // Each member's definition says which thread runs it.
  void start(ErrorCompletion completion);
  void stop(ErrorCompletion completion);
  void addAudioOutput();

  // The libpulse callbacks; their userdata is the stream, or one of its recordings or watches.
  static void contextChanged(pa_context* context, void* userdata);
  static void inputsListed(pa_context* context, const pa_sink_input_info* info, int eol,
                           void* userdata);
  static void inputChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                           void* userdata);
  static void inputFound(pa_context* context, const pa_sink_input_info* info, int eol,
                         void* userdata);
  static void recordingReadable(pa_stream* stream, size_t nbytes, void* userdata);
  static void recordingChanged(pa_stream* stream, void* userdata);
  static void processExited(pa_mainloop_api* api, pa_io_event* event, int fd,
                            pa_io_event_flags_t events, void* userdata);

  const std::shared_ptr<ContentFilter> filter;
  const StreamSettings settings;
  const std::shared_ptr<StopGate> gate = std::make_shared<StopGate>();

 private:
  enum class Phase { kMade, kStarting, kRunning, kEnded };

  void consider(const pa_sink_input_info& info);
  void record(uint32_t sinkInput);
  void closeRecording(Recording* recording);
  void end(const cs::Error& error);
  void closeConnection();
  ErrorCompletion shutDown();
  void reportStart(std::optional<cs::Error> error);
  uint32_t channels() const { return static_cast<uint32_t>(settings.channelCount); }

  void captureMain();
  std::vector<float> mixLocked(Clock::time_point now, std::optional<Clock::time_point>* recheck);
  void addSource(uint64_t id);
  void endSource(uint64_t id);
  void append(uint64_t id, const void* data, size_t length);

  // Guarded by the main loop's lock.
  Phase phase_ = Phase::kMade;
  pa_context* context_ = nullptr;
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::vector<std::unique_ptr<ProcessWatch>> watches_;
  ErrorCompletion pendingStart_;  // until the start is reported
  std::thread captureThread_;
  uint64_t nextRecording_ = 1;

  Mixer mixer_;
};

}  // namespace capture_service

namespace {

// One sink input being recorded. Touched under the main loop's lock only.
struct Recording {
  cs::Stream* owner;
  pa_stream* stream;
  uint32_t sinkInput;
  uint64_t source;  // its audio in the mixer
};

// A captured process, watched through a pidfd. Touched under the main loop's lock only.
struct ProcessWatch {
  cs::Stream* owner;
  int fd;
  pa_io_event* event;
};

}  // namespace

namespace capture_service {

// Runs on the thread that calls startCapture: the service thread, in a content completion.
void Stream::start(ErrorCompletion completion) {
  Service& service = Service::get();
  if (!service.mainloop())
    return postCompletion(std::move(completion), libraryError(PA_ERR_INTERNAL));
  MainloopLock lock(service.mainloop());
  if (phase_ != Phase::kMade)
    return postCompletion(std::move(completion), libraryError(PA_ERR_BADSTATE));

  pa_mainloop_api* api = service.api();
  for (int32_t pid : filter->processIDs) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      int code = errno;
      phase_ = Phase::kEnded;
      closeConnection();
      return postCompletion(std::move(completion), systemError(code));
    }
    auto watch = std::make_unique<ProcessWatch>(ProcessWatch{this, fd, nullptr});
    watch->event = api->io_new(api, fd, PA_IO_EVENT_INPUT, processExited, watch.get());
    watches_.push_back(std::move(watch));
  }
  context_ = pa_context_new(api, nullptr);
  if (!context_) {
    phase_ = Phase::kEnded;
    closeConnection();
    return postCompletion(std::move(completion), libraryError(PA_ERR_INTERNAL));
  }
  phase_ = Phase::kStarting;
  pendingStart_ = std::move(completion);
  captureThread_ = std::thread([this] { captureMain(); });
  pa_context_set_state_callback(context_, contextChanged, this);
  // A connection that fails at once may have ended the capture through contextChanged already.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
      phase_ == Phase::kStarting) {
    end(contextError(context_));
  }
}

// Runs on the thread that calls stopCapture: the JavaScript thread or the service thread.
void Stream::stop(ErrorCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->stopRequested = true;
  }
  // A start that has not been reported yet is reported now: it started, and then it stopped.
  if (ErrorCompletion pending = shutDown()) postCompletion(std::move(pending), std::nullopt);
  postCompletion(std::move(completion), std::nullopt);
}

// Runs on the thread that lets go of the stream last: the JavaScript thread or the service thread.
Stream::~Stream() {
  if (ErrorCompletion pending = shutDown()) postCompletion(std::move(pending), std::nullopt);
}

// Runs on the thread that calls addStreamOutput: the service thread, in a content completion.
void Stream::addAudioOutput() {
  std::lock_guard<std::mutex> lock(mixer_.mutex);
  ++mixer_.audioOutputs;
}

// Closes everything and joins the capture thread; hands back the start completion still pending.
// Runs on the JavaScript thread or the service thread, never on the main loop or capture thread.
ErrorCompletion Stream::shutDown() {
  ErrorCompletion pending;
  std::thread thread;
  if (pa_threaded_mainloop* loop = Service::get().mainloop()) {
    MainloopLock lock(loop);
    phase_ = Phase::kEnded;
    closeConnection();
    pending = std::move(pendingStart_);
    pendingStart_ = nullptr;
    thread = std::move(captureThread_);
  }
  {
    std::lock_guard<std::mutex> lock(mixer_.mutex);
    mixer_.quit = true;
  }
  mixer_.wake.notify_all();
  if (thread.joinable()) thread.join();
  return pending;
}

// Runs on the main loop thread, or on a thread holding the main loop's lock.
void Stream::reportStart(std::optional<cs::Error> error) {
  ErrorCompletion completion = std::move(pendingStart_);
  pendingStart_ = nullptr;
  if (completion) postCompletion(std::move(completion), std::move(error));
}

// The capture ends without being asked: a start still pending fails with the error; a running
// capture stops by itself and reports it. Runs on the main loop thread, or on a thread holding
// the main loop's lock.
void Stream::end(const cs::Error& error) {
  if (phase_ == Phase::kEnded) return;
  bool starting = phase_ != Phase::kRunning;
  phase_ = Phase::kEnded;
  closeConnection();
  {
    std::lock_guard<std::mutex> lock(mixer_.mutex);
    mixer_.delivering = false;
    mixer_.sources.clear();
  }
  if (starting) return reportStart(error);
  // The stop event runs on the service thread, after the start's completion, posted before it.
  Service::get().post([gate = gate, error] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->stopRequested) capture_events::didStopWithError(&error);
  });
}

// Frees the recordings, the process watches and the connection; no callback of theirs runs
// afterwards. Runs on the main loop thread, or on a thread holding the main loop's lock.
void Stream::closeConnection() {
  for (const auto& recording : recordings_) {
    pa_stream_set_read_callback(recording->stream, nullptr, nullptr);
    pa_stream_set_state_callback(recording->stream, nullptr, nullptr);
    pa_stream_unref(recording->stream);  // the connection's end disconnects it
    endSource(recording->source);
  }
  recordings_.clear();
  pa_mainloop_api* api = Service::get().api();
  for (const auto& watch : watches_) {
    if (watch->event) api->io_free(watch->event);
    close(watch->fd);
  }
  watches_.clear();
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);  // cancels pending operations: their callbacks never run
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

// Runs on the main loop thread, or inside pa_context_connect when it fails at once.
void Stream::contextChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<Stream*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      // Subscribed before listing, so that no sink input opened in between is missed.
      pa_context_set_subscribe_callback(context, inputChanged, self);
      pa_operation* subscribed =
          pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
      pa_operation* listed = pa_context_get_sink_input_info_list(context, inputsListed, self);
      if (subscribed) pa_operation_unref(subscribed);
      if (listed) pa_operation_unref(listed);
      if (!subscribed || !listed) self->end(contextError(context));
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->end(contextError(context));
      return;
    default:
      return;
  }
}

// The sink inputs at the start. Runs on the main loop thread.
void Stream::inputsListed(pa_context* context, const pa_sink_input_info* info, int eol,
                          void* userdata) {
  auto* self = static_cast<Stream*>(userdata);
  if (eol < 0) return self->end(contextError(context));
  if (eol == 0) return self->consider(*info);
  if (self->phase_ != Phase::kStarting) return;
  self->phase_ = Phase::kRunning;
  self->reportStart(std::nullopt);
}

// Runs on the main loop thread.
void Stream::inputChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                          void* userdata) {
  auto* self = static_cast<Stream*>(userdata);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (size_t i = self->recordings_.size(); i-- > 0;) {
      Recording* recording = self->recordings_[i].get();
      if (recording->sinkInput == index) self->closeRecording(recording);
    }
    return;
  }
  // A new sink input, or one that changed (it may have moved to another sink): look at it.
  if (pa_operation* found = pa_context_get_sink_input_info(context, index, inputFound, self)) {
    pa_operation_unref(found);
  }
}

// Runs on the main loop thread.
void Stream::inputFound(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  if (eol == 0 && info) static_cast<Stream*>(userdata)->consider(*info);
}

// Records the sink input if it belongs to a captured process and is not recorded yet. Runs on the
// main loop thread.
void Stream::consider(const pa_sink_input_info& info) {
  if (phase_ == Phase::kEnded || !settings.capturesAudio) return;
  int32_t pid = processIdOf(info.proplist);
  const std::vector<int32_t>& pids = filter->processIDs;
  if (pid == 0 || std::find(pids.begin(), pids.end(), pid) == pids.end()) return;
  if (settings.excludesCurrentProcessAudio && pid == getpid()) return;
  for (const auto& recording : recordings_) {
    if (recording->sinkInput == info.index) return;
  }
  record(info.index);
}

// Runs on the main loop thread.
void Stream::record(uint32_t sinkInput) {
  pa_sample_spec spec;
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<uint32_t>(settings.sampleRate);
  spec.channels = static_cast<uint8_t>(settings.channelCount);
  if (!pa_sample_spec_valid(&spec) || settings.sampleRate != spec.rate ||
      settings.channelCount != spec.channels) {
    return;
  }
  pa_stream* stream = pa_stream_new(context_, kRecordingName, &spec, nullptr);
  if (!stream) return;
  // Without the monitor stream the recording would take in everything the sink plays.
  if (pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
    pa_stream_unref(stream);
    return;
  }
  auto recording =
      std::make_unique<Recording>(Recording{this, stream, sinkInput, nextRecording_++});
  addSource(recording->source);
  pa_stream_set_read_callback(stream, recordingReadable, recording.get());
  pa_stream_set_state_callback(stream, recordingChanged, recording.get());
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t) -1: the server's choice
  attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  // No source named: the server records the monitor of the sink that the input plays to.
  if (pa_stream_connect_record(stream, nullptr, &attributes, flags) < 0) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    endSource(recording->source);
    return;
  }
  recordings_.push_back(std::move(recording));
}

// Runs on the main loop thread, or on a thread holding the main loop's lock.
void Stream::closeRecording(Recording* recording) {
  pa_stream* stream = recording->stream;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  endSource(recording->source);
  recordings_.erase(
      std::find_if(recordings_.begin(), recordings_.end(),
                   [recording](const auto& held) { return held.get() == recording; }));
}

// Runs on the main loop thread.
void Stream::recordingReadable(pa_stream* stream, size_t, void* userdata) {
  auto* recording = static_cast<Recording*>(userdata);
  const void* data;
  size_t length;
  // A fragment with no data is a hole in the recording, which is silence.
  while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    recording->owner->append(recording->source, data, length);
    pa_stream_drop(stream);
  }
}

// Runs on the main loop thread.
void Stream::recordingChanged(pa_stream* stream, void* userdata) {
  auto* recording = static_cast<Recording*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  // The server ends a recording when its sink input closes, and when it moves to another sink;
  // the change event that follows a move records it again there.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    recording->owner->closeRecording(recording);
  }
}

// Runs on the main loop thread.
void Stream::processExited(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t,
                           void* userdata) {
  auto* watch = static_cast<ProcessWatch*>(userdata);
  Stream* self = watch->owner;
  api->io_free(event);
  close(fd);
  self->watches_.erase(std::find_if(self->watches_.begin(), self->watches_.end(),
                                    [watch](const auto& held) { return held.get() == watch; }));
  if (self->watches_.empty()) self->end(systemError(ESRCH));
}

// ---- The mix ------------------------------------------------------------------------------

// Runs on the main loop thread.
void Stream::addSource(uint64_t id) {
  std::lock_guard<std::mutex> lock(mixer_.mutex);
  mixer_.sources[id].lastData = Clock::now();
}

// Runs on the main loop thread, or on a thread holding the main loop's lock.
void Stream::endSource(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mixer_.mutex);
    auto found = mixer_.sources.find(id);
    if (found == mixer_.sources.end()) return;
    found->second.ended = true;
  }
  mixer_.wake.notify_one();
}

// Runs on the main loop thread. `data` is null for a hole of `length` bytes.
void Stream::append(uint64_t id, const void* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mixer_.mutex);
    auto found = mixer_.sources.find(id);
    if (found == mixer_.sources.end() || !mixer_.delivering) return;
    Source& source = found->second;
    if (source.head == source.bytes.size()) {
      source.bytes.clear();
      source.head = 0;
    } else if (source.head >= (64u << 10)) {
      source.bytes.erase(source.bytes.begin(), source.bytes.begin() + source.head);
      source.head = 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes) {
      source.bytes.insert(source.bytes.end(), bytes, bytes + length);
    } else {
      source.bytes.resize(source.bytes.size() + length, 0);
    }
    source.lastData = Clock::now();
  }
  mixer_.wake.notify_one();
}

// Takes the next stretch of the mix: as many frames as every recording that is not idle holds,
// summed over all recordings; a recording that holds fewer adds what it has. When nothing can be
// taken yet, `recheck` is when a recording that holds back the rest counts as idle. Runs on the
// stream's capture thread, holding mixer_.mutex.
std::vector<float> Stream::mixLocked(Clock::time_point now,
                                     std::optional<Clock::time_point>* recheck) {
  const size_t frameBytes = sizeof(float) * channels();
  const size_t maxLag = static_cast<size_t>(settings.sampleRate * kMaxLagUsec / PA_USEC_PER_SEC);
  size_t most = 0;
  size_t least = SIZE_MAX;
  std::optional<Clock::time_point> idleAt;
  for (const auto& [id, source] : mixer_.sources) {
    size_t frames = (source.bytes.size() - source.head) / frameBytes;
    most = std::max(most, frames);
    if (source.ended || now - source.lastData >= kIdleAfter) continue;
    least = std::min(least, frames);
    if (frames == 0 && (!idleAt || source.lastData + kIdleAfter < *idleAt)) {
      idleAt = source.lastData + kIdleAfter;
    }
  }
  size_t count = least == SIZE_MAX ? most : least;
  if (most > maxLag) count = std::max(count, most - maxLag);

  std::vector<float> mixed(count * channels(), 0.0f);
  for (auto it = mixer_.sources.begin(); it != mixer_.sources.end();) {
    Source& source = it->second;
    size_t take = std::min(count, (source.bytes.size() - source.head) / frameBytes);
    for (size_t i = 0; i < take * channels(); ++i) {
      float sample;
      std::memcpy(&sample, source.bytes.data() + source.head + i * sizeof(float), sizeof sample);
      mixed[i] += sample;
    }
    source.head += take * frameBytes;
    bool drained = source.bytes.size() - source.head < frameBytes;
    it = source.ended && drained ? mixer_.sources.erase(it) : std::next(it);
  }
  *recheck = count == 0 && most > 0 ? idleAt : std::nullopt;
  return mixed;
}

// Runs on the stream's capture thread.
void Stream::captureMain() {
  nameThisThread("auricap-capture");
  std::unique_lock<std::mutex> lock(mixer_.mutex);
  while (!mixer_.quit) {
    std::optional<Clock::time_point> recheck;
    std::vector<float> mixed = mixLocked(Clock::now(), &recheck);
    if (!mixed.empty()) {
      size_t outputs = mixer_.audioOutputs;
      lock.unlock();
      SampleBuffer buffer{std::make_shared<std::vector<float>>(std::move(mixed)), channels()};
      for (size_t i = 0; i < outputs; ++i) {
        capture_events::didOutputSampleBuffer(&buffer, kAudioOutputType);
      }
      lock.lock();
      continue;
    }
    if (recheck) {
      mixer_.wake.wait_until(lock, *recheck);
    } else {
      mixer_.wake.wait(lock);
    }
  }
}

}  // namespace capture_service

// ---- The content query ----------------------------------------------------------------------

namespace {

// One sink input, as the listing reads it.
struct Playback {
  uint32_t index;
  int32_t processID;
  std::optional<std::string> name;
  std::optional<std::string> identifier;
};

// One listing in flight. Touched under the main loop's lock only.
struct ContentQuery {
  pa_context* context = nullptr;
  cs::ContentCompletion completion;
  std::vector<Playback> playbacks;
  bool finished = false;
};

// One application per process, in the order of its oldest sink input. Runs on the main loop
// thread.
cs::ShareableContent contentOf(std::vector<Playback> playbacks) {
  std::stable_sort(playbacks.begin(), playbacks.end(),
                   [](const Playback& a, const Playback& b) { return a.index < b.index; });
  cs::ShareableContent content;
  for (const Playback& playback : playbacks) {
    if (playback.processID == 0) continue;
    bool listed = std::any_of(
        content.applications.begin(), content.applications.end(),
        [&](const cs::RunningApplication& app) { return app.processID == playback.processID; });
    if (listed) continue;
    content.applications.push_back(
        {playback.identifier, playback.name, playback.processID,
         std::make_shared<cs::Application>(cs::Application{playback.processID})});
  }
  content.displays.push_back(std::make_shared<cs::Display>());
  return content;
}

// Runs on the main loop thread.
void releaseQuery(pa_mainloop_api*, void* userdata) {
  auto* query = static_cast<ContentQuery*>(userdata);
  pa_context_unref(query->context);
  delete query;
}

// Hands the outcome to the service thread and closes the connection; the query is freed on the
// main loop's next turn, outside the connection's own callbacks. Runs on the main loop thread, or
// on a thread holding the main loop's lock.
void finishQuery(ContentQuery* query, std::optional<cs::Error> error) {
  if (query->finished) return;
  query->finished = true;
  std::optional<cs::ShareableContent> content;
  if (!error) content = contentOf(std::move(query->playbacks));
  postContent(std::move(query->completion), std::move(content), std::move(error));
  pa_context_set_state_callback(query->context, nullptr, nullptr);
  pa_context_disconnect(query->context);
  pa_mainloop_api_once(Service::get().api(), releaseQuery, query);
}

// Runs on the main loop thread.
void queryListed(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* query = static_cast<ContentQuery*>(userdata);
  if (eol < 0) return finishQuery(query, contextError(context));
  if (eol > 0) return finishQuery(query, std::nullopt);
  std::optional<std::string> identifier = property(info->proplist, PA_PROP_APPLICATION_ID);
  if (!identifier) identifier = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  query->playbacks.push_back({info->index, processIdOf(info->proplist),
                              property(info->proplist, PA_PROP_APPLICATION_NAME), identifier});
}

// Runs on the main loop thread, or inside pa_context_connect when it fails at once.
void queryChanged(pa_context* context, void* userdata) {
  auto* query = static_cast<ContentQuery*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (pa_operation* listed = pa_context_get_sink_input_info_list(context, queryListed, query)) {
        pa_operation_unref(listed);
      } else {
        finishQuery(query, contextError(context));
      }
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      finishQuery(query, contextError(context));
      return;
    default:
      return;
  }
}

}  // namespace

// ---- The operations -------------------------------------------------------------------------

namespace capture_service {

// Neither flag has a meaning here: the content holds no windows. Runs on the JavaScript thread.
void getShareableContent(bool, bool, ContentCompletion completion) {
  Service& service = Service::get();
  if (!service.mainloop()) {
    return postContent(std::move(completion), std::nullopt, libraryError(PA_ERR_INTERNAL));
  }
  MainloopLock lock(service.mainloop());
  pa_context* context = pa_context_new(service.api(), nullptr);
  if (!context) {
    return postContent(std::move(completion), std::nullopt, libraryError(PA_ERR_INTERNAL));
  }
  auto* query = new ContentQuery;
  query->context = context;
  query->completion = std::move(completion);
  pa_context_set_state_callback(context, queryChanged, query);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    finishQuery(query, contextError(context));
  }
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
                                   const std::shared_ptr<AudioDelegate>&) {
  return std::make_shared<Stream>(filter, configuration->settings);
}

// Buffers are handed over on the stream's capture thread; the queue has no counterpart. An output
// for anything but audio is accepted and never receives a buffer. Runs on the service thread.
bool addStreamOutput(const std::shared_ptr<Stream>& stream, const std::shared_ptr<AudioDelegate>&,
                     int64_t type, QueueSpec, std::optional<Error>*) {
  if (type == kAudioOutputType) stream->addAudioOutput();
  return true;
}

// Runs on the service thread, in a content completion.
void startCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  stream->start(std::move(completion));
}

// Runs on the JavaScript thread or the service thread.
void stopCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  stream->stop(std::move(completion));
}

// The samples are 16-byte aligned as they stand (the heap's alignment on 64-bit Linux), so the
// flags ask for nothing more. Runs on the stream's capture thread, in the sample handler.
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

// Runs on the stream's capture thread, in the sample handler.
void releaseBlockBuffer(BlockBuffer* blockBuffer) { delete blockBuffer; }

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
