// The PipeWire thread of lumisip's Linux backend (see pipewire_loop.h).

#include "lumisip/linux/pipewire_loop.h"

#include <memory>

#include "common/keep_loaded.h"

namespace lumisip_linux {
namespace {

// The thread loop runs this library's callbacks until the process exits, so the library stays
// loaded from here on.
PipeWire* makePipeWire() {
  keep_loaded::keepLoaded();
  pw_init(nullptr, nullptr);
  auto made = std::make_unique<PipeWire>();
  made->loop = pw_thread_loop_new("lumisip-pipewire", nullptr);
  if (!made->loop) return nullptr;
  made->context = pw_context_new(pw_thread_loop_get_loop(made->loop), nullptr, 0);
  if (!made->context || pw_thread_loop_start(made->loop) < 0) return nullptr;
  return made.release();
}

// ---- Calls that the data loop has handed to the PipeWire thread --------------------------------

// A stream's node runs on the context's data loop, a thread of its own. A stream made without
// PW_STREAM_FLAG_RT_PROCESS learns of a new buffer there and hands its process call to the PipeWire
// thread: it queues the call on that thread's loop, with the stream as its data, and does not wait
// (pw_loop_invoke). pw_stream_disconnect stops the node, so that no further call is queued, but a
// call queued already stays queued: one queued while a JavaScript thread holds the thread loop's
// lock runs as soon as the lock is let go, and if the stream has been destroyed by then it walks
// the freed stream's listeners (libpipewire 0.3.65 crashes there, on the PipeWire thread). So a
// stream is destroyed only once those calls have run. The data loop is the only thread that queues
// them, and a loop runs its queue in order: a call that the data loop queues after them runs after
// them.
struct QueuedCallsFence {
  bool passed = false;  // guarded by the thread loop's lock
};

// Runs on the PipeWire thread, with the thread loop's lock held, after every call that the data
// loop had queued there before it.
int onFencePassed(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  static_cast<QueuedCallsFence*>(data)->passed = true;
  pw_thread_loop_signal(pipewire()->loop, false);
  return 0;
}

// Runs on the data loop's thread: queues the fence on the PipeWire thread, behind the calls that
// this thread has queued there. It passes the fence on without reading it: the fence lives on the
// waiting thread's stack, and only the thread loop's lock orders what touches it.
int onFenceRelay(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  pw_loop_invoke(pw_thread_loop_get_loop(pipewire()->loop), onFencePassed, 0, nullptr, 0, false,
                 data);
  return 0;
}

}  // namespace

PipeWire* pipewire() {
  static PipeWire* const made = makePipeWire();
  return made;
}

void awaitQueuedCalls(PipeWire& pipewire) {
  if (pw_thread_loop_in_thread(pipewire.loop)) return;
  QueuedCallsFence fence;
  pw_loop* dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(pipewire.context));
  if (pw_loop_invoke(dataLoop, onFenceRelay, 0, nullptr, 0, false, &fence) < 0) return;
  while (!fence.passed) pw_thread_loop_wait(pipewire.loop);
}

}  // namespace lumisip_linux
