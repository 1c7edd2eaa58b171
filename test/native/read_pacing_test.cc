// When the loop thread need not read the sound server's socket: one capture's hold, and the holds
// of several together.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "auricap/linux/read_pacing.h"

namespace {

using read_pacing::Clock;

Clock::time_point at(double ms) {
  return Clock::time_point() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

TEST(ReadPacing, ACaptureHoldsItsReadsUntilTheAudioThatCompletesItsChunkCanHaveCome) {
  const read_pacing::Settings settings;  // 48 kHz, chunks of 480, 0.25 ms after
  struct Row {
    const char* what;
    size_t fragment;
    std::optional<size_t> missing;
    std::optional<double> until;  // ms, from an arrival at 100 ms
  };
  const Row rows[] = {
      {"no recording delivers: no hold", 240, std::nullopt, std::nullopt},
      {"the chunk is whole: no hold", 240, 0, std::nullopt},
      {"the next fragment completes it: read as it comes", 240, 240, std::nullopt},
      {"a whole chunk in fragments of 5 ms (PulseAudio's): until the second", 240, 480, 110.25},
      {"fragments of 10 ms (PipeWire's): never held", 480, 480, std::nullopt},
      {"the server's fragments not known yet: no hold", 0, 480, std::nullopt},
      {"part of a fragment and more: the whole fragment it ends in", 256, 300, 110.916},
      {"two fragments and part of a third: the third", 128, 300, 108.25},
      {"a recording more than a chunk behind (held back by the server): no hold", 240, 481,
       std::nullopt},
      {"nor one far behind", 240, 48000, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<Clock::time_point> until =
        read_pacing::holdUntil(settings, at(100), row.fragment, row.missing);
    ASSERT_EQ(until.has_value(), row.until.has_value());
    if (until) {
      EXPECT_EQ(*until, at(*row.until));
    }
  }
}

TEST(ReadPacing, HoldsFollowTheDeliveriesThatCompleteChunksAndEndLittleAfterThem) {
  // Deliveries of 240 frames every 5 ms, so that the one that completes a chunk is due every
  // 10 ms; the first was seen to come at 0. Each turn of the loop: the hold, then the delivery,
  // which the loop waited for if it was not there by the hold's end. Answers how often the loop
  // waited, and how long after their deliveries the holds ended, on average and at most once
  // `settle` chunks had passed.
  struct Outcome {
    int waited = 0;
    double meanAfter = 0, mostAfter = 0;  // ms
  };
  auto follow = [](auto comesAt, int chunks, int settle) {
    const read_pacing::Settings settings;
    read_pacing::Arrivals arrivals;
    Clock::time_point arrived = arrivals.unheld(at(0));
    Outcome outcome;
    double sum = 0;
    for (int chunk = 1; chunk <= chunks; chunk++) {
      Clock::time_point delivery = at(comesAt(chunk));
      Clock::time_point hold = *read_pacing::holdUntil(settings, arrived, 240, 480);
      double after = 0;
      if (hold < delivery) {
        outcome.waited++;
        arrived = arrivals.waitedAfterHold(settings, hold, delivery);
      } else {
        arrived = arrivals.thereAtHoldEnd(settings, hold);
        after = std::chrono::duration<double, std::milli>(hold - delivery).count();
      }
      if (chunk > settle) {
        sum += after;
        outcome.mostAfter = std::max(outcome.mostAfter, after);
      }
    }
    outcome.meanAfter = sum / (chunks - settle);
    return outcome;
  };
  // On time: the holds creep earlier by 3 us a chunk until one ends before its delivery, about
  // every 0.25 / 0.003 = 83 chunks.
  Outcome onTime = follow([](int chunk) { return 10.0 * chunk; }, 2000, 0);
  EXPECT_GE(onTime.waited, 2000 / 84 - 1);
  EXPECT_LE(onTime.waited, 2000 / 80 + 1);
  EXPECT_LE(onTime.mostAfter, 0.25 + 0.001);
  EXPECT_LE(onTime.meanAfter, 0.2);
  // One delivery in 20 comes 2 ms late (as PulseAudio's sometimes do): the loop waits for each,
  // and the holds stay where they were.
  Outcome someLate =
      follow([](int chunk) { return 10.0 * chunk + (chunk % 20 == 0 ? 2 : 0); }, 2000, 0);
  EXPECT_LE(someLate.mostAfter, 0.25 + 0.001);
  EXPECT_LE(someLate.meanAfter, 0.2);
  EXPECT_LE(someLate.waited, 2000 / 20 + onTime.waited + 1);
  // Every delivery from the 100th on comes 3 ms later than before: followed after three.
  Outcome moved =
      follow([](int chunk) { return 10.0 * chunk + (chunk >= 100 ? 3 : 0); }, 2000, 110);
  EXPECT_LE(moved.mostAfter, 0.25 + 0.001);
  EXPECT_LE(moved.waited, onTime.waited + 8);
}

TEST(ReadPacing, ReadsWaitOnlyWhileEveryCaptureHoldsThemUntilTheFirstHoldEnds) {
  int a = 0, b = 0;
  struct Row {
    const char* what;
    std::optional<double> holdA, holdB;  // ms; nullopt: that capture wants what comes at once
    bool bEnded;
    double now;
    std::optional<double> until;
  };
  const Row rows[] = {
      {"one capture's hold", 10, std::nullopt, true, 5, 10},
      {"a hold that has ended holds nothing", 10, std::nullopt, true, 10, std::nullopt},
      {"both hold: until the first ends", 10, 7, false, 5, 7},
      {"one holds, the other does not: no wait", 10, std::nullopt, false, 5, std::nullopt},
      {"the other's hold has ended: no wait", 10, 4, false, 5, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    read_pacing::Holds holds;
    EXPECT_FALSE(holds.until(at(0)).has_value()) << "no capture, no wait";
    holds.set(&b, at(1));
    holds.set(&a, row.holdA ? std::optional(at(*row.holdA)) : std::nullopt);
    holds.set(&b, row.holdB ? std::optional(at(*row.holdB)) : std::nullopt);
    if (row.bEnded) holds.erase(&b);
    std::optional<Clock::time_point> until = holds.until(at(row.now));
    ASSERT_EQ(until.has_value(), row.until.has_value());
    if (until) {
      EXPECT_EQ(*until, at(*row.until));
    }
  }
}

}  // namespace
