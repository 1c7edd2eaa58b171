// When the loop thread reads the sound server's socket; see read_pacing.h. Every function runs on
// the caller's one thread.

#include "auricap/linux/read_pacing.h"

#include <algorithm>

namespace read_pacing {

std::optional<Clock::time_point> holdUntil(const Settings& settings, Clock::time_point arrived,
                                           size_t fragment, std::optional<size_t> missing) {
  // The next delivery completes the chunk (or the server's deliveries are not known yet): it is
  // read as it comes. (PipeWire's pulse server sends a whole chunk at a time, and holds a
  // recording back while a message waits for the client: there, reads are never held.)
  if (!missing || fragment == 0 || *missing <= fragment) return std::nullopt;
  // Never longer than a chunk: a recording far behind is one that has stopped delivering, and
  // the others' audio is not held back for it.
  size_t frames = std::min(*missing, settings.chunkFrames);
  frames = (frames + fragment - 1) / fragment * fragment;
  auto usec = static_cast<int64_t>(frames) * 1000000 / static_cast<int64_t>(settings.rate);
  return arrived + std::chrono::microseconds(usec) + settings.margin;
}

Clock::time_point Arrivals::unheld(Clock::time_point came) {
  lateInARow_ = 0;
  return came;
}

Clock::time_point Arrivals::thereAtHoldEnd(const Settings& settings, Clock::time_point holdEnd) {
  lateInARow_ = 0;
  return holdEnd - settings.margin - settings.creep;
}

Clock::time_point Arrivals::waitedAfterHold(const Settings& settings, Clock::time_point holdEnd,
                                            Clock::time_point came) {
  // Within the margin after the hold: the holds had crept that far early.
  if (came - holdEnd <= settings.margin || ++lateInARow_ >= kFollowAfter) {
    lateInARow_ = 0;
    return came;
  }
  return holdEnd - settings.margin;
}

std::optional<Clock::time_point> Holds::until(Clock::time_point now) const {
  std::optional<Clock::time_point> first;
  for (const auto& [capture, hold] : holds_) {
    if (!hold || *hold <= now) return std::nullopt;
    first = std::min(first.value_or(*hold), *hold);
  }
  return first;
}

}  // namespace read_pacing
