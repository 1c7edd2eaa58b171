// The mix of one capture; see mixer.h. Every function runs on the caller's one thread.

#include "auricap/linux/mixer.h"

#include <algorithm>
#include <utility>

namespace mixer {

namespace {

// A source drops the frames it has mixed once this many have gathered, so that its buffer stays
// small without moving its samples on every call.
constexpr size_t kCompactAfter = 4096;

// How long a recording that has fallen behind the time stays as far behind, not catching up,
// before its audio is placed where its latency puts it: long enough for a backlog's parts.
constexpr size_t kSettleChunks = 10;

}  // namespace

bool Mixer::live(const Source& source, Clock::time_point now) const {
  return !source.ended && now - source.lastData < settings_.idleAfter;
}

int64_t Mixer::reached(const Source& source, Clock::time_point now) const {
  return projected(source.end(), source.lastData, now);
}

std::optional<int64_t> Mixer::othersReached(const Source* except, Clock::time_point now) const {
  std::optional<int64_t> furthest;
  for (const auto& [id, source] : sources_) {
    if (&source == except || !live(source, now)) continue;
    int64_t place = reached(source, now);
    if (!furthest || place > *furthest) furthest = place;
  }
  return furthest;
}

int64_t Mixer::projected(int64_t place, Clock::time_point since, Clock::time_point now) const {
  auto elapsed = std::max(Clock::duration::zero(), now - since);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return place + usec * static_cast<int64_t>(settings_.rate) / 1000000;
}

int64_t Mixer::reachable(const Source& source, Clock::time_point now) const {
  if (awake_ && awake_->at > source.anchoredAt) {
    return projected(std::max(source.anchor, awake_->place), awake_->at, now);
  }
  return projected(source.anchor, source.anchoredAt, now);
}

void Mixer::begin(Clock::time_point now) {
  timeline_.begin(now);
  mixed_ = 0;
}

void Mixer::add(uint64_t id, Clock::time_point now) {
  std::optional<int64_t> others = othersReached(nullptr, now);
  Source& source = sources_[id];
  source.mono.clear();
  source.head = 0;
  source.ended = false;
  // Its audio begins now: where the others are expected to be, or where the mix is.
  source.start = std::max(mixed_, others.value_or(mixed_));
  source.lastData = now;
  source.delivered = false;
  // Beside others, what it first sends can reach no further than the time since now.
  source.anchor = source.start;
  source.anchoredAt = now;
  source.placedAfresh = others.has_value();
}

void Mixer::append(uint64_t id, const float* frames, size_t count, Clock::time_point now) {
  auto found = sources_.find(id);
  if (found == sources_.end() || found->second.ended) return;
  Source& source = found->second;
  // The first audio after every recording was idle: the mix wakes up, and the time it slept does
  // not count.
  if (!othersReached(nullptr, now) && (!lastData_ || now - *lastData_ >= settings_.idleAfter)) {
    awake_ = Awake{now, mixed_ + static_cast<int64_t>(count)};
  }
  bool placedNow = !live(source, now) && source.end() <= mixed_;
  if (placedNow) {
    // Back after being idle, with everything before mixed. Beside others, its new audio ends
    // where its own last frame and the time since put it, so that its break (or the time it was
    // held back) is silence; time in which no recording delivered did not move the mix on and
    // does not count. Alone, it goes on where the mix is.
    source.anchor = source.end();
    source.anchoredAt = source.lastData;
    source.placedAfresh = othersReached(&source, now).has_value();
    source.mono.clear();
    source.head = 0;
    source.start = mixed_;
    // On the timeline the mix has been moving on with silence: its new audio ends where the
    // timeline is, since it cannot have been played later.
    // What it sends first reaches no further than that either.
    if (timeline_.begun() && !source.placedAfresh) {
      int64_t reachedNow = timeline_.placeAt(now);
      source.start = std::max(mixed_, reachedNow - static_cast<int64_t>(count));
      source.anchor = reachedNow;
      source.anchoredAt = now;
      source.placedAfresh = true;
    }
    if (source.placedAfresh) {
      source.start = std::max<int64_t>(reachable(source, now) - static_cast<int64_t>(count), 0);
    }
  }
  // Passed over by the timeline while it sent nothing: alone (the application was paused or
  // stopped), its new audio ends where the timeline is, since it cannot have been played later,
  // and the gap before it is silence; a backlog that the server held back for longer than the mix
  // waits reaches no further than that either, and what lies before the mix is dropped. Beside
  // others, a recording whose first audio comes only then (PipeWire's pulse server starts one
  // once WirePlumber has linked it) ends where they are expected to be. (One that has delivered
  // before keeps its place beside them, and what of it comes too late is dropped.)
  std::optional<int64_t> others = othersReached(&source, now);
  if (!placedNow && timeline_.begun() && source.held() == 0 && source.end() < mixed_ &&
      (!others || !source.delivered)) {
    int64_t reachedNow = others.value_or(timeline_.placeAt(now));
    source.mono.clear();
    source.head = 0;
    source.start = std::max(mixed_, reachedNow - static_cast<int64_t>(count));
    source.anchor = reachedNow;
    source.anchoredAt = now;
    source.placedAfresh = true;
    placedNow = true;
  }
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
  source.delivered = true;
  if (!lastData_ || *lastData_ < now) lastData_ = now;
  // The backlog that follows a fresh placement, which the server may send in several parts (one
  // of 1.5 s came in parts as large as the connection's socket holds): audio cannot arrive before
  // it is played, so where it would reach beyond the time since the anchor, its frames belong
  // earlier.
  if (source.placedAfresh) {
    int64_t limit = reachable(source, now);
    if (source.end() > limit) {
      source.start -= source.end() - limit;
    } else if (!placedNow) {
      // Caught up: what came after its placement fits the time, as it plays.
      source.placedAfresh = false;
    }
  }
  if (timeline_.begun()) keepPace(source, placedNow, now);
}

void Mixer::keepPace(Source& source, bool placedNow, Clock::time_point now) {
  // How far its audio ends behind the time it arrived. The least of that since its placement is
  // the recording's own latency. A backlog that the server held back ends no further behind once
  // it is all in, and while its parts come each ends less far behind than the one before. Audio
  // that goes on ending as far behind, delivery after delivery, was never sent (the stream was
  // corked or underran for less than the mix's idle time, or the sink's clock runs slower than
  // this one's): the recording has fallen behind the time. Until that is settled (settlePace),
  // the mix waits for it.
  if (placedNow || source.placedAfresh) {
    source.leastLag.reset();
    source.behindSince.reset();
    return;
  }
  const int64_t lag = timeline_.placeAt(now) - source.end();
  const auto tolerance = static_cast<int64_t>(2 * settings_.chunkFrames);
  if (!source.leastLag || lag < *source.leastLag) source.leastLag = lag;
  if (lag <= *source.leastLag + tolerance) {
    source.behindSince.reset();
    return;
  }
  // Behind: from now, or afresh while it catches up.
  if (!source.behindSince || lag < source.behindBy + *source.leastLag - tolerance) {
    source.behindSince = now;
  }
  source.behindBy = lag - *source.leastLag;
  settlePace(source, now);
}

void Mixer::settlePace(Source& source, Clock::time_point now) {
  // Behind by as much for ten chunks' time: its unmixed audio goes where its latency puts it,
  // and the gap before it is silence.
  if (!source.behindSince || now - *source.behindSince < chunkTime(kSettleChunks)) return;
  source.start += source.behindBy;
  source.behindSince.reset();
}

Clock::duration Mixer::chunkTime(size_t chunks) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(
      static_cast<int64_t>(chunks * settings_.chunkFrames) * 1000000 / settings_.rate));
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

void Mixer::mixTo(int64_t target) {
  if (target <= mixed_) return;
  size_t base = pending_.size();
  pending_.resize(base + static_cast<size_t>(target - mixed_), 0.0f);
  float* out = pending_.data() + base;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& source = it->second;
    // Frames whose place was mixed before they arrived are too late.
    if (source.start < mixed_) {
      size_t late = std::min(source.held(), static_cast<size_t>(mixed_ - source.start));
      source.head += late;
      source.start += static_cast<int64_t>(late);
    }
    int64_t from = std::max(source.start, mixed_);
    int64_t to = std::min(source.end(), target);
    if (from < to) {
      const float* in = source.mono.data() + source.head + (from - source.start);
      float* place = out + (from - mixed_);
      for (int64_t i = 0; i < to - from; ++i) place[i] += in[i];
      size_t done = static_cast<size_t>(to - source.start);
      source.head += done;
      source.start += static_cast<int64_t>(done);
    }
    it = source.ended && source.held() == 0 ? sources_.erase(it) : std::next(it);
  }
  mixed_ = target;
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
  // The last place any recording holds, the first that a live one has not delivered yet, and the
  // furthest place the live ones are expected to have reached.
  int64_t last = mixed_;
  std::optional<int64_t> awaited;
  std::optional<Clock::time_point> lastLive;  // the latest delivery of a live recording
  // The first unmixed place of a recording that may have fallen behind, which waits until that
  // is settled.
  std::optional<int64_t> unsettled;
  for (auto& [id, source] : sources_) {
    settlePace(source, now);
    if (source.behindSince) unsettled = std::min(unsettled.value_or(source.start), source.start);
  }
  for (const auto& [id, source] : sources_) {
    if (source.held() > 0) last = std::max(last, source.end());
    if (live(source, now)) {
      awaited = std::min(awaited.value_or(source.end()), source.end());
      // The timeline waits only for recordings that deliver: one that has sent nothing yet (a
      // new monitor stream may send nothing for a few hundred milliseconds) does not hold back
      // the silence before its audio.
      if (source.delivered) {
        lastLive = std::max(lastLive.value_or(source.lastData), source.lastData);
      }
    }
  }
  std::optional<int64_t> expected = othersReached(nullptr, now);
  const auto lag = static_cast<int64_t>(settings_.maxLagFrames);
  int64_t target = last;
  if (awaited) target = std::max(mixed_, std::min(last, std::max(*awaited, *expected - lag)));
  const bool waiting = lastLive.has_value();
  // With no recording delivering, the gap is silence as its time passes. (While one delivers the
  // timeline does not push the mix past it: PipeWire's pulse server holds every recording of an
  // application back at once, for longer than the mix waits for one of several, and then sends
  // each backlog whole. Nor does it hold the mix back: a PulseAudio sink renders its inputs, and
  // their monitors record them, ahead of the time they play by up to its latency.)
  if (!waiting) {
    if (std::optional<int64_t> due = timeline_.due(now)) target = std::max(target, *due);
  }
  if (unsettled) target = std::max(mixed_, std::min(target, *unsettled));
  mixTo(target);
  deliverWhole(deliver);

  std::optional<Clock::time_point> recheck;
  auto earliest = [&recheck](Clock::time_point when) {
    if (!recheck || when < *recheck) recheck = when;
  };
  int64_t chunkEnd = mixed_ + static_cast<int64_t>(settings_.chunkFrames - pending_.size());
  // When a recording that may have fallen behind is settled.
  for (const auto& [id, source] : sources_) {
    if (source.behindSince) earliest(*source.behindSince + chunkTime(kSettleChunks));
  }
  // On the timeline: when the mix no longer waits for the recordings that are live now, or with
  // none, when the pending chunk is due.
  if (timeline_.begun()) {
    if (waiting) {
      earliest(*lastLive + settings_.idleAfter);
    } else {
      earliest(*timeline_.dueAt(chunkEnd));
    }
  }
  if (target < last) {
    // Held back: until the recordings that hold it back count as idle, or until the mix has
    // waited long enough to complete the pending chunk.
    chunkEnd = std::min(last, chunkEnd);
    for (const auto& [id, source] : sources_) {
      if (!live(source, now)) continue;
      if (source.end() < chunkEnd) earliest(source.lastData + settings_.idleAfter);
      const auto rate = static_cast<int64_t>(settings_.rate);
      int64_t frames = chunkEnd + lag - source.end();
      earliest(source.lastData +
               std::chrono::duration_cast<Clock::duration>(
                   std::chrono::microseconds((frames * 1000000 + rate - 1) / rate)));
    }
    return recheck;
  }

  // A partial chunk with nothing left to add to it: completed with silence once all are idle
  // (on the timeline, that silence comes as its time does).
  if (!timeline_.begun() && !pending_.empty() && lastData_) {
    Clock::time_point quiet = *lastData_ + settings_.idleAfter;
    if (now >= quiet) {
      mixed_ += static_cast<int64_t>(settings_.chunkFrames - pending_.size());
      pending_.resize(settings_.chunkFrames, 0.0f);
      deliverWhole(deliver);
    } else {
      earliest(quiet);
    }
  }
  return recheck;
}

std::optional<size_t> Mixer::awaitedFrames(Clock::time_point now) const {
  int64_t chunkEnd = mixed_ + static_cast<int64_t>(settings_.chunkFrames - pending_.size());
  std::optional<size_t> furthest;
  for (const auto& [id, source] : sources_) {
    if (!live(source, now)) continue;
    auto missing = static_cast<size_t>(std::max<int64_t>(0, chunkEnd - source.end()));
    furthest = std::max(furthest.value_or(0), missing);
  }
  return furthest;
}

void Mixer::finish(const Deliver& deliver) {
  int64_t last = mixed_;
  for (const auto& entry : sources_) {
    if (entry.second.held() > 0) last = std::max(last, entry.second.end());
  }
  mixTo(last);
  deliverWhole(deliver);
  if (!pending_.empty()) deliver(std::move(pending_));
  pending_.clear();
}

}  // namespace mixer
