// The capture's timeline: which place a moment stands for, how far its silence trails it, and when
// a place falls due. At 1000 places a second (a place a millisecond), trailing by 5 places.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "auricap/linux/timeline.h"

namespace {

using timeline::Clock;

Clock::time_point at(double ms) {
  return Clock::time_point() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

TEST(Timeline, PlacesCountTheTimeSinceItBeganAndSilenceTrailsThemALittle) {
  const timeline::Settings settings{1000, 5};
  struct Row {
    const char* what;
    double now;
    int64_t place;
    std::optional<int64_t> due;
  };
  // Begun at 100 ms.
  const Row rows[] = {
      {"before the beginning: place 0, nothing due", 40, 0, 0},
      {"at the beginning", 100, 0, 0},
      {"part of a place has not passed yet", 100.9, 0, 0},
      {"a place a millisecond, due a little later", 110, 10, 5},
      {"not below place 0", 103, 3, 0},
      {"an hour on, no place is lost to rounding", 3600100, 3600000, 3599995},
  };
  timeline::Timeline line(settings);
  EXPECT_FALSE(line.due(at(100)).has_value()) << "due before it began";
  EXPECT_FALSE(line.dueAt(10).has_value());
  line.begin(at(100));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(line.placeAt(at(row.now)), row.place);
    EXPECT_EQ(line.due(at(row.now)), row.due);
  }
}

TEST(Timeline, APlaceFallsDueAtTheFirstMomentThatDueReachesIt) {
  for (uint32_t rate : {1000u, 44100u, 48000u}) {
    const timeline::Settings settings{rate, 960};
    timeline::Timeline line(settings);
    line.begin(at(7.5));
    for (int64_t place : {0, 1, 479, 480, 48001, 1000003}) {
      SCOPED_TRACE(std::to_string(rate) + "/s, place " + std::to_string(place));
      Clock::time_point when = *line.dueAt(place);
      EXPECT_GE(*line.due(when), place);
      if (place > 0) {
        EXPECT_LT(*line.due(when - std::chrono::microseconds(1)), place);
      }
    }
  }
}

}  // namespace
