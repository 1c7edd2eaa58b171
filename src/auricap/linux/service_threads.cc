// The loop thread and the service thread; see service_threads.h.

#include "auricap/linux/service_threads.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "auricap/linux/read_pacing.h"
#include "common/keep_loaded.h"
#include "common/system_log.h"

namespace service_threads {

namespace {

// Names the calling thread, as top and debuggers show it. Runs on the thread it names.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A loop thread that has not come back from libpulse's teardown of a lost connection this long
// hangs in it: a healthy one is back within microseconds, since nothing that it runs waits.
constexpr auto kStuckAfter = std::chrono::seconds(3);
constexpr char kStuckLog[] =
    "auricap: libpulse's thread hangs after the sound server went away; a new one takes over";

class Loop;

// The main loop of the loop thread that runs the calling thread, and that loop. Set on each loop
// thread.
thread_local pa_mainloop_api* tLoopApi = nullptr;
thread_local Loop* tLoop = nullptr;

// A libpulse main loop on a thread of its own. Tasks reach it through an eventfd that the loop
// watches: the loop clears the eventfd before it takes the tasks, so none is left waiting.
//
// libpulse 16.1 can spin for ever in pa_pstream_unlink when a connection dies while it switches
// to the shared ring buffer that the server offers right after authentication: the loop thread
// never returns. It has told the service everything by then (the connection's state callback,
// which hands every request and capture its end, runs before that teardown and marks it:
// watchTeardown), so once the thread has stayed in that teardown for kStuckAfter, a new loop
// thread takes over the tasks, with service state of its own. A thread that is merely slow is
// never taken over: the takeover needs the mark, which the thread clears under the loop's mutex
// whenever it comes back, before any task of its own. The old one is left to spin at idle
// priority; should it come back after all, it runs no task (they go to its successor) and stops
// in its next poll, so that nothing it still holds runs again.
class Loop {
 public:
  // The loop thread runs this library's code until the process exits, so the library stays
  // loaded from here on.
  Loop() {
    keep_loaded::keepLoaded();
    mainloop_ = pa_mainloop_new();
    api_ = pa_mainloop_get_api(mainloop_);
    pa_mainloop_set_poll_func(mainloop_, pollUnlessAbandoned, this);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, woken, this);
    std::thread([this] { run(); }).detach();
  }

  // Any thread.
  void post(std::function<void()> task) {
    bool wake;
    Loop* next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next = next_;
      wake = !next && tasks_.empty();
      if (!next) tasks_.push_back(std::move(task));
    }
    if (next) return next->post(std::move(task));
    if (wake) {
      uint64_t one = 1;
      ssize_t written = write(wakeFd_, &one, sizeof one);
      (void)written;  // the counter cannot overflow with one write per empty queue
    }
  }

  // Marks the teardown of a lost connection, which follows on this loop's thread, and asks to be
  // told when the thread is back in its loop. Runs on the loop thread.
  void watchTeardown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      teardownSince_ = Clock::now();
    }
    pa_mainloop_api_once(api_, backFromTeardown, this);
  }

  // Runs on the loop thread.
  void holdReads(const void* capture, std::optional<Clock::time_point> until) {
    holds_.set(capture, until);
  }
  void releaseReads(const void* capture) { holds_.erase(capture); }
  Clock::time_point turnArrival() const { return arrival_; }

  // Hands the waiting tasks, and every later one, to a new loop if this loop's thread has hung in
  // a teardown for kStuckAfter; leaves the thread only idle time. Answers the new loop, or null.
  // Any thread.
  Loop* replaceIfStuck(Clock::time_point now) {
    Loop* next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (next_ || !teardownSince_ || now - *teardownSince_ <= kStuckAfter) return nullptr;
      next = new Loop;
      next_ = next;
      abandoned_ = true;
      for (auto& task : tasks_) next->post(std::move(task));
      tasks_.clear();
    }
    sched_param idle{};
    if (pid_t tid = tid_.load()) sched_setscheduler(tid, SCHED_IDLE, &idle);
    return next;
  }

 private:
  // Runs on the loop thread.
  void run() {
    nameThisThread("auricap-pulse");
    tid_ = gettid();
    tLoopApi = api_;
    tLoop = this;
    int result = 0;
    pa_mainloop_run(mainloop_, &result);
  }

  // Takes the next task, unless the loop has been abandoned; the thread is back from any
  // teardown. Runs on the loop thread.
  std::optional<std::function<void()>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ || tasks_.empty()) return std::nullopt;
    teardownSince_.reset();
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  // Runs on the loop thread.
  static void woken(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    uint64_t count;
    ssize_t got = read(fd, &count, sizeof count);
    (void)got;  // EAGAIN: another wake-up took it; the tasks are taken below all the same
    // The tasks queued by now; later ones come with a wake-up of their own.
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      queued = self->tasks_.size();
    }
    for (; queued > 0; --queued) {
      std::optional<std::function<void()>> task = self->take();
      if (!task) return;
      (*task)();
    }
    // Tasks queued meanwhile behind others found no empty queue to wake it: the next turn takes
    // them.
    bool more;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      more = !self->next_ && !self->tasks_.empty();
    }
    if (more) {
      uint64_t one = 1;
      ssize_t written = write(fd, &one, sizeof one);
      (void)written;
    }
  }

  // Runs on the loop thread, on its first turn after a teardown.
  static void backFromTeardown(pa_mainloop_api*, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->teardownSince_.reset();
  }

  // The loop's poll; an abandoned loop's thread stops in it for good. Runs on the loop thread.
  static int pollUnlessAbandoned(pollfd* fds, unsigned long count, int timeout, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    while (self->abandoned_.load()) pause();
    return self->pacedPoll(fds, count, timeout);
  }

  // poll(), but while the captures hold their reads, first a sleep until the hold ends in which
  // only a task (the eventfd) or a timer that falls due wakes the thread. `timeout` in ms, -1 for
  // none. Runs on the loop thread.
  int pacedPoll(pollfd* fds, unsigned long count, int timeout) {
    Clock::time_point called = Clock::now();
    std::optional<Clock::time_point> hold = holds_.until(called);
    if (hold) {
      Clock::time_point limit = *hold;
      if (timeout >= 0) limit = std::min(limit, called + std::chrono::milliseconds(timeout));
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - called).count();
      timespec span{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      pollfd wake{wakeFd_, POLLIN, 0};
      int woken = ppoll(&wake, 1, &span, nullptr);
      if (woken != 0) {
        // A task (or an error, which the caller sees): nothing else is reported in this turn.
        for (unsigned long i = 0; i < count; ++i)
          fds[i].revents = fds[i].fd == wakeFd_ ? wake.revents : 0;
        arrival_ = Clock::now();
        return woken;
      }
      if (limit < *hold) {
        // A timer is due before the hold ends.
        for (unsigned long i = 0; i < count; ++i) fds[i].revents = 0;
        arrival_ = Clock::now();
        return 0;
      }
      if (timeout >= 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called);
        timeout = std::max(0, timeout - static_cast<int>(spent.count()));
      }
    }
    Clock::time_point before = Clock::now();
    int ready = poll(fds, count, timeout);
    Clock::time_point after = Clock::now();
    // When what it reads came (read_pacing.h).
    const read_pacing::Settings pacing;
    if (!hold) {
      arrival_ = arrivals_.unheld(after);
    } else if (after - before < kReturnedAtOnce) {
      arrival_ = arrivals_.thereAtHoldEnd(pacing, *hold);
    } else {
      arrival_ = arrivals_.waitedAfterHold(pacing, *hold, after);
    }
    return ready;
  }

  // A poll that returns within this found its events there already.
  static constexpr auto kReturnedAtOnce = std::chrono::microseconds(200);

  pa_mainloop* mainloop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> abandoned_{false};  // set once, with next_
  std::mutex mutex_;                    // guards tasks_, next_ and teardownSince_
  std::deque<std::function<void()>> tasks_;
  Loop* next_ = nullptr;  // the loop that took over
  // Since when the thread has been in the teardown of a lost connection, if it is.
  std::optional<Clock::time_point> teardownSince_;
  // The captures' holds, and when this turn's events came. Used on the loop thread only.
  read_pacing::Holds holds_;
  read_pacing::Arrivals arrivals_;
  Clock::time_point arrival_;
};

// gLoopMutex guards gLoop, the loop that takes new tasks. Loops are never freed: a stuck one
// still runs.
std::mutex gLoopMutex;
Loop* gLoop = nullptr;

// Any thread.
Loop* currentLoop() {
  std::lock_guard<std::mutex> lock(gLoopMutex);
  if (!gLoop) gLoop = new Loop;
  return gLoop;
}

// Moves on to a new loop if the current one hangs. Runs on the service thread, when a bound has
// passed.
void replaceStuckLoop() {
  {
    std::lock_guard<std::mutex> lock(gLoopMutex);
    if (!gLoop) return;
    Loop* next = gLoop->replaceIfStuck(Clock::now());
    if (!next) return;
    gLoop = next;
  }
  system_log::log(kStuckLog);
}

// The service thread: tasks in order, and the bounds of requests in flight.
class Service {
 public:
  static Service& get() {
    static Service* service = new Service;
    return *service;
  }

  // Any thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

  // Any thread.
  void expireAt(Clock::time_point when, std::shared_ptr<Outcome> outcome,
                std::function<void()> expire) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bounds_.emplace(when, Bound{std::move(outcome), std::move(expire)});
    }
    changed_.notify_one();
  }

 private:
  struct Bound {
    std::shared_ptr<Outcome> outcome;
    std::function<void()> expire;
  };

  // The service thread runs this library's code until the process exits, so the library stays
  // loaded from here on.
  Service() {
    keep_loaded::keepLoaded();
    std::thread([this] { run(); }).detach();
  }

  // Runs on the service thread.
  void run() {
    nameThisThread("auricap-service");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Bounds of requests that have been answered are dropped unseen.
      while (!bounds_.empty() && bounds_.begin()->second.outcome->settled()) {
        bounds_.erase(bounds_.begin());
      }
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds is released outside the lock
        lock.lock();
        continue;
      }
      if (!bounds_.empty() && bounds_.begin()->first <= Clock::now()) {
        Bound bound = std::move(bounds_.begin()->second);
        bounds_.erase(bounds_.begin());
        lock.unlock();
        // A request that the server has not answered may be one that the loop never sent.
        if (!bound.outcome->settled()) replaceStuckLoop();
        if (bound.outcome->settle()) bound.expire();
        bound = Bound();
        lock.lock();
        continue;
      }
      if (bounds_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, bounds_.begin()->first);
      }
    }
  }

  std::mutex mutex_;  // guards tasks_ and bounds_
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, Bound> bounds_;
};

}  // namespace

void onLoop(std::function<void()> task) { currentLoop()->post(std::move(task)); }

pa_mainloop_api* loopApi() { return tLoopApi; }

void watchTeardown() { tLoop->watchTeardown(); }

void holdReads(const void* capture, std::optional<Clock::time_point> until) {
  tLoop->holdReads(capture, until);
}

void releaseReads(const void* capture) {
  if (tLoop) tLoop->releaseReads(capture);
}

Clock::time_point turnArrival() { return tLoop->turnArrival(); }

void onService(std::function<void()> task) { Service::get().post(std::move(task)); }

void expireAt(Clock::time_point when, std::shared_ptr<Outcome> outcome,
              std::function<void()> expire) {
  Service::get().expireAt(when, std::move(outcome), std::move(expire));
}

}  // namespace service_threads
