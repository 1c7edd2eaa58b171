// When the loop thread reads the sound server's socket; see read_pacing.h. Every function runs on
// the caller's one thread.

#include "auricap/linux/read_pacing.h"

#include <algorithm>

namespace read_pacing {

std::optional<Clock::time_point> holdUntil(const Settings& settings, Clock::time_point arrived,
                                           size_t fragment, std::optional<size_t> missing) {
  // The next delivery completes the chunk (or the server's deliveries are not known yet): it is
  // read as it comes. (PipeWire's pulse server sends a whole chunk at a time: there, reads are
  // never held.)
  if (!missing || fragment == 0 || *missing <= fragment) return std::nullopt;
  // A recording more than a chunk behind is held back by the server, or has stopped: what comes
  // is read as it comes. (PipeWire's pulse server holds a connection's other recordings back
  // while a message waits for the client, so a socket left unread then holds them longer still,
  // until whole seconds of a player with several streams were lost.)
  if (*missing > settings.chunkFrames) return std::nullopt;
  size_t frames = (*missing + fragment - 1) / fragment * fragment;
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
