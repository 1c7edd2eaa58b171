// One capture on the shared connection; see capture_stream.h.
//
// Each sink input of a captured process is recorded through a monitor stream of that input
// (pa_stream_set_monitor_stream) on the monitor of its sink, as stereo float32le at 48 kHz in
// fragments of 10 ms; the mixer downmixes and sums the recordings and cuts the result into chunks
// of 480 samples, which are handed on on the loop thread, in order. The capture stops
// by itself when the connection is lost or the last of its processes has exited; a process that
// closes a stream and opens another goes on being captured.

#include "auricap/linux/capture_stream.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "auricap/linux/pidfd.h"
#include "auricap/linux/playback_query.h"
#include "auricap/linux/read_pacing.h"
#include "auricap/linux/recording_endings.h"
#include "auricap/linux/sample_format.h"
#include "common/system_log.h"

namespace capture_stream {

namespace {

constexpr uint32_t kRate = 48000;
// The recordings' fragment size. Left to the server, a monitor stream delivers about every 2 s.
// PipeWire then delivers 10 ms at a time, one chunk per wake-up of the loop and JavaScript threads
// (20 ms would halve the wake-ups, and add up to 10 ms to the latency of every chunk); PulseAudio
// delivers as often as its sink renders (every 5 ms for a player that asks for 20 ms of latency),
// whatever is asked for here.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
constexpr char kRecordingName[] = "auricap";

// The C library's text for an errno value. Any thread.
Error systemError(int code) {
  char text[256];
  return Error{strerror_r(code, text, sizeof text)};
}

// The format of a recording's samples, as the mix's conversion knows it. Any thread.
sample_format::Format formatOf(pa_sample_format_t format) {
  using sample_format::Format;
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
      return Format::kFloat32LE;
    case PA_SAMPLE_FLOAT32BE:
      return Format::kFloat32BE;
    case PA_SAMPLE_S16LE:
      return Format::kS16LE;
    case PA_SAMPLE_S16BE:
      return Format::kS16BE;
    case PA_SAMPLE_S32LE:
      return Format::kS32LE;
    case PA_SAMPLE_S32BE:
      return Format::kS32BE;
    default:
      return Format::kOther;
  }
}

// The time on libpulse's real-time clock, CLOCK_MONOTONIC, which steady_clock reads too.
pa_usec_t rtUsec(mixer::Clock::time_point when) {
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  return usec.count() > 0 ? static_cast<pa_usec_t>(usec.count()) : 0;
}

}  // namespace

void StartOutcome::report(std::optional<auricap_backend::Failure> failure) {
  if (!settle()) return;
  // Runs on the service thread.
  service_threads::onService([completion = std::move(completion_), failure = std::move(failure)] {
    completion(failure ? &*failure : nullptr);
  });
}

void StartOutcome::run(const auricap_backend::Failure* failure) {
  Completion completion = std::move(completion_);
  completion(failure);
}

auricap_backend::Failure failureOf(const Error& error) {
  return {auricap_backend::Failure::Kind::kPlatform, error.text};
}

// One sink input being recorded.
struct Capture::Recording {
  Capture* owner;
  pa_stream* stream;
  uint32_t sinkInput;
  uint64_t source;  // its audio in the mixer
  std::string tag;  // its kRecordingTag
  // The format the server answered with, once the recording is ready (the one asked for until
  // then; nothing is read before).
  sample_format::Format format = sample_format::Format::kFloat32LE;
};

// A captured process, watched through a pidfd.
struct Capture::ProcessWatch {
  Capture* owner;
  int fd;
  pa_io_event* event;
};

Capture::Capture(Settings settings, std::shared_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)), mixer_(mixer::Settings()) {}

Capture::~Capture() { closeAll(); }

void Capture::start() {
  if (phase_ != Phase::kMade) return;
  pa_mainloop_api* api = service_threads::loopApi();
  for (int32_t pid : settings_.processIDs) {
    int fd = pidfd::open(pid);
    if (fd < 0) return end(systemError(errno));
    auto watch = std::make_unique<ProcessWatch>(ProcessWatch{this, fd, nullptr});
    watch->event = api->io_new(api, fd, PA_IO_EVENT_INPUT, processExited, watch.get());
    watches_.push_back(std::move(watch));
  }
  phase_ = Phase::kStarting;
  std::weak_ptr<Capture> weak = weak_from_this();
  server_connection::whenReady(
      [weak](pa_context* context) {
        if (auto self = weak.lock()) self->connected(context);
      },
      [weak](const Error& error) {
        if (auto self = weak.lock()) self->end(error);
      });
}

void Capture::connected(pa_context* context) {
  if (phase_ != Phase::kStarting) return;
  context_ = context;
  server_connection::addListener(this);
  std::weak_ptr<Capture> weak = weak_from_this();
  playback_query::Query::listAll(
      context, [weak](const std::vector<playback_query::Playback>* playbacks, const Error* error) {
        auto self = weak.lock();
        if (!self || self->phase_ != Phase::kStarting) return;
        if (error) return self->end(*error);
        // The capture's timeline begins as its start succeeds: what the application plays from
        // here on, and silence where it plays nothing.
        mixer::Clock::time_point now = mixer::Clock::now();
        self->mixer_.begin(now);
        for (const auto& playback : *playbacks) {
          self->consider(playback.index, playback.identity.processID);
        }
        self->phase_ = Phase::kRunning;
        std::shared_ptr<StartOutcome> start;
        {
          std::lock_guard<std::mutex> lock(self->shared_->mutex);
          start = std::move(self->shared_->start);
        }
        if (start) start->report(std::nullopt);
        self->mix(now);
      });
}

void Capture::sinkInputChanged(pa_context* context, pa_subscription_event_type_t type,
                               uint32_t index) {
  if (phase_ != Phase::kStarting && phase_ != Phase::kRunning) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (size_t i = recordings_.size(); i-- > 0;) {
      if (recordings_[i]->sinkInput == index) closeRecording(recordings_[i].get());
    }
    deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), index), deferred_.end());
    return;
  }
  // A new sink input, or one that changed (it may have moved to another sink): look at it.
  std::weak_ptr<Capture> weak = weak_from_this();
  playback_query::Query::lookUp(
      context, index, [weak](const std::vector<playback_query::Playback>* playbacks, const Error*) {
        auto self = weak.lock();
        if (!self || !playbacks) return;
        for (const auto& playback : *playbacks) {
          self->consider(playback.index, playback.identity.processID);
        }
      });
}

void Capture::connectionLost(const Error& error) {
  context_ = nullptr;  // its streams are cancelled after this returns
  end(error);
}

// Records the sink input if it belongs to a captured process and is not recorded yet.
void Capture::consider(uint32_t sinkInput, int32_t processID) {
  if (phase_ == Phase::kEnded || !context_) return;
  const std::vector<int32_t>& pids = settings_.processIDs;
  if (processID == 0 || std::find(pids.begin(), pids.end(), processID) == pids.end()) return;
  if (processID == getpid()) return;
  for (const auto& recording : recordings_) {
    if (recording->sinkInput == sinkInput) return;
  }
  if (std::find(deferred_.begin(), deferred_.end(), sinkInput) != deferred_.end()) return;
  record(sinkInput);
}

void Capture::resume(uint32_t sinkInput) {
  auto deferred = std::find(deferred_.begin(), deferred_.end(), sinkInput);
  if (deferred == deferred_.end()) return;
  deferred_.erase(deferred);
  if (deferred_.empty()) recording_endings::stopWaiting(this);
  if (phase_ != Phase::kEnded && context_) record(sinkInput);
}

// A sink input that recordings being closed still hold is recorded once they have ended.
void Capture::record(uint32_t sinkInput) {
  if (recording_endings::holds(sinkInput)) {
    deferred_.push_back(sinkInput);
    recording_endings::wait(this);
    return;
  }
  static uint64_t recordings = 0;
  std::string tag = std::to_string(getpid()) + "." + std::to_string(++recordings);
  pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, recording_endings::kRecordingTag, tag.c_str());
  pa_stream* stream =
      pa_stream_new_with_proplist(context_, kRecordingName, &spec, &map, properties);
  pa_proplist_free(properties);
  if (!stream) return;
  // Without the monitor stream the recording would take in everything the sink plays.
  if (pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
    pa_stream_unref(stream);
    return;
  }
  auto recording =
      std::make_unique<Recording>(Recording{this, stream, sinkInput, nextSource_++, tag});
  mixer_.add(recording->source, mixer::Clock::now());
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
    mixer_.end(recording->source);
    return;
  }
  recordings_.push_back(std::move(recording));
}

void Capture::closeRecording(Recording* recording) {
  recording_endings::closeStream(recording->stream, recording->sinkInput, recording->tag);
  mixer_.end(recording->source);
  recordings_.erase(
      std::find_if(recordings_.begin(), recordings_.end(),
                   [recording](const auto& held) { return held.get() == recording; }));
  mix(mixer::Clock::now());
}

void Capture::recordingReadable(pa_stream* stream, size_t, void* userdata) {
  auto* recording = static_cast<Recording*>(userdata);
  Capture* self = recording->owner;
  mixer::Clock::time_point now = mixer::Clock::now();
  const size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(stream));
  const void* data;
  size_t length;
  // A fragment with no data is a hole in the recording, which is silence.
  while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    size_t frames = length / frameBytes;
    if (data) self->noteFragment(frames);
    const auto* samples = static_cast<const float*>(data);
    if (data && (recording->format != sample_format::Format::kFloat32LE ||
                 reinterpret_cast<uintptr_t>(data) % alignof(float) != 0)) {
      self->aligned_.resize(frames * 2);
      sample_format::toFloat(recording->format, static_cast<const uint8_t*>(data), frames * 2,
                             self->aligned_.data());
      samples = self->aligned_.data();
    }
    self->mixer_.append(recording->source, samples, frames, now);
    pa_stream_drop(stream);
  }
  self->mix(now);
  // Until the audio that completes the next chunk can have come, the loop need not read.
  service_threads::holdReads(
      self, read_pacing::holdUntil(read_pacing::Settings(), service_threads::turnArrival(),
                                   self->fragmentFrames_, self->mixer_.awaitedFrames(now)));
}

// The server's fragment is the smallest of the recent deliveries: libpulse joins those that it
// holds unread side by side in one memory block.
void Capture::noteFragment(size_t frames) {
  constexpr size_t kFragmentsSeen = 64;
  if (fragmentsSeen_ == 0 || frames < fragmentFrames_) fragmentFrames_ = frames;
  if (++fragmentsSeen_ == kFragmentsSeen) fragmentsSeen_ = 0;
}

void Capture::recordingChanged(pa_stream* stream, void* userdata) {
  auto* recording = static_cast<Recording*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // The server may answer with another sample format than the one asked for: its samples are
    // converted to float32's scale, and a recording that cannot be read so is left out.
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    sample_format::Format format = formatOf(spec->format);
    if (sample_format::readable(format, spec->rate, spec->channels, kRate)) {
      recording->format = format;
      return;
    }
    char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
    system_log::log(std::string("auricap: a recording answered with ") +
                    pa_sample_spec_snprint(text, sizeof text, spec) +
                    ", not float32le 2ch 48000Hz; it is left out");
    recording->owner->closeRecording(recording);
    return;
  }
  // The server ends a recording when its sink input closes, and when it moves to another sink;
  // the change event that follows a move records it again there.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    recording->owner->closeRecording(recording);
  }
}

void Capture::processExited(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t,
                            void* userdata) {
  auto* watch = static_cast<ProcessWatch*>(userdata);
  Capture* self = watch->owner;
  api->io_free(event);
  pidfd::close(fd);
  self->watches_.erase(std::find_if(self->watches_.begin(), self->watches_.end(),
                                    [watch](const auto& held) { return held.get() == watch; }));
  if (self->watches_.empty()) self->end(systemError(ESRCH));
}

// Hands over what the mixer has ready, and asks to be called again when it says so.
void Capture::mix(mixer::Clock::time_point now) {
  if (phase_ != Phase::kRunning && phase_ != Phase::kStarting) return;
  std::optional<mixer::Clock::time_point> due =
      mixer_.run(now, [this](std::vector<float>&& chunk) { deliver(std::move(chunk)); });
  pa_mainloop_api* api = service_threads::loopApi();
  if (!due) {
    if (mixTimer_) {
      api->time_free(mixTimer_);
      mixTimer_ = nullptr;
    }
    return;
  }
  if (!context_) return;
  if (mixTimer_) {
    pa_context_rttime_restart(context_, mixTimer_, rtUsec(*due));
  } else {
    mixTimer_ = pa_context_rttime_new(context_, rtUsec(*due), mixDue, this);
  }
}

void Capture::mixDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                     void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
  api->time_free(event);
  self->mixTimer_ = nullptr;
  self->mix(mixer::Clock::now());
}

void Capture::deliver(std::vector<float>&& chunk) {
  if (phase_ != Phase::kRunning || shared_->released.load()) return;
  settings_.chunk(chunk.data(), chunk.size());
}

// The capture ends without being asked: a start still pending fails with the error; a running
// capture hands over what it holds, stops by itself and reports it.
void Capture::end(const Error& error) {
  if (phase_ == Phase::kEnded) return;
  bool running = phase_ == Phase::kRunning;
  if (running) mixer_.finish([this](std::vector<float>&& chunk) { deliver(std::move(chunk)); });
  phase_ = Phase::kEnded;
  closeAll();
  std::shared_ptr<StartOutcome> start;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    start = std::move(shared_->start);
  }
  if (start) start->report(failureOf(error));
  if (!running) return;
  // The stop event runs on the service thread, after the start's completion, posted before it.
  service_threads::onService([shared = shared_, stopped = settings_.stopped, error] {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->stopRequested) stopped(error);
  });
}

void Capture::close() {
  phase_ = Phase::kEnded;
  closeAll();
}

// Frees the recordings, the process watches and the timer; no callback of theirs runs afterwards.
void Capture::closeAll() {
  server_connection::removeListener(this);
  service_threads::releaseReads(this);
  for (const auto& recording : recordings_) {
    recording_endings::closeStream(recording->stream, recording->sinkInput, recording->tag);
    mixer_.end(recording->source);
  }
  recordings_.clear();
  deferred_.clear();
  recording_endings::stopWaiting(this);
  pa_mainloop_api* api = service_threads::loopApi();
  for (const auto& watch : watches_) {
    if (watch->event) api->io_free(watch->event);
    pidfd::close(watch->fd);
  }
  watches_.clear();
  if (mixTimer_) {
    api->time_free(mixTimer_);
    mixTimer_ = nullptr;
  }
  context_ = nullptr;
}

}  // namespace capture_stream
