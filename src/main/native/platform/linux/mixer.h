// The mix of one capture: the recordings of an application's playback streams, each stereo, made
// into one mono signal and handed over in chunks of a fixed length. Pure: no clock, no threads, no
// sound server; the caller passes the time of every call and runs it on one thread.
//
// - Downmix: each stereo frame becomes the mean of its two channels, so a mono source (which the
//   server plays on both channels) keeps its level, and a full-scale source never exceeds 1.0.
// - Mix: the recordings are summed, as the server sums the streams it plays. The mix waits for
//   every recording that delivers, but not for one that has delivered nothing for `idleAfter` (its
//   stream is paused or drained), nor for one that lags the fullest by more than `maxLagFrames`.
// - Chunks: the mix is handed over in chunks of exactly `chunkFrames`. A partial chunk waits for
//   more audio; once every recording has been idle for `idleAfter` it is completed with silence,
//   so the end of a sound is not held back while the application is quiet. Only finish() hands
//   over a shorter chunk, at the end of the capture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace mixer {

using Clock = std::chrono::steady_clock;

struct Settings {
  size_t chunkFrames = 480;    // 10 ms at 48 kHz
  size_t maxLagFrames = 4800;  // 100 ms at 48 kHz
  Clock::duration idleAfter = std::chrono::milliseconds(50);
};

using Deliver = std::function<void(std::vector<float>&& chunk)>;

class Mixer {
 public:
  explicit Mixer(Settings settings) : settings_(settings) {}

  // A new recording, which has delivered nothing yet.
  void add(uint64_t source, Clock::time_point now);
  // Stereo frames of a recording, interleaved left and right; null `frames` is a hole of that
  // many frames, which is silence.
  void append(uint64_t source, const float* frames, size_t count, Clock::time_point now);
  // The recording is gone: what it delivered is still mixed, then it is forgotten.
  void end(uint64_t source);

  // Mixes what can be mixed and hands every whole chunk to `deliver`. Answers when to call again
  // if nothing else happens before: when a recording that holds back the mix counts as idle, or
  // when a partial chunk is to be completed with silence; nullopt when only new audio can help.
  std::optional<Clock::time_point> run(Clock::time_point now, const Deliver& deliver);

  // Mixes everything held, however the recordings stand, and hands it over: whole chunks, then
  // the rest as one shorter chunk. Afterwards the mixer holds nothing.
  void finish(const Deliver& deliver);

 private:
  struct Source {
    std::vector<float> mono;  // downmixed frames; those before `head` are mixed already
    size_t head = 0;
    Clock::time_point lastData;
    bool ended = false;
    size_t held() const { return mono.size() - head; }
  };

  // Adds `count` frames of every source (fewer where a source holds fewer) to the pending mix.
  void mixFrames(size_t count);
  void deliverWhole(const Deliver& deliver);

  Settings settings_;
  std::map<uint64_t, Source> sources_;
  std::vector<float> pending_;  // mixed frames not yet handed over, fewer than a chunk after run
  std::optional<Clock::time_point> lastData_;  // of any source
};

}  // namespace mixer
