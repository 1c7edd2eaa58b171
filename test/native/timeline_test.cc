// The capture's timeline: which place a moment stands for, how far the mix may trail it, and when
// a place falls due. At 1000 places a second (a place a millisecond), trailing by 50 places while
// the mix waits for a recording and by 5 while it does not.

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

TEST(Timeline, PlacesCountTheTimeSinceItBeganAndTheMixTrailsOnlyWhileItWaits) {
  const timeline::Settings settings{1000, 50, 5};
  struct Row {
    const char* what;
    double now;
    bool waiting;
    int64_t place;
    std::optional<int64_t> due;
  };
  // Begun at 100 ms.
  const Row rows[] = {
      {"before the beginning: place 0, nothing due", 40, false, 0, 0},
      {"at the beginning", 100, false, 0, 0},
      {"part of a place has not passed yet", 100.9, false, 0, 0},
      {"a place a millisecond, due a little later", 110, false, 10, 5},
      {"while a recording delivers, the mix may trail by the wait", 200, true, 100, 50},
      {"and not below place 0", 120, true, 20, 0},
      {"an hour on, no place is lost to rounding", 3600100, false, 3600000, 3599995},
  };
  timeline::Timeline line(settings);
  EXPECT_FALSE(line.due(at(100), false).has_value()) << "due before it began";
  EXPECT_FALSE(line.dueAt(10, false).has_value());
  line.begin(at(100));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(line.placeAt(at(row.now)), row.place);
    EXPECT_EQ(line.due(at(row.now), row.waiting), row.due);
  }
}

TEST(Timeline, APlaceFallsDueAtTheFirstMomentThatDueReachesIt) {
  for (uint32_t rate : {1000u, 44100u, 48000u}) {
    const timeline::Settings settings{rate, 14400, 960};
    timeline::Timeline line(settings);
    line.begin(at(7.5));
    for (bool waiting : {false, true}) {
      for (int64_t place : {0, 1, 479, 480, 48001, 1000003}) {
        SCOPED_TRACE(std::to_string(rate) + "/s, place " + std::to_string(place) +
                     (waiting ? ", waiting" : ""));
        Clock::time_point when = *line.dueAt(place, waiting);
        EXPECT_GE(*line.due(when, waiting), place);
        if (place > 0) {
          EXPECT_LT(*line.due(when - std::chrono::microseconds(1), waiting), place);
        }
      }
    }
  }
}

}  // namespace
