// One capture on the shared connection: a recording of every sink input of the captured
// processes (those opened later included), a watch on each process, and the mix of the
// recordings, handed on in chunks. Unless a member says otherwise, it runs on the loop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auricap/backend.h"
#include "auricap/linux/mixer.h"
#include "auricap/linux/server_connection.h"
#include "auricap/linux/service_threads.h"

namespace capture_stream {

using server_connection::Error;

// The start of a capture, reported once: by the capture, by a stop that comes first, or by the
// service thread when its bound has passed. Null: it started.
class StartOutcome : public service_threads::Outcome {
 public:
  using Completion = std::function<void(const auricap_backend::Failure* failure)>;
  explicit StartOutcome(Completion completion) : completion_(std::move(completion)) {}
  // Has the service thread run the completion, unless the outcome is settled already. Any thread.
  void report(std::optional<auricap_backend::Failure> failure);
  // Runs the completion at once. Runs on the service thread, by the one that settled it.
  void run(const auricap_backend::Failure* failure);

 private:
  Completion completion_;
};

// The failure that an error of the server or of the system is. Any thread.
auricap_backend::Failure failureOf(const Error& error);

// What the capture shares with its handle on other threads.
struct Shared {
  // `mutex` guards `stopRequested` and `start`; the stop event is delivered while holding it, so
  // none is delivered once a stop has been asked for.
  std::mutex mutex;
  bool stopRequested = false;
  std::shared_ptr<StartOutcome> start;  // the start not yet reported
  // Set once the capture is stopped or let go of: no chunk is handed over after that.
  std::atomic<bool> released{false};
};

struct Settings {
  // The processes whose playback is captured; the add-on's own process is never recorded.
  std::vector<int32_t> processIDs;
  // Takes each chunk of the mix, mono float32 at 48 kHz, borrowed for the call. Runs on the loop
  // thread.
  std::function<void(const float* samples, size_t count)> chunk;
  // Hears that the capture stopped by itself, and why. Runs on the service thread.
  std::function<void(const Error& error)> stopped;
};

class Capture : public server_connection::Listener, public std::enable_shared_from_this<Capture> {
 public:
  Capture(Settings settings, std::shared_ptr<Shared> shared);
  ~Capture() override;

  void start();
  // Ends the capture quietly: no more audio, no stop event.
  void close();

  void sinkInputChanged(pa_context* context, pa_subscription_event_type_t type,
                        uint32_t index) override;
  void connectionLost(const Error& error) override;
  // Records the sink input now if its recording waited for earlier ones of it to end, and none
  // is left.
  void resume(uint32_t sinkInput);

 private:
  enum class Phase { kMade, kStarting, kRunning, kEnded };
  struct Recording;
  struct ProcessWatch;

  void connected(pa_context* context);
  void consider(uint32_t sinkInput, int32_t processID);
  void record(uint32_t sinkInput);
  void closeRecording(Recording* recording);
  void end(const Error& error);
  void closeAll();
  void mix(mixer::Clock::time_point now);
  void deliver(std::vector<float>&& chunk);
  void noteFragment(size_t frames);

  static void recordingReadable(pa_stream* stream, size_t nbytes, void* userdata);
  static void recordingChanged(pa_stream* stream, void* userdata);
  static void processExited(pa_mainloop_api* api, pa_io_event* event, int fd,
                            pa_io_event_flags_t events, void* userdata);
  static void mixDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                     void* userdata);

  const Settings settings_;
  const std::shared_ptr<Shared> shared_;
  Phase phase_ = Phase::kMade;
  pa_context* context_ = nullptr;
  std::vector<std::unique_ptr<Recording>> recordings_;
  // Sink inputs whose recording waits until the recordings of them that are being closed end.
  std::vector<uint32_t> deferred_;
  std::vector<std::unique_ptr<ProcessWatch>> watches_;
  uint64_t nextSource_ = 1;
  mixer::Mixer mixer_;
  pa_time_event* mixTimer_ = nullptr;
  // The frames the server delivers at a time, and how many deliveries have been seen since the
  // figure was begun afresh.
  size_t fragmentFrames_ = 0;
  size_t fragmentsSeen_ = 0;
  std::vector<float> aligned_;  // a recording's fragment, where libpulse's is not float-aligned
};

}  // namespace capture_stream
