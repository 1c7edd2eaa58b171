// Timing for the C++ benchmarks: a baseline and a subject run in turn, each figure a median.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace timing {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The medians of `repetitions` timed runs of `baseline` and of `subject`, as {baseline, subject},
// taken in turn: in each repetition the baseline first where `baselineFirst`, else the subject.
// Each run returns its own time; two repetitions before the counted ones only warm the caches and
// the page tables.
template <class Baseline, class Subject>
std::pair<double, double> interleavedMedians(Baseline&& baseline, Subject&& subject,
                                             int repetitions, bool baselineFirst) {
  std::vector<double> baselineTimes, subjectTimes;
  for (int r = -2; r < repetitions; r++) {
    double baselineTime = 0, subjectTime = 0;
    if (baselineFirst) {
      baselineTime = baseline();
      subjectTime = subject();
    } else {
      subjectTime = subject();
      baselineTime = baseline();
    }
    if (r < 0) continue;
    baselineTimes.push_back(baselineTime);
    subjectTimes.push_back(subjectTime);
  }
  return {median(baselineTimes), median(subjectTimes)};
}

// Seconds since `from`.
inline double secondsSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace timing
