// A client's events on their way to JavaScript: the add-on's implementation of the backend's
// ClientEvents (backend.h), one per client, which hands each event to the JavaScript function that
// watches the client, through a thread-safe function of the environment (the main thread's or a
// worker's) that made the watch.
//
// Frame arrivals are coalesced: at most one "frame" is queued per watch until its callback has
// run. "gone" is queued once per watch, also for a watch made after the client turned unusable.
// "closed" is the watch's last event, queued when the add-on lets the client go (disconnect,
// stopAll, the end of the environment that connected it). A watch does not keep its environment's
// event loop alive unless asked to (keepAlive). A client without a watch costs its backend one
// uncontended lock per event.
#pragma once

#include <node_api.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "lumisip/backend.h"

namespace client_watch {

class ClientSignal final : public lumisip_backend::ClientEvents,
                           public std::enable_shared_from_this<ClientSignal> {
 public:
  // Any thread (see ClientEvents).
  void frameArrived() override;
  // Any thread (see ClientEvents).
  void clientUnusable() override;

  // On the JavaScript thread of `env`: `callback` watches the client from now on, in place of the
  // watch before it (whose callback is never called again). False when the host cannot make the
  // thread-safe function; its error is then cleared.
  bool watch(napi_env env, napi_value callback);
  // On any JavaScript thread: the watch, if any, ends; its callback is never called again.
  void unwatch();
  // On any JavaScript thread: the add-on has let the client go. The watch, if any, gets "closed"
  // and ends.
  void close();
  // On the JavaScript thread of `env`: whether the watch keeps that environment's event loop
  // alive. Ignored when there is no watch or another environment made it.
  void keepAlive(napi_env env, bool on);

 private:
  struct Watch;
  // Runs on the JavaScript thread of the watch's environment.
  static void deliver(napi_env env, napi_value callback, void* context, void* data);
  // Runs on the JavaScript thread of the watch's environment, once its last event has run or the
  // environment ends.
  static void finalize(napi_env env, void* data, void* hint);
  // With lock_ held: queues one event for the current watch.
  void queue(int event);
  // With lock_ held: lets the current watch's thread-safe function go.
  void release();

  // Guards what follows and every use of a watch's thread-safe function: it is called or released
  // only with this lock held while it is current_, and its finalizer takes the lock to unset it.
  std::mutex lock_;
  Watch* current_ = nullptr;
  bool unusable_ = false;  // the backend said so; a new watch gets "gone" at once
  bool closed_ = false;    // the add-on let the client go; a new watch gets "closed" at once
};

}  // namespace client_watch
