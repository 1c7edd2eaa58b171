// The loop thread and the service thread; see service_threads.h.

#include "service_threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../../keep_loaded.h"
#include "../../system_log.h"

namespace service_threads {

namespace {

// Names the calling thread, as top and debuggers show it. Runs on the thread it names.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A loop that has left its tasks waiting this long is stuck: a healthy one takes them within
// microseconds, since nothing that it runs waits.
constexpr auto kStuckAfter = std::chrono::seconds(3);
constexpr char kStuckLog[] =
    "auricap: libpulse's thread hangs after the sound server went away; a new one takes over";

// The main loop of the loop thread that runs the calling thread. Set on each loop thread.
thread_local pa_mainloop_api* tLoopApi = nullptr;

// A libpulse main loop on a thread of its own. Tasks reach it through an eventfd that the loop
// watches: the loop clears the eventfd before it takes the tasks, so none is left waiting.
//
// libpulse 16.1 can spin for ever in pa_pstream_unlink when a connection dies while it switches
// to the shared ring buffer that the server offers right after authentication: the loop thread
// never returns. It has told the service everything by then (the connection's state callback,
// which hands every request and capture its end, runs before that teardown), so a new loop
// thread takes over the tasks and the service state; the old one is left to spin at idle
// priority, and never touches the service again.
class Loop {
 public:
  // The loop thread runs this library's code until the process exits, so the library stays
  // loaded from here on.
  Loop() {
    keep_loaded::keepLoaded();
    mainloop_ = pa_mainloop_new();
    api_ = pa_mainloop_get_api(mainloop_);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, woken, this);
    std::thread([this] { run(); }).detach();
  }

  // Any thread.
  void post(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = tasks_.empty();
      if (wake) waitingSince_ = Clock::now();
      tasks_.push_back(std::move(task));
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t written = write(wakeFd_, &one, sizeof one);
      (void)written;  // the counter cannot overflow with one write per empty queue
    }
  }

  // Whether tasks have waited longer than kStuckAfter. Any thread.
  bool stuck(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingSince_ && now - *waitingSince_ > kStuckAfter;
  }

  // Hands the waiting tasks to `next`, and leaves this loop's thread only idle time. Any thread.
  void abandonTo(Loop* next) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
      waitingSince_.reset();
    }
    for (auto& task : tasks) next->post(std::move(task));
    sched_param idle{};
    if (pid_t tid = tid_.load()) sched_setscheduler(tid, SCHED_IDLE, &idle);
  }

 private:
  // Runs on the loop thread.
  void run() {
    nameThisThread("auricap-pulse");
    tid_ = gettid();
    tLoopApi = api_;
    int result = 0;
    pa_mainloop_run(mainloop_, &result);
  }

  // Runs on the loop thread.
  static void woken(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    uint64_t count;
    ssize_t got = read(fd, &count, sizeof count);
    (void)got;  // EAGAIN: another wake-up took it; the tasks are taken below all the same
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      tasks.swap(self->tasks_);
      self->waitingSince_.reset();
    }
    for (auto& task : tasks) task();
  }

  pa_mainloop* mainloop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;  // guards tasks_ and waitingSince_
  std::vector<std::function<void()>> tasks_;
  std::optional<Clock::time_point> waitingSince_;  // of the oldest task not taken yet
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

// Moves on to a new loop if the current one is stuck. Runs on the service thread, when a bound
// has passed.
void replaceStuckLoop() {
  {
    std::lock_guard<std::mutex> lock(gLoopMutex);
    if (!gLoop || !gLoop->stuck(Clock::now())) return;
    Loop* stuck = gLoop;
    gLoop = new Loop;
    stuck->abandonTo(gLoop);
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

void onService(std::function<void()> task) { Service::get().post(std::move(task)); }

void expireAt(Clock::time_point when, std::shared_ptr<Outcome> outcome,
              std::function<void()> expire) {
  Service::get().expireAt(when, std::move(outcome), std::move(expire));
}

}  // namespace service_threads
