// The recordings being ended; see recording_endings.h.

#include "auricap/linux/recording_endings.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "auricap/linux/capture_stream.h"
#include "auricap/linux/server_connection.h"
#include "auricap/linux/service_threads.h"

namespace recording_endings {

namespace {

// How long a recording that is being closed may stay unanswered before it is ended on the server.
// PipeWire's pulse server answers a recording once WirePlumber has linked it, and some are never
// linked when recordings of one sink input come and go quickly; such a recording stays on the
// server, unlinked, for the connection's lifetime (libpulse gives it up after 30 s, but cannot
// delete a stream whose creation was never answered).
constexpr pa_usec_t kUnansweredUsec = 1 * PA_USEC_PER_SEC;

// The recordings being closed; see recording_endings.h.
class Endings : public server_connection::Listener {
 public:
  // Takes over a recording, with its callbacks cleared.
  void add(pa_stream* stream, uint32_t sinkInput, const std::string& tag) {
    pa_context* context = pa_stream_get_context(stream);
    if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
      pa_stream_unref(stream);
      return;
    }
    if (endings_.empty()) server_connection::addListener(this);
    context_ = context;
    endings_.push_back(std::make_unique<Ending>(Ending{this, stream, sinkInput, tag, 0}));
    Ending* ending = endings_.back().get();
    pa_stream_set_state_callback(stream, changed, ending);
    changed(stream, ending);
  }

  bool holds(uint32_t sinkInput) const {
    return std::any_of(endings_.begin(), endings_.end(),
                       [sinkInput](const auto& ending) { return ending->sinkInput == sinkInput; });
  }

  void wait(capture_stream::Capture* capture) {
    if (std::find(waiting_.begin(), waiting_.end(), capture) == waiting_.end()) {
      waiting_.push_back(capture);
    }
  }

  void stopWaiting(capture_stream::Capture* capture) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), capture), waiting_.end());
  }

  // The server has ended every recording of the connection, and cancelled its operations.
  void connectionLost(const server_connection::Error&) override {
    for (const auto& ending : endings_) {
      if (ending->stream) {
        pa_stream_set_state_callback(ending->stream, nullptr, nullptr);
        pa_stream_unref(ending->stream);
      }
    }
    std::vector<uint32_t> sinkInputs;
    for (const auto& ending : endings_) sinkInputs.push_back(ending->sinkInput);
    endings_.clear();
    reset();
    for (uint32_t sinkInput : sinkInputs) resumeWaiting(sinkInput);
  }

 private:
  struct Ending {
    Endings* owner;
    pa_stream* stream;  // null once libpulse gave it up unanswered: only a kill ends it
    uint32_t sinkInput;
    std::string tag;
    pa_usec_t due;  // when a kill is sent for it, on libpulse's real-time clock; 0: none
  };

  static void changed(pa_stream* stream, void* userdata) {
    auto* ending = static_cast<Ending*>(userdata);
    Endings* self = ending->owner;
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        // Ends the recording on the server; the state becomes TERMINATED once it confirms.
        if (pa_stream_disconnect(stream) < 0) self->drop(ending);
        return;
      case PA_STREAM_CREATING:
        if (!ending->due) ending->due = pa_rtclock_now() + kUnansweredUsec;
        self->schedule();
        return;
      case PA_STREAM_FAILED: {
        pa_context* context = pa_stream_get_context(stream);
        bool unanswered = context && pa_context_get_state(context) == PA_CONTEXT_READY &&
                          pa_context_errno(context) == PA_ERR_TIMEOUT;
        if (!unanswered) return self->drop(ending);
        // libpulse gave up waiting for the server; the server may still hold the recording.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        ending->stream = nullptr;
        ending->due = pa_rtclock_now();
        self->schedule();
        return;
      }
      case PA_STREAM_TERMINATED:
        return self->drop(ending);
      default:
        return;
    }
  }

  void drop(Ending* ending) {
    if (ending->stream) {
      pa_stream_set_state_callback(ending->stream, nullptr, nullptr);
      pa_stream_unref(ending->stream);
    }
    uint32_t sinkInput = ending->sinkInput;
    endings_.erase(std::find_if(endings_.begin(), endings_.end(),
                                [ending](const auto& held) { return held.get() == ending; }));
    if (endings_.empty()) {
      server_connection::removeListener(this);
      reset();
    }
    resumeWaiting(sinkInput);
  }

  // Frees the timer and the listing; the endings are gone.
  void reset() {
    if (timer_) service_threads::loopApi()->time_free(timer_);
    timer_ = nullptr;
    if (listing_) {
      pa_operation_cancel(listing_);
      pa_operation_unref(listing_);
    }
    listing_ = nullptr;
    context_ = nullptr;
  }

  void resumeWaiting(uint32_t sinkInput) {
    if (holds(sinkInput)) return;
    std::vector<capture_stream::Capture*> waiting = waiting_;
    for (capture_stream::Capture* capture : waiting) {
      if (std::find(waiting_.begin(), waiting_.end(), capture) != waiting_.end()) {
        capture->resume(sinkInput);
      }
    }
  }

  // Sets the timer to the earliest kill that is due, unless a listing is under way.
  void schedule() {
    if (listing_ || !context_) return;
    pa_usec_t first = 0;
    for (const auto& ending : endings_) {
      if (ending->due && (!first || ending->due < first)) first = ending->due;
    }
    if (!first) return;
    if (timer_) {
      pa_context_rttime_restart(context_, timer_, first);
    } else {
      timer_ = pa_context_rttime_new(context_, first, sweepDue, this);
    }
  }

  static void sweepDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                       void* userdata) {
    auto* self = static_cast<Endings*>(userdata);
    api->time_free(event);
    self->timer_ = nullptr;
    self->listing_ = pa_context_get_source_output_info_list(self->context_, listed, self);
    if (!self->listing_) self->listed(self->context_, nullptr, -1, self);
  }

  // Kills every source output of a recording whose kill is due; once the listing is through, a
  // recording that libpulse gave up is taken for ended, and one still unanswered is killed again
  // later if it is still there.
  static void listed(pa_context* context, const pa_source_output_info* info, int eol,
                     void* userdata) {
    auto* self = static_cast<Endings*>(userdata);
    if (eol == 0) {
      const char* tag = pa_proplist_gets(info->proplist, kRecordingTag);
      if (!tag) return;
      pa_usec_t now = pa_rtclock_now();
      for (const auto& ending : self->endings_) {
        if (ending->due && ending->due <= now && ending->tag == tag) {
          if (pa_operation* op =
                  pa_context_kill_source_output(context, info->index, nullptr, nullptr)) {
            pa_operation_unref(op);
          }
        }
      }
      return;
    }
    if (self->listing_) pa_operation_unref(self->listing_);
    self->listing_ = nullptr;
    pa_usec_t now = pa_rtclock_now();
    std::vector<Ending*> given_up;
    for (const auto& ending : self->endings_) {
      if (!ending->due || ending->due > now) continue;
      if (ending->stream) {
        ending->due = now + kUnansweredUsec;
      } else {
        given_up.push_back(ending.get());
      }
    }
    for (Ending* ending : given_up) self->drop(ending);
    if (!self->endings_.empty()) self->schedule();
  }

  std::vector<std::unique_ptr<Ending>> endings_;
  std::vector<capture_stream::Capture*> waiting_;
  pa_context* context_ = nullptr;  // the connection of the endings
  pa_time_event* timer_ = nullptr;
  pa_operation* listing_ = nullptr;
};

Endings& endings() {
  static Endings* held = new Endings;
  return *held;
}

}  // namespace

void closeStream(pa_stream* stream, uint32_t sinkInput, const std::string& tag) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
    case PA_STREAM_CREATING:
      endings().add(stream, sinkInput, tag);
      return;
    default:
      pa_stream_unref(stream);
      return;
  }
}

bool holds(uint32_t sinkInput) { return endings().holds(sinkInput); }

void wait(capture_stream::Capture* capture) { endings().wait(capture); }

void stopWaiting(capture_stream::Capture* capture) { endings().stopWaiting(capture); }

}  // namespace recording_endings
