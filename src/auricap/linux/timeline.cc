// The timeline of one capture; see timeline.h. Every function runs on the caller's one thread.

#include "auricap/linux/timeline.h"

#include <algorithm>

namespace timeline {

int64_t Timeline::placeAt(Clock::time_point now) const {
  if (!origin_ || now <= *origin_) return 0;
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now - *origin_).count();
  return usec * static_cast<int64_t>(settings_.rate) / 1000000;
}

std::optional<int64_t> Timeline::due(Clock::time_point now) const {
  if (!origin_) return std::nullopt;
  return std::max<int64_t>(0, placeAt(now) - static_cast<int64_t>(settings_.trailFrames));
}

std::optional<Clock::time_point> Timeline::dueAt(int64_t place) const {
  if (!origin_) return std::nullopt;
  int64_t frames = std::max<int64_t>(0, place + static_cast<int64_t>(settings_.trailFrames));
  const auto rate = static_cast<int64_t>(settings_.rate);
  // Rounded up to the microsecond at which placeAt() has reached `frames`.
  int64_t usec = (frames * 1000000 + rate - 1) / rate;
  return *origin_ + std::chrono::microseconds(usec);
}

}  // namespace timeline
