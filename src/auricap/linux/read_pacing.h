// When the loop thread need not read the sound server's socket yet. PulseAudio sends a monitor
// recording as often as its sink renders (every 5 ms for a player that asks for 20 ms of
// latency), whatever fragment size is asked for, so a loop that reads each delivery as it comes
// wakes twice for every chunk of 10 ms. A capture whose next chunk still lacks more than one
// delivery holds the reads back until the delivery that completes it is due, as many fragments
// after the last one as it takes: both deliveries are then read in one wake-up, and the chunk
// goes out about as early as it would have. A hold ends a little after that moment, so that a
// delivery that comes a little late still finds it; one that comes later is read when it comes.
// Reads are never held for a recording more than a chunk behind, which the server holds back.
// Pure: no clock, no threads; the caller passes the times and runs it on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace read_pacing {

using Clock = std::chrono::steady_clock;

struct Settings {
  uint32_t rate = 48000;
  size_t chunkFrames = 480;
  // How long after the audio that completes a chunk can have come the hold ends.
  Clock::duration margin = std::chrono::microseconds(250);
  // How much earlier than the hold expected it a delivery that was there when the hold ended is
  // taken to have come: the holds creep earlier by this much a chunk, until one ends before its
  // delivery and the loop sees it come (one more wake-up every margin ÷ creep chunks).
  Clock::duration creep = std::chrono::microseconds(3);
};

// Until when one capture's reads may wait: the audio read in this turn arrived at `arrived`, the
// server delivers `fragment` frames at a time (0: not known yet), and the recording furthest
// behind still lacks `missing` frames of the next chunk (nullopt: no recording delivers). The
// delivery that completes the chunk comes as many fragments later as it takes. No hold (nullopt)
// when the next delivery completes it, or nothing delivers.
std::optional<Clock::time_point> holdUntil(const Settings& settings, Clock::time_point arrived,
                                           size_t fragment, std::optional<size_t> missing);

// When the audio that the loop reads in a turn came. The moment is known only when the loop
// waited for it (no hold, or one that ended before it came); audio that was there when a hold
// ended may have come at any time before.
class Arrivals {
 public:
  // No hold: it came at `came`.
  Clock::time_point unheld(Clock::time_point came);
  // A hold that ended at `holdEnd`, and the audio was there: taken to have come a little before
  // the moment the hold expected it (Settings::creep), so that holds that end later after their
  // audio than they need creep earlier, until one ends before it and the loop sees it come.
  Clock::time_point thereAtHoldEnd(const Settings& settings, Clock::time_point holdEnd);
  // A hold that ended at `holdEnd`, after which the loop waited for the audio until `came`. Audio
  // that came within the margin after the hold's end came then; one delivery that comes later
  // (PulseAudio's come a millisecond or two late now and then) leaves later holds where they
  // were; once kFollowAfter in a row have, the holds follow them.
  Clock::time_point waitedAfterHold(const Settings& settings, Clock::time_point holdEnd,
                                    Clock::time_point came);

  static constexpr int kFollowAfter = 3;

 private:
  int lateInARow_ = 0;
};

// The holds of every capture. Reads wait only while every capture holds them, until the first of
// their holds ends.
class Holds {
 public:
  // The capture's hold, replacing its last one; nullopt: it wants what comes at once.
  void set(const void* capture, std::optional<Clock::time_point> until) { holds_[capture] = until; }
  // The capture has ended.
  void erase(const void* capture) { holds_.erase(capture); }
  // Until when reads wait at `now`, if they wait.
  std::optional<Clock::time_point> until(Clock::time_point now) const;

 private:
  std::map<const void*, std::optional<Clock::time_point>> holds_;
};

}  // namespace read_pacing
