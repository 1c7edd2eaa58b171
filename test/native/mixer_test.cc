// The mixer of the Linux capture service: the downmix, the sum of recordings, the places of their
// frames, the wait for slow recordings and its limits (idle, lag cap), the cut into chunks of a
// fixed length and the end of a capture. In the tables chunks are 4 frames and the rate is 1000
// frames a second (a frame a millisecond), so that they stay readable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "auricap/linux/mixer.h"

#ifndef NATIVE_UNITS_FIXTURES
#error "NATIVE_UNITS_FIXTURES names the folder of the test fixtures"
#endif

namespace {

using mixer::Clock;

// ---- Scripts of calls ------------------------------------------------------------------------

struct Step {
  enum Kind { kBegin, kAdd, kAppend, kHole, kEnd, kRun, kFinish } kind;
  double at;  // ms
  uint64_t source = 0;
  std::vector<float> frames;  // kAppend: interleaved left, right
  size_t count = 0;           // kHole
};

Step begin(double at) { return {Step::kBegin, at, 0, {}, 0}; }
Step add(double at, uint64_t source) { return {Step::kAdd, at, source, {}, 0}; }
Step append(double at, uint64_t source, std::vector<float> frames) {
  return {Step::kAppend, at, source, std::move(frames), 0};
}
Step hole(double at, uint64_t source, size_t count) { return {Step::kHole, at, source, {}, count}; }
Step end(double at, uint64_t source) { return {Step::kEnd, at, source, {}, 0}; }
Step run(double at) { return {Step::kRun, at, 0, {}, 0}; }
Step finish(double at) { return {Step::kFinish, at, 0, {}, 0}; }

// n stereo frames whose channels are l and r, plus the frame's position times `step`.
std::vector<float> frames(size_t n, double l, double r, double step = 0) {
  std::vector<float> interleaved;
  for (size_t i = 0; i < n; i++) {
    interleaved.push_back(static_cast<float>(l + i * step));
    interleaved.push_back(static_cast<float>(r + i * step));
  }
  return interleaved;
}

// Stereo frames given as (left, right) pairs.
std::vector<float> pairs(std::initializer_list<std::pair<float, float>> given) {
  std::vector<float> interleaved;
  for (const auto& [l, r] : given) {
    interleaved.push_back(l);
    interleaved.push_back(r);
  }
  return interleaved;
}

Clock::time_point at(double ms) {
  return Clock::time_point() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

double msOf(Clock::time_point when) {
  return std::chrono::duration<double, std::milli>(when - Clock::time_point()).count();
}

struct Chunk {
  double at;  // ms: the time of the call that handed it over
  std::vector<float> samples;
};

struct Result {
  std::vector<Chunk> chunks;
  std::vector<std::optional<double>> rechecks;  // ms, one per run
};

mixer::Settings tableSettings() {
  mixer::Settings settings;
  settings.chunkFrames = 4;
  settings.rate = 1000;
  settings.maxLagFrames = 50;
  settings.idleAfter = std::chrono::milliseconds(50);
  return settings;
}

Result mix(const mixer::Settings& settings, const std::vector<Step>& steps) {
  mixer::Mixer mixer(settings);
  Result result;
  Clock::time_point now;
  auto deliver = [&](std::vector<float>&& chunk) {
    result.chunks.push_back({msOf(now), std::move(chunk)});
  };
  for (const Step& step : steps) {
    now = at(step.at);
    switch (step.kind) {
      case Step::kBegin:
        mixer.begin(now);
        break;
      case Step::kAdd:
        mixer.add(step.source, now);
        break;
      case Step::kAppend:
        mixer.append(step.source, step.frames.data(), step.frames.size() / 2, now);
        break;
      case Step::kHole:
        mixer.append(step.source, nullptr, step.count, now);
        break;
      case Step::kEnd:
        mixer.end(step.source);
        break;
      case Step::kRun: {
        std::optional<Clock::time_point> due = mixer.run(now, deliver);
        result.rechecks.push_back(due ? std::optional<double>(msOf(*due)) : std::nullopt);
        break;
      }
      case Step::kFinish:
        mixer.finish(deliver);
        break;
    }
  }
  return result;
}

// Samples to 6 decimals, which the tables give them in.
std::vector<double> rounded(const std::vector<float>& samples) {
  std::vector<double> out;
  for (float v : samples) out.push_back(std::round(static_cast<double>(v) * 1e6) / 1e6);
  return out;
}

using Chunks = std::vector<std::pair<double, std::vector<double>>>;

Chunks roundedChunks(const Result& result) {
  Chunks chunks;
  for (const Chunk& chunk : result.chunks) chunks.push_back({chunk.at, rounded(chunk.samples)});
  return chunks;
}

constexpr std::nullopt_t kNone = std::nullopt;

// ---- The table -------------------------------------------------------------------------------

struct Row {
  const char* what;
  std::vector<Step> steps;
  Chunks chunks;
  std::vector<std::optional<double>> rechecks;
};

std::vector<Step> heldBackThenSentAtOnce() {
  std::vector<Step> steps = {add(0, 1), add(0, 2), append(4, 1, frames(4, 0.25, 0.25)),
                             append(4, 2, frames(4, 0, 0, 0.01)), run(4)};
  for (double when : {8, 12, 16}) {
    steps.push_back(append(when, 1, frames(4, 0.25, 0.25)));
    steps.push_back(run(when));
  }
  steps.push_back(append(20, 1, frames(4, 0.25, 0.25)));
  for (double from : {4, 8, 12, 16})
    steps.push_back(append(20, 2, frames(4, from / 100, from / 100, 0.01)));
  steps.push_back(run(20));
  return steps;
}

std::vector<Row> rows() {
  return {
      {"a stereo frame becomes the mean of its channels; full scale stays at 1.0",
       {add(0, 1), append(0, 1, pairs({{1, 1}, {1, -1}, {0.5, 0}, {-1, -1}})), run(0)},
       {{0, {1, 0, 0.25, -1}}},
       {kNone}},
      {"frames are held until a chunk is whole, and the rest waits for the next",
       {add(0, 1), append(1, 1, frames(3, 0.1, 0.1, 0.1)), run(1),
        append(2, 1, frames(3, 0.4, 0.4, 0.1)), run(2)},
       {{2, {0.1, 0.2, 0.3, 0.4}}},
       {51, 52}},
      {"a partial chunk is completed with silence once every recording has been idle for 50 ms",
       {add(0, 1), append(10, 1, pairs({{0.5, 0.5}, {0.25, 0.25}})), run(10), run(59), run(60),
        run(200)},
       {{60, {0.5, 0.25, 0, 0}}},
       {60, 60, kNone, kNone}},
      {"two recordings are summed, and the mix waits for the one that has not delivered yet",
       {add(0, 1), add(0, 2), append(5, 1, frames(4, 0.25, 0.25)), run(5),
        append(20, 2, frames(4, 0.5, 0.5)), run(20)},
       {{20, {0.75, 0.75, 0.75, 0.75}}},
       {50, kNone}},
      {"a recording that has been idle for 50 ms is not waited for",
       {add(0, 1), add(0, 2), append(60, 1, frames(4, 0.5, 0.5)), run(60)},
       {{60, {0.5, 0.5, 0.5, 0.5}}},
       {kNone}},
      {"a recording that lags the others by more than the lag cap is not waited for",
       {add(0, 1), add(0, 2), append(20, 1, frames(20, 0.5, 0.5)),
        // Its first two frames arrive 38 ms after they played, and it stays that far behind.
        append(40, 2, frames(2, 0.25, 0.25)), append(60, 1, frames(40, 0.5, 0.5)), run(60)},
       {{60, {0.75, 0.75, 0.5, 0.5}}, {60, {0.5, 0.5, 0.5, 0.5}}},
       {62}},
      {"a recording that the server holds back and then sends at once is waited for, and keeps "
       "its place",
       heldBackThenSentAtOnce(),
       {{4, {0.25, 0.26, 0.27, 0.28}},
        {20, {0.29, 0.3, 0.31, 0.32}},
        {20, {0.33, 0.34, 0.35, 0.36}},
        {20, {0.37, 0.38, 0.39, 0.4}},
        {20, {0.41, 0.42, 0.43, 0.44}}},
       {kNone, 54, 54, 54, kNone}},
      {"recordings whose first audio comes long after they were added begin together where the "
       "mix is",
       {add(0, 1), add(0, 2), append(100, 1, frames(4, 0.5, 0.5)),
        append(100, 2, frames(4, 0.25, 0.25)), run(100)},
       {{100, {0.75, 0.75, 0.75, 0.75}}},
       {kNone}},
      {"a hole in a recording is silence",
       {add(0, 1), hole(0, 1, 2), append(0, 1, frames(2, 1, 0)), run(0)},
       {{0, {0, 0, 0.5, 0.5}}},
       {kNone}},
      {"a recording that ended is mixed to its last frame and then no longer waited for",
       {add(0, 1), add(0, 2), append(1, 1, frames(2, 0.5, 0.5)), end(1, 1),
        append(4, 2, frames(4, 0.25, 0.25)), run(4), append(8, 2, frames(4, 0.125, 0.125)), run(8)},
       {{4, {0.75, 0.75, 0.25, 0.25}}, {8, {0.125, 0.125, 0.125, 0.125}}},
       {kNone, kNone}},
      {"at the end of a capture everything held goes out: whole chunks, then one shorter",
       {add(0, 1), add(0, 2), append(6, 1, frames(6, 0.5, 0.5)), run(6), finish(7), run(8)},
       {{7, {0.5, 0.5, 0.5, 0.5}}, {7, {0.5, 0.5}}},
       {50, kNone}},
      {"a new recording that has delivered nothing holds the mix back until it counts as idle",
       {add(0, 1), append(4, 1, frames(4, 0.5, 0.5)), run(4), add(4, 2),
        append(8, 1, frames(4, 0.25, 0.25)), run(8), run(54)},
       {{4, {0.5, 0.5, 0.5, 0.5}}, {54, {0.25, 0.25, 0.25, 0.25}}},
       {kNone, 54, kNone}},
  };
}

TEST(Mixer, DownmixSumWaitsAndTheirLimitsChunksOfAFixedLength) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    Result result = mix(tableSettings(), row.steps);
    EXPECT_EQ(roundedChunks(result), row.chunks);
    EXPECT_EQ(result.rechecks, row.rechecks);
  }
}

template <typename... Lists>
std::vector<Step> joined(Lists... lists) {
  std::vector<Step> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

// ---- On the timeline ------------------------------------------------------------------------

// Recording 1 delivering 4 frames at `value` every 4 ms from `from` to `to` (ms, both included),
// with a run after each delivery.
std::vector<Step> steady(double from, double to, float value) {
  std::vector<Step> steps;
  for (double when = from; when <= to; when += 4) {
    steps.push_back(append(when, 1, frames(4, value, value)));
    steps.push_back(run(when));
  }
  return steps;
}

// Recordings 1 and 2 delivering 4 frames each, at `one` and `two`, every 4 ms from `from` to `to`
// (ms, both included), with a run after each pair; a value of 0 leaves that recording out.
std::vector<Step> both(double from, double to, float one, float two) {
  std::vector<Step> steps;
  for (double when = from; when <= to; when += 4) {
    if (one != 0) steps.push_back(append(when, 1, frames(4, one, one)));
    if (two != 0) steps.push_back(append(when, 2, frames(4, two, two)));
    steps.push_back(run(when));
  }
  return steps;
}

// Runs every millisecond from `from` to `to`, as the capture's timer would.
std::vector<Step> ticks(double from, double to) {
  std::vector<Step> steps;
  for (double when = from; when <= to; when += 1) steps.push_back(run(when));
  return steps;
}

TEST(Mixer, OnTheTimelineEveryMillisecondIsAFrameAndGapsAreSilence) {
  struct TimelineRow {
    const char* what;
    std::vector<Step> steps;
    double until;  // ms: the time of the last step
    // Frames handed over by then, and the runs of equal samples in order: (value, how many).
    size_t total;
    std::vector<std::pair<double, size_t>> runs;
  };
  std::vector<Step> paused = joined(std::vector<Step>{begin(0), add(0, 1)}, steady(4, 20, 0.5),
                                    ticks(21, 159), steady(160, 180, 0.25));
  std::vector<Step> shortPause = joined(std::vector<Step>{begin(0), add(0, 1)}, steady(4, 20, 0.5),
                                        ticks(21, 99), steady(100, 140, 0.25));
  // Held back from 20 ms to 80 ms, then its backlog at once: 60 frames.
  std::vector<Step> backlog =
      joined(std::vector<Step>{begin(0), add(0, 1)}, steady(4, 20, 0.5), ticks(21, 79));
  backlog.push_back(append(80, 1, frames(60, 0.25, 0.25)));
  backlog.push_back(run(80));
  backlog = joined(backlog, steady(84, 140, 0.125));
  // Both recordings of an application held back from 20 ms to 80 ms, then each backlog at once.
  std::vector<Step> bothHeld = joined(std::vector<Step>{begin(0), add(0, 1), add(0, 2)},
                                      both(4, 20, 0.5, 0.25), ticks(21, 79));
  bothHeld.push_back(append(80, 1, frames(60, 0.5, 0.5)));
  bothHeld.push_back(append(80, 2, frames(60, 0.25, 0.25)));
  bothHeld.push_back(run(80));
  bothHeld = joined(bothHeld, both(84, 140, 0.5, 0.25));
  // Recording 2 paused from 20 ms to 80 ms while recording 1 plays on.
  std::vector<Step> onePaused =
      joined(std::vector<Step>{begin(0), add(0, 1), add(0, 2)}, both(4, 20, 0.5, 0.25),
             both(24, 80, 0.5, 0), both(84, 140, 0.5, 0.25));
  // Two recordings whose first audio comes only after the mix has moved on with silence.
  std::vector<Step> lateStart =
      joined(std::vector<Step>{begin(0), add(0, 1), add(0, 2)}, ticks(0, 59));
  for (double when = 60; when <= 100; when += 4) {
    lateStart.push_back(append(when, 1, frames(4, 0.5, 0.5)));
    lateStart.push_back(append(when, 2, frames(4, 0.25, 0.25)));
    lateStart.push_back(run(when));
  }
  const TimelineRow timelineRows[] = {
      {"begun with no recording: silence, a chunk as each one's time has passed, two chunks "
       "behind",
       joined(std::vector<Step>{begin(0)}, ticks(0, 41)),
       41,
       32,
       {{0, 32}}},
      {"a recording that begins later: silence until then, and its audio from where the mix is",
       joined(std::vector<Step>{begin(0)}, ticks(0, 29), std::vector<Step>{add(30, 1)},
              steady(34, 46, 0.5)),
       46,
       36,
       {{0, 21}, {0.5, 15}}},
      {"recordings whose first audio comes after the mix moved on: placed where the timeline "
       "is, together",
       lateStart,
       100,
       100,
       {{0, 56}, {0.75, 44}}},
      {"paused for longer than it counts as idle: the mix waits 50 ms, then goes on with "
       "silence; its audio after the break ends where the timeline is",
       paused,
       180,
       180,
       {{0.5, 20}, {0, 136}, {0.25, 24}}},
      {"paused for less than it counts as idle: the same",
       shortPause,
       140,
       140,
       {{0.5, 20}, {0, 76}, {0.25, 44}}},
      {"a backlog held back for longer than the mix waits, but less than its idle time, is mixed "
       "whole where it belongs",
       backlog,
       140,
       140,
       {{0.5, 20}, {0.25, 60}, {0.125, 60}}},
      {"both recordings of an application held back so: both mixed whole, nothing dropped",
       bothHeld,
       140,
       140,
       {{0.75, 140}}},
      {"one of two paused for less than its idle time while the other plays: its gap is silence, "
       "and its audio after the gap is mixed where it belongs, not dropped as late for good",
       onePaused,
       140,
       140,
       {{0.75, 20}, {0.5, 60}, {0.75, 60}}},
  };
  // Idle after 100 ms, longer than the mix waits.
  mixer::Settings settings = tableSettings();
  settings.idleAfter = std::chrono::milliseconds(100);
  for (const TimelineRow& row : timelineRows) {
    SCOPED_TRACE(row.what);
    Result result = mix(settings, row.steps);
    std::vector<double> samples;
    for (const Chunk& chunk : result.chunks) {
      std::vector<double> part = rounded(chunk.samples);
      samples.insert(samples.end(), part.begin(), part.end());
    }
    std::vector<std::pair<double, size_t>> runs;
    for (double value : samples) {
      if (runs.empty() || runs.back().first != value) runs.push_back({value, 0});
      runs.back().second++;
    }
    EXPECT_EQ(samples.size(), row.total);
    EXPECT_EQ(runs, row.runs);
    ASSERT_FALSE(result.rechecks.empty());
    // Nothing is handed over ahead of its time, and the mix asks to run again by the time its
    // recording counts as idle.
    EXPECT_LE(samples.size(), static_cast<size_t>(row.until));
    ASSERT_TRUE(result.rechecks.back().has_value());
    EXPECT_LE(*result.rechecks.back(), row.until + 100 + 1);
  }
}

// ---- Over a longer stretch -------------------------------------------------------------------

// Recording 2's deliveries at `at`: frames `from` to from + count - 1, in appends of 4 frames at
// 0.01 times the frame's number, so that every frame shows where it went.
std::vector<Step> numbered(double at, int from, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count / 4; i++) {
    double first = (from + 4 * i) / 100.0;
    steps.push_back(append(at, 2, frames(4, first, first, 0.01)));
  }
  return steps;
}

std::vector<double> marked(std::initializer_list<int> numbers) {
  std::vector<double> out;
  for (int n : numbers) out.push_back(0.25 + n / 100.0);
  return out;
}

TEST(Mixer, LateFramesAreDroppedNeverMixedIntoLaterPlaces) {
  struct LongRow {
    const char* what;
    std::vector<Step> second;  // recording 2's deliveries
    int until;                 // ms of recording 1's last delivery
    std::vector<double> samples;
  };
  std::vector<double> heldLonger = marked({0, 1, 2, 3});
  heldLonger.insert(heldLonger.end(), 60, 0.25);
  std::vector<double> lastFour = marked({64, 65, 66, 67});
  heldLonger.insert(heldLonger.end(), lastFour.begin(), lastFour.end());
  std::vector<double> back = marked({0, 1, 2, 3});
  back.insert(back.end(), 92, 0.25);
  std::vector<double> afterBreak = marked({4, 5, 6, 7});
  back.insert(back.end(), afterBreak.begin(), afterBreak.end());
  const LongRow longRows[] = {
      // Recording 2 delivers frames 0-3 on time, then nothing until 68 ms, when its whole backlog
      // (frames 4-67) arrives in fragments microseconds apart, before recording 1's frames 64-67.
      // 68 frames for 68 ms: frames 4-63 of recording 2 came after their places went out.
      {"a recording held back longer than the mix waits: what arrives after its place was mixed "
       "is dropped, the rest keeps its place, and the mix keeps time",
       joined(numbered(4, 0, 4), numbered(68, 4, 64)), 68, heldLonger},
      {"a recording that comes back after a break ends where the others are; its break is "
       "silence",
       joined(numbered(4, 0, 4), numbered(100, 4, 4)), 100, back},
  };
  for (const LongRow& row : longRows) {
    SCOPED_TRACE(row.what);
    // Recording 1 delivers 4 frames every 4 ms at 0.25; recording 2's deliveries go before
    // recording 1's of the same time.
    std::vector<Step> steps = {add(0, 1), add(0, 2)};
    size_t next = 0;
    for (int when = 4; when <= row.until; when += 4) {
      while (next < row.second.size() && row.second[next].at <= when)
        steps.push_back(row.second[next++]);
      steps.push_back(append(when, 1, frames(4, 0.25, 0.25)));
      steps.push_back(run(when));
    }
    std::vector<double> samples;
    for (const Chunk& chunk : mix(tableSettings(), steps).chunks) {
      std::vector<double> part = rounded(chunk.samples);
      samples.insert(samples.end(), part.begin(), part.end());
    }
    EXPECT_EQ(samples, row.samples);
  }
}

TEST(Mixer, AtItsRealSettingsHandsOver480FramesFromFragmentsOfAnySize) {
  // 5 ms fragments (240 frames, as PulseAudio delivers them) and 1024-frame ones (PipeWire's
  // default quantum) both come out as chunks of exactly 480.
  for (size_t fragment : {240, 1024, 1}) {
    SCOPED_TRACE(std::to_string(fragment) + "-frame fragments");
    std::vector<Step> steps = {add(0, 1)};
    double when = 0;
    for (size_t sent = 0; sent < 4800; sent += fragment) {
      steps.push_back(append(when, 1, frames(fragment, 0.5, 0.5)));
      steps.push_back(run(when));
      when += (fragment / 48000.0) * 1000;
    }
    Result result = mix(mixer::Settings(), steps);
    EXPECT_GE(result.chunks.size(), 4800u / 480 - 1);
    for (const Chunk& chunk : result.chunks) EXPECT_EQ(chunk.samples.size(), 480u);
  }
}

// ---- Deliveries as the pulse server of PipeWire 0.3.65 makes them ---------------------------

struct Trace {
  size_t fragmentFrames = 0;
  std::vector<std::vector<double>> arrivalsMs;  // of each recording
};

// test/fixtures/pipewire-pulse-deliveries.txt: '#' comments, a line "fragment-frames N", then one
// line of arrival times per recording.
Trace readTrace(std::string* error) {
  const std::string path = std::string(NATIVE_UNITS_FIXTURES) + "/pipewire-pulse-deliveries.txt";
  std::ifstream file(path);
  Trace trace;
  if (!file) {
    *error = "cannot read " + path;
    return trace;
  }
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    if (line.rfind("fragment-frames ", 0) == 0) {
      std::string key;
      words >> key >> trace.fragmentFrames;
      continue;
    }
    std::vector<double> times;
    for (double ms; words >> ms;) times.push_back(ms);
    if (!words.eof()) *error = "not a number in " + path + ": " + line.substr(0, 40);
    trace.arrivalsMs.push_back(std::move(times));
  }
  return trace;
}

TEST(Mixer, KeepsTimeAndPlaceWithDeliveriesAsPipeWirePulseMakesThem) {
  // When each of 16 streams of one player was recorded, for 3 s, on a 15-core machine: every
  // delivery was one 10 ms fragment (480 frames), with no holes; two of the recordings came every
  // 10 ms, the other 14 were held back again and again for 30-410 ms, and each backlog then came
  // within microseconds. Over the 3 s every recording delivered 48 000 frames a second.
  std::string error;
  const Trace trace = readTrace(&error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(trace.fragmentFrames, 480u);
  ASSERT_EQ(trace.arrivalsMs.size(), 16u);
  const size_t fragment = trace.fragmentFrames;

  struct Event {
    double at;
    uint64_t source;
  };
  std::vector<Event> events;
  size_t delivered = 0;
  for (size_t i = 0; i < trace.arrivalsMs.size(); i++) {
    ASSERT_FALSE(trace.arrivalsMs[i].empty());
    for (double ms : trace.arrivalsMs[i]) events.push_back({ms, i + 1});
    delivered = std::max(delivered, trace.arrivalsMs[i].size() * fragment);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  const double last = events.back().at;

  // One run for each recording, which carries its frames' numbers (exact in float32: (n + 1) /
  // 2^23) while the others carry silence, so that every output frame shows which of its frames
  // went there.
  const double scale = 1 << 23;
  const std::vector<float> zeros(2 * fragment, 0.0f);
  for (size_t run = 0; run < 2 * trace.arrivalsMs.size(); run++) {
    const size_t index = run % trace.arrivalsMs.size();
    const bool onTimeline = run >= trace.arrivalsMs.size();
    const uint64_t marked = index + 1;
    SCOPED_TRACE("recording " + std::to_string(marked) + (onTimeline ? ", on the timeline" : ""));
    mixer::Mixer mixer{mixer::Settings()};
    if (onTimeline) mixer.begin(at(0));
    std::vector<float> out;
    auto deliver = [&](std::vector<float>&& chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    };
    for (size_t i = 0; i < trace.arrivalsMs.size(); i++) mixer.add(i + 1, at(0));
    size_t sent = 0;
    size_t next = 0;
    std::vector<float> numbers(2 * fragment);
    // A run after every delivery, and every millisecond as the timers of the capture would.
    for (double ms = 0; ms <= std::ceil(last); ms += 1) {
      for (; next < events.size() && events[next].at <= ms; next++) {
        const Event& event = events[next];
        const float* samples = zeros.data();
        if (event.source == marked) {
          for (size_t i = 0; i < fragment; i++)
            numbers[2 * i] = numbers[2 * i + 1] = static_cast<float>((sent + i + 1) / scale);
          sent += fragment;
          samples = numbers.data();
        }
        mixer.append(event.source, samples, fragment, at(event.at));
        mixer.run(at(event.at), deliver);
      }
      mixer.run(at(ms), deliver);
    }
    mixer.finish(deliver);

    // Time: as many frames as the recordings delivered, give or take 1 %.
    EXPECT_LE(std::abs(static_cast<double>(out.size()) - static_cast<double>(delivered)),
              0.01 * delivered)
        << out.size() << " frames out of " << delivered << " delivered by each";
    // Place: the recording's frames come out in order, each once, each where it belongs: at the
    // same offset from its number.
    size_t present = 0;
    int64_t previous = -1;
    int64_t least = INT64_MAX, most = INT64_MIN;
    for (size_t place = 0; place < out.size(); place++) {
      if (out[place] == 0) continue;
      const int64_t number = std::llround(out[place] * scale) - 1;
      ASSERT_GT(number, previous) << "frame " << number << " at " << place;
      previous = number;
      present++;
      least = std::min(least, static_cast<int64_t>(place) - number);
      most = std::max(most, static_cast<int64_t>(place) - number);
    }
    EXPECT_EQ(most - least, 0) << "its frames' places move by " << most - least << " frames";
    // All but those that the server held back for longer than the mix waits (300 ms, from where
    // the furthest recording is), which were up to 4 % of a recording's frames here.
    const std::vector<double>& times = trace.arrivalsMs[index];
    size_t onTime = 0;
    for (size_t i = 0; i < times.size(); i++) onTime += times[i] - (i + 1) * 10.0 <= 280;
    onTime *= fragment;
    EXPECT_GE(present, onTime) << present << " of its " << sent << " frames are in the mix";
    EXPECT_GE(static_cast<double>(present), 0.95 * sent)
        << present << " of its " << sent << " frames are in the mix";
  }
}

}  // namespace
