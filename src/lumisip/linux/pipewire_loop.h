// The PipeWire thread of lumisip's Linux backend: one thread loop ("lumisip-pipewire") with its
// context, made on the first request and run until the process exits. Every PipeWire object of
// the backend lives on it: its callbacks run there with the thread loop's lock held, and a
// JavaScript thread takes that lock (LoopLock) around every use of them. The streams' nodes run
// on the context's data loop, a second thread of PipeWire's own.
#pragma once

#include <pipewire/pipewire.h>

namespace lumisip_linux {

struct PipeWire {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
};

// The thread loop and its context, made on the first call (whichever thread makes it) and never
// destroyed; null when no thread loop could be started. From then on the library stays loaded,
// since the thread runs its code until the process exits. Any thread.
PipeWire* pipewire();

// Holds the thread loop's lock (recursive) for its scope.
class LoopLock {
 public:
  explicit LoopLock(PipeWire& pipewire) : loop_(pipewire.loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// Runs on a JavaScript thread, with the thread loop's lock held once (it is let go while it
// waits): returns once every call that the data loop has queued for the PipeWire thread so far
// has run (see pipewire_loop.cc). At once on the PipeWire thread itself.
void awaitQueuedCalls(PipeWire& pipewire);

}  // namespace lumisip_linux
