// The mix of one capture; see mixer.h. Every function runs on the caller's one thread.

#include "mixer.h"

#include <algorithm>
#include <utility>

namespace mixer {

namespace {

// A source drops the frames it has mixed once this many have gathered, so that its buffer stays
// small without moving its samples on every call.
constexpr size_t kCompactAfter = 4096;

}  // namespace

void Mixer::add(uint64_t source, Clock::time_point now) { sources_[source].lastData = now; }

void Mixer::append(uint64_t id, const float* frames, size_t count, Clock::time_point now) {
  auto found = sources_.find(id);
  if (found == sources_.end() || found->second.ended) return;
  Source& source = found->second;
  if (source.head == source.mono.size()) {
    source.mono.clear();
    source.head = 0;
  } else if (source.head >= kCompactAfter) {
    source.mono.erase(source.mono.begin(),
                      source.mono.begin() + static_cast<ptrdiff_t>(source.head));
    source.head = 0;
  }
  size_t at = source.mono.size();
  source.mono.resize(at + count, 0.0f);
  if (frames) {
    float* out = source.mono.data() + at;
    for (size_t i = 0; i < count; ++i) out[i] = (frames[2 * i] + frames[2 * i + 1]) * 0.5f;
  }
  source.lastData = now;
  if (!lastData_ || *lastData_ < now) lastData_ = now;
}

void Mixer::end(uint64_t id) {
  auto found = sources_.find(id);
  if (found == sources_.end()) return;
  if (found->second.held() == 0) {
    sources_.erase(found);
  } else {
    found->second.ended = true;
  }
}

void Mixer::mixFrames(size_t count) {
  size_t base = pending_.size();
  pending_.resize(base + count, 0.0f);
  float* out = pending_.data() + base;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& source = it->second;
    size_t take = std::min(count, source.held());
    const float* in = source.mono.data() + source.head;
    for (size_t i = 0; i < take; ++i) out[i] += in[i];
    source.head += take;
    it = source.ended && source.held() == 0 ? sources_.erase(it) : std::next(it);
  }
}

void Mixer::deliverWhole(const Deliver& deliver) {
  const size_t frames = settings_.chunkFrames;
  if (pending_.size() < frames) return;
  size_t at = 0;
  for (; pending_.size() - at >= frames; at += frames) {
    deliver(std::vector<float>(pending_.begin() + static_cast<ptrdiff_t>(at),
                               pending_.begin() + static_cast<ptrdiff_t>(at + frames)));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
}

std::optional<Clock::time_point> Mixer::run(Clock::time_point now, const Deliver& deliver) {
  std::optional<Clock::time_point> recheck;
  for (;;) {
    size_t most = 0;
    size_t least = SIZE_MAX;
    std::optional<Clock::time_point> idleAt;
    for (const auto& [id, source] : sources_) {
      size_t held = source.held();
      most = std::max(most, held);
      if (source.ended || now - source.lastData >= settings_.idleAfter) continue;
      least = std::min(least, held);
      Clock::time_point idle = source.lastData + settings_.idleAfter;
      if (held == 0 && (!idleAt || idle < *idleAt)) idleAt = idle;
    }
    size_t count = least == SIZE_MAX ? most : least;
    if (most > settings_.maxLagFrames) count = std::max(count, most - settings_.maxLagFrames);
    if (count == 0) {
      if (most > 0) recheck = idleAt;
      break;
    }
    mixFrames(count);
    deliverWhole(deliver);
  }

  // A partial chunk with nothing left to add to it: completed with silence once all are idle.
  bool holding = std::any_of(sources_.begin(), sources_.end(),
                             [](const auto& entry) { return entry.second.held() > 0; });
  if (!pending_.empty() && !holding && lastData_) {
    Clock::time_point quiet = *lastData_ + settings_.idleAfter;
    if (now >= quiet) {
      pending_.resize(settings_.chunkFrames, 0.0f);
      deliverWhole(deliver);
    } else if (!recheck || quiet < *recheck) {
      recheck = quiet;
    }
  }
  return recheck;
}

void Mixer::finish(const Deliver& deliver) {
  size_t most = 0;
  for (const auto& entry : sources_) most = std::max(most, entry.second.held());
  if (most > 0) mixFrames(most);
  deliverWhole(deliver);
  if (!pending_.empty()) deliver(std::move(pending_));
  pending_.clear();
}

}  // namespace mixer
