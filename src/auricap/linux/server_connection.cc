// The one server connection; see server_connection.h.

#include "auricap/linux/server_connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "auricap/linux/service_threads.h"

namespace server_connection {

namespace {

struct Waiter {
  std::function<void(pa_context*)> ready;
  std::function<void(const Error&)> failed;
};

// The state of one loop thread's connection, touched by that thread only: a loop thread that
// takes over from a hung one starts with state of its own, and the old one keeps its state (it is
// never freed), so that nothing the old thread may still run touches the new one's.
struct State {
  pa_context* context = nullptr;  // the current connection, ready or on its way
  bool ready = false;
  std::vector<Waiter> waiters;
  std::vector<Listener*> listeners;
};

// The calling loop thread's state. Runs on the loop thread.
State& state() {
  thread_local State* held = new State;
  return *held;
}

// Runs on the loop thread, on the turn after the connection was given up.
void releaseContext(pa_mainloop_api*, void* userdata) {
  pa_context_unref(static_cast<pa_context*>(userdata));
}

// Gives the connection up: whoever waits for it or relies on it hears why. Runs on the loop
// thread, in the connection's own callbacks or in pa_context_connect.
void lose(pa_context* context, const Error& error) {
  State& s = state();
  if (context != s.context) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_mainloop_api_once(service_threads::loopApi(), releaseContext, context);
  s.context = nullptr;
  s.ready = false;
  std::vector<Waiter> waiters = std::move(s.waiters);
  s.waiters.clear();
  std::vector<Listener*> listeners = std::move(s.listeners);
  s.listeners.clear();
  for (Listener* listener : listeners) listener->connectionLost(error);
  for (Waiter& waiter : waiters) waiter.failed(error);
  // Everything that relied on the connection has heard; libpulse's teardown of it follows.
  service_threads::watchTeardown();
}

// Runs on the loop thread.
void subscribed(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void*) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  // A listener may remove itself, or another, while it hears the event.
  std::vector<Listener*> listeners = state().listeners;
  for (Listener* listener : listeners) {
    const std::vector<Listener*>& now = state().listeners;
    if (std::find(now.begin(), now.end(), listener) != now.end()) {
      listener->sinkInputChanged(context, type, index);
    }
  }
}

// Runs on the loop thread, or inside pa_context_connect when it fails at once.
void changed(pa_context* context, void*) {
  State& s = state();
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      if (pa_operation* op =
              pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
      s.ready = true;
      std::vector<Waiter> waiters = std::move(s.waiters);
      s.waiters.clear();
      for (Waiter& waiter : waiters) {
        if (s.context != context) {
          waiter.failed(libraryError(PA_ERR_CONNECTIONTERMINATED));
        } else {
          waiter.ready(context);
        }
      }
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      lose(context, libraryError(pa_context_errno(context)));
      return;
    default:
      return;
  }
}

}  // namespace

Error libraryError(int code) { return Error{pa_strerror(code)}; }

void whenReady(std::function<void(pa_context*)> ready, std::function<void(const Error&)> failed) {
  State& s = state();
  if (s.context && s.ready) return ready(s.context);
  s.waiters.push_back({std::move(ready), std::move(failed)});
  if (s.context) return;
  pa_context* context = pa_context_new(service_threads::loopApi(), nullptr);
  if (!context) {
    std::vector<Waiter> waiters = std::move(s.waiters);
    s.waiters.clear();
    for (Waiter& waiter : waiters) waiter.failed(libraryError(PA_ERR_INTERNAL));
    return;
  }
  s.context = context;
  pa_context_set_state_callback(context, changed, nullptr);
  pa_context_set_subscribe_callback(context, subscribed, nullptr);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    lose(context, libraryError(pa_context_errno(context)));
  }
}

void addListener(Listener* listener) { state().listeners.push_back(listener); }

void removeListener(Listener* listener) {
  std::vector<Listener*>& listeners = state().listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

}  // namespace server_connection
