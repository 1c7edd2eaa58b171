// A client's events on their way to JavaScript (see client_watch.h).

#include "lumisip/client_watch.h"

#include <cstdint>

namespace client_watch {

namespace {

enum Event : int { kFrame, kGone, kClosed };

const char* eventName(int event) {
  switch (event) {
    case kFrame:
      return "frame";
    case kGone:
      return "gone";
    default:
      return "closed";
  }
}

// Clears the host's pending error, if any, after a failed Node-API call.
void clearPending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

struct ClientSignal::Watch {
  std::shared_ptr<ClientSignal> signal;  // keeps the signal until the watch is finalized
  napi_env env = nullptr;
  napi_threadsafe_function function = nullptr;
  // Set when a "frame" is queued, cleared just before its callback runs, so that a frame arriving
  // meanwhile queues another.
  std::atomic<bool> framePending{false};
  // Set when the watch ends by unwatch or by another watch: queued events are then dropped.
  std::atomic<bool> muted{false};
  bool goneQueued = false;  // guarded by the signal's lock
};

void ClientSignal::queue(int event) {
  napi_call_threadsafe_function(current_->function, reinterpret_cast<void*>(intptr_t{event}),
                                napi_tsfn_nonblocking);
}

void ClientSignal::release() {
  napi_release_threadsafe_function(current_->function, napi_tsfn_release);
  current_ = nullptr;
}

void ClientSignal::frameArrived() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!current_ || current_->framePending.exchange(true)) return;
  queue(kFrame);
}

void ClientSignal::clientUnusable() {
  std::lock_guard<std::mutex> hold(lock_);
  unusable_ = true;
  if (!current_ || current_->goneQueued) return;
  current_->goneQueued = true;
  queue(kGone);
}

bool ClientSignal::watch(napi_env env, napi_value callback) {
  auto* made = new Watch;
  made->signal = shared_from_this();
  made->env = env;
  napi_value name;
  if (napi_create_string_utf8(env, "lumisip:watch", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, made, finalize, made,
                                      deliver, &made->function) != napi_ok) {
    clearPending(env);
    delete made;
    return false;
  }
  napi_unref_threadsafe_function(env, made->function);
  std::lock_guard<std::mutex> hold(lock_);
  if (current_) {
    current_->muted = true;
    release();
  }
  current_ = made;
  if (unusable_) {
    made->goneQueued = true;
    queue(kGone);
  }
  // A client let go between the caller's lookup and now: the watch ends at once.
  if (closed_) {
    queue(kClosed);
    release();
  }
  return true;
}

void ClientSignal::unwatch() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!current_) return;
  current_->muted = true;
  release();
}

void ClientSignal::close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  if (!current_) return;
  queue(kClosed);
  release();
}

void ClientSignal::keepAlive(napi_env env, bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!current_ || current_->env != env) return;
  if (on) {
    napi_ref_threadsafe_function(env, current_->function);
  } else {
    napi_unref_threadsafe_function(env, current_->function);
  }
}

void ClientSignal::deliver(napi_env env, napi_value callback, void* context, void* data) {
  // No environment: it is going away, and the queue is being emptied.
  if (!env || !callback) return;
  Watch& watch = *static_cast<Watch*>(context);
  if (watch.muted) return;
  int event = static_cast<int>(reinterpret_cast<intptr_t>(data));
  if (event == kFrame) watch.framePending = false;
  napi_value argument, receiver;
  if (napi_create_string_utf8(env, eventName(event), NAPI_AUTO_LENGTH, &argument) != napi_ok ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  // An exception that the callback throws is left pending: it reaches the host as any exception
  // thrown by a thread-safe function's callback does.
  napi_call_function(env, receiver, callback, 1, &argument, nullptr);
}

void ClientSignal::finalize(napi_env, void* data, void*) {
  auto* watch = static_cast<Watch*>(data);
  {
    std::lock_guard<std::mutex> hold(watch->signal->lock_);
    if (watch->signal->current_ == watch) watch->signal->current_ = nullptr;
  }
  delete watch;
}

}  // namespace client_watch
