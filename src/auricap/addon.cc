// auricap: captures the audio that one application plays and streams it to JavaScript as mono
// 32-bit float chunks at 48 kHz; lists the applications it can capture; answers the capture
// permission queries.
//
// Every decision that JavaScript sees lives here: the argument checks, which start is current,
// every message and every value. The platform's part is behind backend.h, whose callbacks run on
// the backend's threads. Results cross from those threads to JavaScript through callback
// channels: the sender puts its result into one heap object, queues it and gives up ownership;
// the item's JavaScript side builds the values, frees the object and calls the function with
// `this` undefined.

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/backend.h"
#include "auricap/delivery_queue.h"
#include "common/function_table.h"
#include "common/system_log.h"

namespace backend = auricap_backend;

namespace {

constexpr char kStartSignature[] = "start(bundleId: string, pcmCallback: Function, done: Function)";
constexpr char kStartOptionsSignature[] =
    "start(bundleId: string, pcmCallback: Function, done: Function, options?: { pid?: number, "
    "onStop?: Function, onDrop?: Function })";
constexpr char kNotFoundPrefix[] = "Application not found: ";
constexpr char kNoDisplay[] = "No display available for ScreenCaptureKit filter";
constexpr char kAddOutputFailed[] = "addStreamOutput failed";
constexpr char kUnknownError[] = "Unknown capture error";
constexpr char kStartCancelled[] = "Capture start was cancelled";
constexpr char kListAppsSignature[] = "listApps(callback)";
constexpr char kStreamStoppedLog[] = "auricap stream stopped: ";
constexpr char kNoError[] = "(no error)";
constexpr char kAudioDroppedLog[] = "auricap stream audio dropped: ";
constexpr char kChunksDroppedLog[] =
    "auricap chunks dropped: more than 2 s of audio waited for JavaScript; the oldest go";
// What onStop gets for a stream that stopped by itself where the platform gave no reason.
constexpr char kStoppedWithoutReason[] = "The capture stopped by itself";

// ---- Callback channels ----------------------------------------------------------------------

// The context of a PCM channel: the chunks of its start on their way to JavaScript, and the
// start's optional callbacks. The queue is guarded by gCaptureLock; the references are made and
// dropped on the channel's JavaScript thread (the channel's finaliser frees the context).
struct Delivery {
  delivery_queue::Queue queue;
  Napi::FunctionReference onStop;
  Napi::FunctionReference onDrop;
};

// What a one-message channel carries: an error string (empty for success) or, for a listing that
// succeeded, the applications.
struct Reply {
  std::string error;
  std::optional<std::vector<backend::App>> apps;
};

std::optional<delivery_queue::Taken> takeDelivered(Delivery* delivery);

// Runs on the JavaScript thread, once per wake-up queued on the channel; with no environment
// while the channel is torn down (the finaliser frees what waits). Each wake-up takes one item:
// a chunk goes to pcmCallback, after onDrop hears of the chunks dropped before it; the end goes
// to onStop.
void deliverPcm(Napi::Env env, Napi::Function pcmCallback, Delivery* delivery, std::nullptr_t*) {
  if (env == nullptr) return;
  std::optional<delivery_queue::Taken> taken = takeDelivered(delivery);
  if (!taken) return;  // its item was dropped
  if (taken->droppedTotal && !delivery->onDrop.IsEmpty()) {
    delivery->onDrop.Call(env.Undefined(), {Napi::Number::New(env, double(*taken->droppedTotal))});
    if (env.IsExceptionPending()) return;
  }
  delivery_queue::Item& item = taken->item;
  if (item.kind == delivery_queue::Item::Kind::kEnd) {
    if (delivery->onStop.IsEmpty()) return;
    Napi::Value reason = item.reason ? Napi::String::New(env, *item.reason) : env.Null();
    if (!env.IsExceptionPending()) delivery->onStop.Call(env.Undefined(), {reason});
    return;
  }
  Napi::Buffer<uint8_t> bytes =
      Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(item.samples.data()),
                                  item.samples.size() * sizeof(float));
  std::vector<float>().swap(item.samples);
  if (bytes.IsEmpty()) return;  // the host's error is pending
  pcmCallback.Call({bytes});
}

// Runs on the JavaScript thread, or while the environment is torn down.
void freeDelivery(Napi::Env, void*, Delivery* delivery) { delete delivery; }

Napi::Array makeAppArray(Napi::Env env, const std::vector<backend::App>& apps) {
  Napi::Array array = Napi::Array::New(env, apps.size());
  for (uint32_t i = 0; i < apps.size() && !env.IsExceptionPending(); ++i) {
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("name", Napi::String::New(env, apps[i].name));
    entry.Set("bundleId", Napi::String::New(env, apps[i].bundleId));
    entry.Set("pid", Napi::Number::New(env, apps[i].pid));
    entry.Set("category", Napi::String::New(env, apps[i].category));
    array.Set(i, entry);
  }
  return array;
}

// Runs on the JavaScript thread; with no environment while the channel is torn down.
void deliverReply(Napi::Env env, Napi::Function callback, std::nullptr_t*, Reply* reply) {
  std::unique_ptr<Reply> owned(reply);
  if (env == nullptr) return;
  if (owned->apps) {
    Napi::Array apps = makeAppArray(env, *owned->apps);
    owned.reset();
    if (!env.IsExceptionPending()) callback.Call({env.Null(), apps});
    return;
  }
  Napi::Value argument = owned->error.empty() ? env.Null() : Napi::String::New(env, owned->error);
  owned.reset();
  if (!env.IsExceptionPending()) callback.Call({argument});
}

using PcmChannel = Napi::TypedThreadSafeFunction<Delivery, std::nullptr_t, deliverPcm>;
using ReplyChannel = Napi::TypedThreadSafeFunction<std::nullptr_t, Reply, deliverReply>;

// ---- Capture state --------------------------------------------------------------------------

// The backend's threads (chunks, stops, completions) touch the capture state and may still run
// while the process exits and destroys its static objects. So the state lives in storage that is
// never destroyed: gRunning, gPcmTsfnValid and gStartEpoch have no destructor, and the other
// objects are made once on the heap and never freed.

// Audio is being passed to pcmCallback. Read without the lock; set only under it.
std::atomic<bool> gRunning{false};

// gCaptureLock guards gPcmTsfn, gPcmTsfnValid, gDelivery, gOwner, gCapture, gStartEpoch, the
// queue of every PCM channel's Delivery and the one-message channels (below). Rules: a chunk tests
// gPcmTsfnValid and queues on gPcmTsfn within one hold of the lock, and start, stop and the cleanup
// of the channel's environment clear the flag and release the channel within one hold of it, so no
// item is ever queued on a released channel, and no channel is touched once the cleanup of its
// environment (after which Node frees it) has let go of the lock; the same holds for each
// one-message channel and its `open`. The backend is called only outside the lock, so its
// callbacks, which take the lock, never wait on a thread that holds it while it waits for the
// backend.
std::mutex& gCaptureLock = *new std::mutex;
PcmChannel& gPcmTsfn = *new PcmChannel;
bool gPcmTsfnValid = false;
// The context of the open PCM channel; null while it is closed.
Delivery* gDelivery = nullptr;
// The environment that made the open PCM channel: the JavaScript thread (main or worker) whose
// start owns the capture. Null while the channel is closed.
napi_env gOwner = nullptr;
// The capture of the current start, until the next start or stop lets go of it.
std::shared_ptr<backend::Capture>& gCapture = *new std::shared_ptr<backend::Capture>;
// Advanced by every start and stop. Each callback of a capture carries the epoch of its start;
// once the epoch has moved on, the capture is stale and its callbacks touch no capture state.
uint64_t gStartEpoch = 0;

// Queues a wake-up on the open PCM channel where the queue asks for one. Caller holds
// gCaptureLock.
void wake(bool needed) {
  if (needed && gPcmTsfn.NonBlockingCall() != napi_ok) gDelivery->queue.wakeFailed();
}

// Closes the PCM channel if it is open: its delivery ends after the chunks already handed over,
// with no reason (a stream that stopped by itself has ended it already). Caller holds
// gCaptureLock.
void closePcmChannel() {
  if (!gPcmTsfnValid) return;
  wake(gDelivery->queue.pushEnd(std::nullopt));
  gPcmTsfnValid = false;
  gDelivery = nullptr;
  gOwner = nullptr;
  gPcmTsfn.Release();
}

// Runs on the JavaScript thread: the item of one wake-up.
std::optional<delivery_queue::Taken> takeDelivered(Delivery* delivery) {
  std::lock_guard<std::mutex> lock(gCaptureLock);
  return delivery->queue.take();
}

// Moves the epoch on, so that the current capture's callbacks are stale from now on, closes the
// PCM channel and hands back the capture to stop. Caller holds gCaptureLock.
std::shared_ptr<backend::Capture> supersede() {
  ++gStartEpoch;
  gRunning = false;
  closePcmChannel();
  return std::move(gCapture);
}

// Asks a capture that was let go of to stop, without waiting. Any thread, outside gCaptureLock.
void stopCapture(const std::shared_ptr<backend::Capture>& capture) {
  if (capture) capture->stop();
}

// ---- One-message channels -------------------------------------------------------------------

// A one-message channel (the done of a start, the callback of a listing) as its completions hold
// it, with the environment it was made in. `open`, guarded by gCaptureLock, is true until the
// channel is released: once its message is queued, or by the cleanup of its environment, which
// may come first (a worker that ends); the message is then dropped.
struct OneShot {
  ReplyChannel channel;
  napi_env env;
  bool open;
};

// The one-message channels that may still be open, for the cleanup of their environment. Guarded
// by gCaptureLock; entries that have been let go are pruned as new ones come.
std::vector<std::weak_ptr<OneShot>>& gOneShots = *new std::vector<std::weak_ptr<OneShot>>;

// Runs on the JavaScript thread.
std::shared_ptr<OneShot> openOneShot(napi_env env, ReplyChannel channel) {
  auto shot = std::make_shared<OneShot>(OneShot{channel, env, true});
  std::lock_guard<std::mutex> lock(gCaptureLock);
  gOneShots.erase(std::remove_if(gOneShots.begin(), gOneShots.end(),
                                 [](const std::weak_ptr<OneShot>& entry) {
                                   std::shared_ptr<OneShot> held = entry.lock();
                                   return !held || !held->open;
                                 }),
                  gOneShots.end());
  gOneShots.push_back(shot);
  return shot;
}

// Queues the one item of a one-message channel, then closes the channel; drops the item when the
// channel was closed already, by the cleanup of its environment. Any thread.
void sendReply(const std::shared_ptr<OneShot>& shot, Reply* reply) {
  std::lock_guard<std::mutex> lock(gCaptureLock);
  if (!shot->open) {
    delete reply;
    return;
  }
  shot->open = false;
  if (shot->channel.BlockingCall(reply) != napi_ok) delete reply;
  shot->channel.Release();
}

// Hands one error string to the channel's function, then closes the channel. Any thread.
void sendDone(const std::shared_ptr<OneShot>& shot, std::string message) {
  sendReply(shot, new Reply{std::move(message), std::nullopt});
}

// The text that reaches JavaScript for a failed start or listing: never empty, so never read as
// success. A start that named a process id is not found as "<bundleId> (pid <pid>)". Any thread.
std::string describe(const backend::Failure& failure, const std::string& bundleId,
                     std::optional<int32_t> pid = std::nullopt) {
  switch (failure.kind) {
    case backend::Failure::Kind::kNotFound:
      if (pid) return kNotFoundPrefix + bundleId + " (pid " + std::to_string(*pid) + ")";
      return kNotFoundPrefix + bundleId;
    case backend::Failure::Kind::kNoDisplay:
      return kNoDisplay;
    case backend::Failure::Kind::kAddOutputFailed:
      return kAddOutputFailed;
    case backend::Failure::Kind::kCancelled:
      return kStartCancelled;
    case backend::Failure::Kind::kPlatform:
      break;
  }
  return failure.text.empty() ? kUnknownError : failure.text;
}

// ---- The callbacks of a capture ---------------------------------------------------------------

// Runs on a backend thread: the start's outcome reaches `done`, as the cancellation once the
// epoch has moved on, whatever the backend answered.
void onStarted(uint64_t epoch, const std::shared_ptr<OneShot>& done, const std::string& bundleId,
               std::optional<int32_t> pid, const backend::Failure* failure) {
  bool current;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    current = epoch == gStartEpoch;
    if (current && !failure) gRunning = true;
  }
  if (!current) return sendDone(done, kStartCancelled);
  sendDone(done, failure ? describe(*failure, bundleId, pid) : std::string());
}

// Runs on a backend thread: a chunk of the current running capture joins the chunks on their way
// to pcmCallback, where the oldest give way beyond the bound; the first drop of a capture is
// logged.
void onChunk(uint64_t epoch, const float* samples, size_t count) {
  std::vector<float> chunk(samples, samples + count);
  bool firstDrop = false;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (epoch != gStartEpoch || !gRunning.load() || !gPcmTsfnValid) return;
    bool none = gDelivery->queue.dropped() == 0;
    wake(gDelivery->queue.pushChunk(std::move(chunk)));
    firstDrop = none && gDelivery->queue.dropped() != 0;
  }
  if (firstDrop) system_log::log(kChunksDroppedLog);
}

// Runs on a backend thread. The stop of the current capture while it runs ends its delivery with
// the reason, after the chunks handed over before it; a stop before the capture ran only clears
// gRunning, as ever (a start that then succeeds runs, and its delivery goes on). The stop of a
// capture that is no longer current (a later start or stop has let go of it) is logged and
// changes nothing.
void onStopped(uint64_t epoch, const std::optional<std::string>& reason) {
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (epoch == gStartEpoch) {
      bool wasRunning = gRunning.exchange(false);
      if (wasRunning && gPcmTsfnValid) {
        bool given = reason && !reason->empty();
        wake(gDelivery->queue.pushEnd(given ? *reason : std::string(kStoppedWithoutReason)));
      }
    }
  }
  system_log::log(kStreamStoppedLog + (reason ? *reason : std::string(kNoError)));
}

// Runs on a backend thread.
void onAudioDropped(uint64_t epoch, const std::string& reason) {
  bool current;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    current = epoch == gStartEpoch;
  }
  if (current) system_log::log(kAudioDroppedLog + reason);
}

// ---- Exports --------------------------------------------------------------------------------

// Runs on the JavaScript thread.
Napi::Value HasPermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), backend::hasPermission());
}

// Runs on the JavaScript thread, for as long as the platform's prompt takes.
Napi::Value RequestPermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), backend::requestPermission());
}

// Runs on the JavaScript thread.
Napi::Value IsRunning(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), gRunning.load());
}

// Runs on the JavaScript thread.
Napi::Value ListApps(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsFunction()) {
    Napi::TypeError::New(env, kListAppsSignature).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  ReplyChannel made = ReplyChannel::New(env, info[0].As<Napi::Function>(), "sck:listApps", 0, 1);
  if (!made) return env.Undefined();
  std::shared_ptr<OneShot> channel = openOneShot(env, made);
  // Runs on a backend thread.
  backend::listApps(
      [channel](const std::vector<backend::App>* apps, const backend::Failure* failure) {
        if (failure) return sendDone(channel, describe(*failure, std::string()));
        sendReply(channel, new Reply{std::string(), *apps});
      });
  return env.Undefined();
}

// What a start's fourth argument may carry.
struct StartOptions {
  std::optional<int32_t> pid;
  Napi::Function onStop;
  Napi::Function onDrop;
};

// Whether `value` is a process id: an integer from 1 up to the largest 32-bit one.
bool isProcessID(Napi::Value value) {
  if (!value.IsNumber()) return false;
  double number = value.As<Napi::Number>().DoubleValue();
  return number >= 1 && number <= 2147483647.0 && number == static_cast<double>(int64_t(number));
}

// Reads a start's options: an object that is not a function; anything else is no options, as
// extra arguments always were. False when the call must end: a TypeError thrown for a bad
// option, or the exception of a getter pending. Runs on the JavaScript thread.
bool readStartOptions(Napi::Env env, Napi::Value value, StartOptions* options) {
  if (!value.IsObject() || value.IsFunction()) return true;
  Napi::Object object = value.As<Napi::Object>();
  Napi::Value pid = object.Get("pid");
  if (env.IsExceptionPending()) return false;
  Napi::Value onStop = object.Get("onStop");
  if (env.IsExceptionPending()) return false;
  Napi::Value onDrop = object.Get("onDrop");
  if (env.IsExceptionPending()) return false;
  bool valid = (pid.IsUndefined() || isProcessID(pid)) &&
               (onStop.IsUndefined() || onStop.IsFunction()) &&
               (onDrop.IsUndefined() || onDrop.IsFunction());
  if (!valid) {
    Napi::TypeError::New(env, kStartOptionsSignature).ThrowAsJavaScriptException();
    return false;
  }
  if (!pid.IsUndefined()) options->pid = static_cast<int32_t>(pid.As<Napi::Number>().Int64Value());
  if (onStop.IsFunction()) options->onStop = onStop.As<Napi::Function>();
  if (onDrop.IsFunction()) options->onDrop = onDrop.As<Napi::Function>();
  return true;
}

// Runs on the JavaScript thread.
Napi::Value Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsString() || !info[1].IsFunction() || !info[2].IsFunction()) {
    Napi::TypeError::New(env, kStartSignature).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  StartOptions options;
  if (!readStartOptions(env, info[3], &options)) return env.Undefined();
  std::string bundleId = info[0].As<Napi::String>().Utf8Value();
  std::optional<int32_t> pid = options.pid;

  // Both channels are made before anything changes, so a channel the host cannot make leaves the
  // running capture as it was.
  auto* delivery = new Delivery;
  if (!options.onStop.IsEmpty()) delivery->onStop = Napi::Persistent(options.onStop);
  if (!options.onDrop.IsEmpty()) delivery->onDrop = Napi::Persistent(options.onDrop);
  PcmChannel pcm = PcmChannel::New(env, info[1].As<Napi::Function>(), "sck:pcm", 0, 1, delivery,
                                   freeDelivery, static_cast<void*>(nullptr));
  if (!pcm) {
    delete delivery;
    return env.Undefined();
  }
  ReplyChannel doneChannel = ReplyChannel::New(env, info[2].As<Napi::Function>(), "sck:done", 0, 1);
  if (!doneChannel) {
    pcm.Release();
    return env.Undefined();
  }
  std::shared_ptr<OneShot> done = openOneShot(env, doneChannel);

  uint64_t epoch;
  std::shared_ptr<backend::Capture> previous;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    previous = supersede();
    epoch = gStartEpoch;
    gPcmTsfn = pcm;
    gPcmTsfnValid = true;
    gDelivery = delivery;
    gOwner = env;
  }
  stopCapture(previous);

  backend::CaptureEvents events;
  events.started = [epoch, done, bundleId, pid](const backend::Failure* failure) {
    onStarted(epoch, done, bundleId, pid, failure);
  };
  events.chunk = [epoch](const float* samples, size_t count) { onChunk(epoch, samples, count); };
  events.stopped = [epoch](const std::optional<std::string>& reason) { onStopped(epoch, reason); };
  events.audioDropped = [epoch](const std::string& reason) { onAudioDropped(epoch, reason); };
  std::shared_ptr<backend::Capture> capture =
      backend::startCapture(bundleId, pid, std::move(events));
  bool current;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    current = epoch == gStartEpoch;
    if (current) gCapture = capture;
  }
  // Superseded meanwhile by a start, stop or cleanup on another JavaScript thread (a worker's),
  // which could not see this capture to stop it.
  if (!current) stopCapture(capture);
  return env.Undefined();
}

// Runs on the JavaScript thread.
Napi::Value Stop(const Napi::CallbackInfo& info) {
  std::shared_ptr<backend::Capture> previous;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    previous = supersede();
  }
  stopCapture(previous);
  return info.Env().Undefined();
}

// ---- Environments that go away ----------------------------------------------------------------

// The environments whose cleanup hook is registered, one hook each. Guarded by gCaptureLock.
std::vector<napi_env>& gEnvironments = *new std::vector<napi_env>;

// Runs on the JavaScript thread of an environment that goes away (a worker that terminates or
// exits, the main thread at exit), before Node frees the environment's channels: a capture that
// it started is stopped as stop() would, and each of its one-message channels still open is
// released, its message to be dropped.
void onEnvironmentGone(void* data) {
  auto env = static_cast<napi_env>(data);
  std::shared_ptr<backend::Capture> previous;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    gEnvironments.erase(std::remove(gEnvironments.begin(), gEnvironments.end(), env),
                        gEnvironments.end());
    if (gOwner == env) previous = supersede();
    for (const std::weak_ptr<OneShot>& entry : gOneShots) {
      std::shared_ptr<OneShot> shot = entry.lock();
      if (!shot || !shot->open || shot->env != env) continue;
      shot->open = false;
      shot->channel.Release();
    }
  }
  stopCapture(previous);
}

// Runs on the JavaScript thread of each environment that loads the add-on.
void watchEnvironment(napi_env env) {
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (std::find(gEnvironments.begin(), gEnvironments.end(), env) != gEnvironments.end()) return;
    gEnvironments.push_back(env);
  }
  napi_add_env_cleanup_hook(env, onEnvironmentGone, env);
}

Napi::Object ModuleInit(Napi::Env env, Napi::Object exports) {
  watchEnvironment(env);
  setFunctions(env, exports,
               {
                   {"hasPermission", HasPermission},
                   {"requestPermission", RequestPermission},
                   {"listApps", ListApps},
                   {"start", Start},
                   {"stop", Stop},
                   {"isRunning", IsRunning},
               });
  backend::extendExports(env, exports);
  return exports;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, ModuleInit);
}

}  // extern "C"
