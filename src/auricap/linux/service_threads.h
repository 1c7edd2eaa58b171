// The two threads of the capture service, made on first use and never ended (they may still run
// while static objects are torn down):
// - the loop thread ("auricap-pulse") runs a libpulse main loop and every libpulse call and
//   callback; nothing else touches a libpulse object, so no lock guards them (should libpulse
//   hang that thread in the teardown of a lost connection, a new one takes over, with state of
//   its own: service_threads.cc);
// - the service thread ("auricap-service") runs the completions and the stop events, one at a
//   time and in the order they were posted, and fails a request whose bound has passed.
// Any thread hands work to either of them without waiting: a task is queued under a mutex that is
// held only to queue or take tasks, never while libpulse or a completion runs.
#pragma once

#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace service_threads {

using Clock = std::chrono::steady_clock;

// Queues a task for the loop thread. Any thread.
void onLoop(std::function<void()> task);

// The main loop of the loop thread that calls it. Runs on the loop thread.
pa_mainloop_api* loopApi();

// Marks the teardown of a lost connection that libpulse runs once the state callback that calls
// this has returned, and that may never return (service_threads.cc): a loop thread that stays in
// it is taken over. Runs on the loop thread, where a connection is given up.
void watchTeardown();

// How long the loop thread may leave the sound server's socket unread for a capture: until
// `until` (nullopt: not at all), as read_pacing.h tells. While every running capture holds its
// reads, the loop sleeps until the first hold ends, woken early only by a task. Runs on the loop
// thread.
void holdReads(const void* capture, std::optional<Clock::time_point> until);
// The capture has ended: its hold is forgotten. Runs on the loop thread.
void releaseReads(const void* capture);
// When what the loop thread reads in this turn came, as near as it knows: when its poll returned,
// or, after a hold, the moment the hold waited for. Runs on the loop thread.
Clock::time_point turnArrival();

// Queues a task for the service thread. Any thread.
void onService(std::function<void()> task);

// One outcome that two parties race to report: the loop thread with the server's answer, and the
// service thread when the bound has passed. The first to settle it wins; the other's report is
// dropped. Any thread.
class Outcome {
 public:
  virtual ~Outcome() = default;
  // True for the one caller that settles it.
  bool settle() { return !settled_.exchange(true); }
  bool settled() const { return settled_.load(); }

 private:
  std::atomic<bool> settled_{false};
};

// Runs `expire` on the service thread at `when`, if `outcome` is still unsettled then and
// `expire` settles it. Any thread.
void expireAt(Clock::time_point when, std::shared_ptr<Outcome> outcome,
              std::function<void()> expire);

}  // namespace service_threads
