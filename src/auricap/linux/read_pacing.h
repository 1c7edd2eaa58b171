// When the loop thread need not read the sound server's socket yet. PulseAudio sends a monitor
// recording as often as its sink renders (every 5 ms for a player that asks for 20 ms of
// latency), whatever fragment size is asked for, so a loop that reads each delivery as it comes
// wakes twice for every chunk of 10 ms. A capture whose next chunk still lacks more than one
// delivery holds the reads back until the audio that completes it can have come (it cannot come
// before it has played): both deliveries are then read in one wake-up, and the chunk goes out as
// early as it would have. A hold ends a little after that moment, so that a delivery that comes
// a little late still finds it; one that comes later is read when it comes. Pure: no clock, no
// threads; the caller passes the times and runs it on one thread.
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
};

// Until when one capture's reads may wait: the audio read in this turn arrived at `arrived`, the
// server delivers `fragment` frames at a time (0: not known yet), and the recording furthest
// behind still lacks `missing` frames of the next chunk (nullopt: no recording delivers). The
// delivery that completes the chunk comes as many fragments later as it takes. No hold (nullopt)
// when the next delivery completes it, or nothing delivers.
std::optional<Clock::time_point> holdUntil(const Settings& settings, Clock::time_point arrived,
                                           size_t fragment, std::optional<size_t> missing);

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
