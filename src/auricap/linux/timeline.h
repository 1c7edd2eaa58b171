// The timeline of one capture: place 0 is the moment the capture began, and every second after
// it holds `rate` places, so that the samples handed over count the time that has passed. The
// mix of the capture's recordings may trail it (the server delivers audio after it has played,
// and may hold a recording back for a while), and while a recording delivers the mix waits for
// it as the mixer decides. Once none does (the application is paused, stopped or plays nothing
// at all), the mix moves on with silence at the timeline's pace, trailing it by only a little
// (`trailFrames`), so that silence comes chunk by chunk soon after the time it stands for, and
// the audio that ends a pause, which the server sends some milliseconds after it played, still
// finds its places free. Pure: no clock, no threads; the caller passes the time of every call and
// runs it on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace timeline {

using Clock = std::chrono::steady_clock;

struct Settings {
  uint32_t rate = 48000;     // places per second
  size_t trailFrames = 960;  // how far the silence trails the time it stands for
};

class Timeline {
 public:
  explicit Timeline(Settings settings) : settings_(settings) {}

  // Place 0 is `at`. Before this, the timeline asks nothing of the mix.
  void begin(Clock::time_point at) { origin_ = at; }
  bool begun() const { return origin_.has_value(); }

  // The place that `now` stands for: the places of the whole time since the beginning.
  int64_t placeAt(Clock::time_point now) const;
  // The place that silence must have reached by `now` while no recording delivers, or nullopt
  // before the beginning.
  std::optional<int64_t> due(Clock::time_point now) const;
  // The first moment at which `place` is due, or nullopt before the beginning.
  std::optional<Clock::time_point> dueAt(int64_t place) const;

 private:
  Settings settings_;
  std::optional<Clock::time_point> origin_;
};

}  // namespace timeline
