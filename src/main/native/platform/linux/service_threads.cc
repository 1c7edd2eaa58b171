// The loop thread and the service thread; see service_threads.h.

#include "service_threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace service_threads {

namespace {

// Names the calling thread, as top and debuggers show it. Runs on the thread it names.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A libpulse main loop on a thread of its own. Tasks reach it through an eventfd that the loop
// watches: the loop clears the eventfd before it takes the tasks, so none is left waiting.
class Loop {
 public:
  static Loop& get() {
    static Loop* loop = new Loop;
    return *loop;
  }

  // Any thread.
  void post(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = tasks_.empty();
      tasks_.push_back(std::move(task));
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t written = write(wakeFd_, &one, sizeof one);
      (void)written;  // the counter cannot overflow with one write per empty queue
    }
  }

  pa_mainloop_api* api() const { return api_; }

 private:
  Loop() {
    mainloop_ = pa_mainloop_new();
    api_ = pa_mainloop_get_api(mainloop_);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, woken, this);
    std::thread([this] { run(); }).detach();
  }

  // Runs on the loop thread.
  void run() {
    nameThisThread("auricap-pulse");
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
    }
    for (auto& task : tasks) task();
  }

  pa_mainloop* mainloop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  int wakeFd_ = -1;
  std::mutex mutex_;  // guards tasks_
  std::vector<std::function<void()>> tasks_;
};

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

  Service() {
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

void onLoop(std::function<void()> task) { Loop::get().post(std::move(task)); }

pa_mainloop_api* loopApi() { return Loop::get().api(); }

void onService(std::function<void()> task) { Service::get().post(std::move(task)); }

void expireAt(Clock::time_point when, std::shared_ptr<Outcome> outcome,
              std::function<void()> expire) {
  Service::get().expireAt(when, std::move(outcome), std::move(expire));
}

}  // namespace service_threads
