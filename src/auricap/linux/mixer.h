// The mix of one capture: the recordings of an application's playback streams, each stereo, made
// into one mono signal and handed over in chunks of a fixed length. Pure: no clock, no threads, no
// sound server; the caller passes the time of every call and runs it on one thread.
//
// - Downmix: each stereo frame becomes the mean of its two channels, so a mono source (which the
//   server plays on both channels) keeps its level, and a full-scale source never exceeds 1.0.
// - Place: every frame of a recording has a place on the mix's timeline, the one after the frame
//   before it, so that the recordings stay in step however the server spaces its deliveries. (The
//   pulse server of PipeWire 0.3 sends a connection's recordings one at a time in each cycle and
//   skips the others while a message waits for the client: it holds most of an application's
//   recordings back again and again, for tens to hundreds of milliseconds, and then sends each
//   backlog at once.) A recording added beside others is placed where they are expected to have
//   reached; one that comes back after being idle ends its new audio where its last frame and the
//   time since put it, so that its break is silence, where the time in which no recording
//   delivered does not count (alone, both go on where the mix is). Until such a recording has
//   caught up, what it sends reaches no further than that: audio cannot arrive before it is
//   played, so frames beyond it belong earlier and are moved back. Frames whose place has been
//   mixed by the time they arrive are dropped.
// - Mix: the recordings are summed, as the server sums the streams it plays. The mix waits for
//   every recording that delivers, but not for one that has delivered nothing for `idleAfter` (its
//   stream is paused or drained), and for none beyond `maxLagFrames` behind where the furthest
//   recording is expected to have reached by now.
// - Chunks: the mix is handed over in chunks of exactly `chunkFrames`. A partial chunk waits for
//   more audio; once every recording has been idle for `idleAfter` it is completed with silence,
//   so the end of a sound is not held back while the application is quiet. Only finish() hands
//   over a shorter chunk, at the end of the capture.
// - Timeline: once begun, the mix keeps to the capture's timeline (timeline.h): while a recording
//   delivers it waits as above, for however long the server holds the recordings back (a
//   backlog is mixed where it belongs, never dropped for the time it took); once every recording
//   is idle, or there is none, it moves on with silence two chunks behind the timeline. A
//   recording whose audio goes on ending further behind the time it arrives than its own latency
//   (by more than two chunks, for ten chunks' time without catching up) has a gap that the server
//   never filled (a pause shorter than the idle time): the mix waits for it meanwhile, then its
//   audio from there on is placed where its latency puts it, and the gap is silence.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "auricap/linux/timeline.h"

namespace mixer {

using Clock = std::chrono::steady_clock;

struct Settings {
  size_t chunkFrames = 480;  // 10 ms at 48 kHz
  uint32_t rate = 48000;     // frames per second, which turns time into places
  // How long the mix waits for a recording that is held back. PipeWire 0.3.65's pulse server held
  // the recordings of a player with 4 streams back for up to 150 ms; with 16 streams for up to
  // 80-410 ms, from run to run, when up to 9 % of a recording's frames came more than 200 ms late
  // and up to 4 % more than 300 ms. PulseAudio delivers every 2.5-6 ms, and the mix then waits no
  // longer than that.
  size_t maxLagFrames = 14400;  // 300 ms at 48 kHz
  // A recording held back is still delivering; one that has sent nothing for longer than the
  // server held any back is paused or drained, and is no longer waited for.
  Clock::duration idleAfter = std::chrono::milliseconds(500);
};

using Deliver = std::function<void(std::vector<float>&& chunk)>;

class Mixer {
 public:
  explicit Mixer(Settings settings)
      : settings_(settings),
        timeline_(timeline::Settings{settings.rate, 2 * settings.chunkFrames}) {}

  // The capture's timeline begins: place 0, the place the mix has reached, is `now`. Without
  // this the mix keeps to no clock and moves only with the audio it is given.
  void begin(Clock::time_point now);

  // A new recording, which has delivered nothing yet.
  void add(uint64_t source, Clock::time_point now);
  // Stereo frames of a recording, interleaved left and right; null `frames` is a hole of that
  // many frames, which is silence.
  void append(uint64_t source, const float* frames, size_t count, Clock::time_point now);
  // The recording is gone: what it delivered is still mixed, then it is forgotten.
  void end(uint64_t source);

  // Mixes what can be mixed and hands every whole chunk to `deliver`. Answers when to call again
  // if nothing else happens before: when a recording that holds back the mix counts as idle or
  // has been waited for long enough, or when a partial chunk is to be completed with silence;
  // nullopt when only new audio can help.
  std::optional<Clock::time_point> run(Clock::time_point now, const Deliver& deliver);

  // Mixes everything held, however the recordings stand, and hands it over: whole chunks, then
  // the rest as one shorter chunk. Afterwards the mixer holds nothing.
  void finish(const Deliver& deliver);

  // How many frames the live recording furthest behind still has to deliver before the next
  // chunk is whole; nullopt when no recording is live.
  std::optional<size_t> awaitedFrames(Clock::time_point now) const;

 private:
  struct Source {
    std::vector<float> mono;  // downmixed frames; those before `head` are mixed or dropped
    size_t head = 0;
    int64_t start = 0;  // the place of mono[head] on the mix's timeline
    Clock::time_point lastData;
    bool delivered = false;  // anything since it was added
    bool ended = false;
    // Placed afresh (added beside others, or back after being idle): until it has caught up with
    // its backlog, its frames reach no further than `anchor` and the time since `anchoredAt`.
    bool placedAfresh = false;
    int64_t anchor = 0;
    Clock::time_point anchoredAt;
    // On the timeline: the least its audio has ended behind the time it arrived since it was
    // placed, and since when every delivery has ended further behind than that without catching
    // up.
    std::optional<int64_t> leastLag;
    std::optional<Clock::time_point> behindSince;
    int64_t behindBy = 0;  // how much further, at its latest delivery
    size_t held() const { return mono.size() - head; }
    int64_t end() const { return start + static_cast<int64_t>(held()); }
  };

  bool live(const Source& source, Clock::time_point now) const;
  // `place`, and the frames of the time from `since` to `now`.
  int64_t projected(int64_t place, Clock::time_point since, Clock::time_point now) const;
  // The place a live recording is expected to have reached by `now`: its last frame, and the
  // frames of the time since it arrived.
  int64_t reached(const Source& source, Clock::time_point now) const;
  // The furthest place the live recordings other than `except` are expected to have reached.
  std::optional<int64_t> othersReached(const Source* except, Clock::time_point now) const;
  // How far a recording placed afresh can have reached by `now`: its anchor and the time since,
  // less the time in which the mix slept.
  int64_t reachable(const Source& source, Clock::time_point now) const;
  // On the timeline, after a delivery: a recording whose audio keeps ending further behind the
  // time than its latency has fallen behind, and its audio from here on goes where it belongs.
  void keepPace(Source& source, bool placedNow, Clock::time_point now);
  // Once it has been behind for long enough, it is placed where its latency puts it.
  void settlePace(Source& source, Clock::time_point now);
  // The time that `chunks` chunks play for.
  Clock::duration chunkTime(size_t chunks) const;
  // Mixes every place before `target` into the pending mix; drops what lies before it.
  void mixTo(int64_t target);
  void deliverWhole(const Deliver& deliver);

  Settings settings_;
  timeline::Timeline timeline_;
  std::map<uint64_t, Source> sources_;
  std::vector<float> pending_;  // mixed frames not yet handed over, fewer than a chunk after run
  int64_t mixed_ = 0;           // the place after the last one mixed
  std::optional<Clock::time_point> lastData_;  // of any source
  // The first delivery after every recording had been idle (or none had delivered yet): when, and
  // the place it reached.
  struct Awake {
    Clock::time_point at;
    int64_t place;
  };
  std::optional<Awake> awake_;
};

}  // namespace mixer
