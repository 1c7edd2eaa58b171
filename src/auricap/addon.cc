// auricap: captures the audio that one application plays and streams it to JavaScript as mono
// 32-bit float chunks at 48 kHz; answers the screen-capture permission queries.
//
// Every decision about what JavaScript sees lives here, over the capture service
// (capture_service.h), whose operations mirror the ScreenCaptureKit calls. Results cross from
// service threads to JavaScript through callback channels: the sender puts its result into one
// heap object, queues it and gives up ownership; the item's JavaScript side builds the values,
// frees the object and calls the function with `this` undefined.

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/macos/audio_format.h"
#include "auricap/macos/capture_service.h"
#include "common/function_table.h"
#include "common/system_log.h"

namespace cs = capture_service;

namespace {

constexpr char kStartSignature[] = "start(bundleId: string, pcmCallback: Function, done: Function)";
constexpr char kNotFoundPrefix[] = "Application not found: ";
constexpr char kNoDisplay[] = "No display available for ScreenCaptureKit filter";
constexpr char kAddOutputFailed[] = "addStreamOutput failed";
constexpr char kUnknownError[] = "Unknown capture error";
constexpr char kStartCancelled[] = "Capture start was cancelled";
constexpr char kListAppsSignature[] = "listApps(callback)";
constexpr char kCategoryKey[] = "LSApplicationCategoryType";
constexpr char kStreamStoppedLog[] = "auricap stream stopped: ";
constexpr char kNoError[] = "(no error)";
constexpr char kFormatRejectedLog[] = "auricap stream audio dropped: ";
constexpr char kUnsupportedFormat[] = "unsupported format ";
constexpr char kNoAudioFormat[] = "no audio format description";

constexpr cs::StreamSettings kStreamSettings = {
    /*capturesAudio=*/true,
    /*excludesCurrentProcessAudio=*/true,
    /*sampleRate=*/48000,
    /*channelCount=*/1,
    /*width=*/2,
    /*height=*/2,
    /*minimumFrameIntervalValue=*/1,
    /*minimumFrameIntervalTimescale=*/1,
};
constexpr int64_t kAudioOutputType = 1;
// A serial queue of the stream's own, of the user-interactive quality-of-service class: buffers are
// handled one at a time, in the order the stream produced them, so chunks keep that order.
constexpr cs::QueueSpec kSampleHandlerQueue = {cs::QueueKind::kSerial, 0x21, "auricap.audio"};
constexpr uint32_t kAssure16ByteAlignment = 1;

// ---- Callback channels ----------------------------------------------------------------------

// One sample buffer's audio, as native floats.
struct PcmChunk {
  std::vector<float> samples;
};

// One capturable application.
struct AppEntry {
  std::string name;
  std::string bundleId;
  int32_t pid;
  std::string category;
};

// What a one-message channel carries: an error string (empty for success) or, for a listing that
// succeeded, the applications.
struct Reply {
  std::string error;
  std::optional<std::vector<AppEntry>> apps;
};

// Runs on the JavaScript thread; with no environment while the channel is torn down.
void deliverPcm(Napi::Env env, Napi::Function pcmCallback, std::nullptr_t*, PcmChunk* chunk) {
  std::unique_ptr<PcmChunk> owned(chunk);
  if (env == nullptr) return;
  Napi::Buffer<uint8_t> bytes =
      Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(owned->samples.data()),
                                  owned->samples.size() * sizeof(float));
  owned.reset();
  if (bytes.IsEmpty()) return;  // the host's error is pending
  pcmCallback.Call({bytes});
}

Napi::Array makeAppArray(Napi::Env env, const std::vector<AppEntry>& apps) {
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

using PcmChannel = Napi::TypedThreadSafeFunction<std::nullptr_t, PcmChunk, deliverPcm>;
using ReplyChannel = Napi::TypedThreadSafeFunction<std::nullptr_t, Reply, deliverReply>;

// ---- Capture state --------------------------------------------------------------------------

// The platform's threads (sample handlers, stop callbacks, completions) touch the capture state and
// may still run while the process exits and destroys its static objects. So the state lives in
// storage that is never destroyed: gRunning, gPcmTsfnValid, gStartEpoch and gFormat have no
// destructor, and the other objects are made once on the heap and never freed.

// Audio is being passed to pcmCallback. Read without the lock; set only under it.
std::atomic<bool> gRunning{false};

// Whether the current stream's audio is in the chunks' format: read from its first buffer.
enum class FormatCheck { kPending, kAccepted, kRejected };

// gCaptureLock guards gPcmTsfn, gPcmTsfnValid, gOwner, gStream, gDelegate, gStartEpoch, gFormat and
// the one-message channels (below). Rules: the sample handler tests gPcmTsfnValid and queues on
// gPcmTsfn within one hold of the lock, and start, stop and the cleanup of the channel's
// environment clear the flag and release the channel within one hold of it, so no item is ever
// queued on a released channel, and no channel is touched once the cleanup of its environment
// (after which Node frees it) has let go of the lock; the same holds for each one-message channel
// and its `open`. Platform calls other than the sample handler's own, and the release of platform
// objects, happen outside the lock.
std::mutex& gCaptureLock = *new std::mutex;
PcmChannel& gPcmTsfn = *new PcmChannel;
bool gPcmTsfnValid = false;
// The environment that made the open PCM channel: the JavaScript thread (main or worker) whose
// start owns the capture. Null while the channel is closed.
napi_env gOwner = nullptr;
// The current stream and its delegate: the delegate names the stream in the platform's events,
// and only the current stream's events change anything.
std::shared_ptr<cs::Stream>& gStream = *new std::shared_ptr<cs::Stream>;
std::shared_ptr<cs::AudioDelegate>& gDelegate = *new std::shared_ptr<cs::AudioDelegate>;
// Advanced by every start and stop. A completion carries the epoch of its start; once the epoch
// has moved on, the completion is stale and touches no capture state.
uint64_t gStartEpoch = 0;
FormatCheck gFormat = FormatCheck::kPending;  // of the current stream

bool isCurrent(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(gCaptureLock);
  return epoch == gStartEpoch;
}

// Closes the PCM channel if it is open. Caller holds gCaptureLock.
void closePcmChannel() {
  if (!gPcmTsfnValid) return;
  gPcmTsfnValid = false;
  gOwner = nullptr;
  gPcmTsfn.Release();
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

// The text that reaches JavaScript for a platform error: never empty, so never read as success.
std::string describe(const cs::Error& error) {
  return error.localizedDescription.empty() ? kUnknownError : error.localizedDescription;
}

// Asks the stream to stop, without waiting. Nobody waits for the answer, but the completion holds
// the stream and its delegate until it comes, so that neither is released while the platform is
// still stopping the stream. Any thread.
void requestStop(const std::shared_ptr<cs::Stream>& stream,
                 const std::shared_ptr<cs::AudioDelegate>& delegate) {
  cs::stopCapture(stream, [stream, delegate](const cs::Error*) {});
}

// Asks the current stream to stop and drops it with its delegate, without waiting. Clears gRunning
// when there was a stream. Runs on the JavaScript thread.
void teardownStream() {
  std::shared_ptr<cs::AudioDelegate> delegate;
  std::shared_ptr<cs::Stream> stream;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (!gStream) return;
    gRunning = false;
    stream = std::move(gStream);
    delegate = std::move(gDelegate);
  }
  requestStop(stream, delegate);
}

// ---- Start of a capture ---------------------------------------------------------------------

// Runs on a thread of the capture service.
void onCaptureStarted(uint64_t epoch, const std::shared_ptr<OneShot>& done,
                      const std::shared_ptr<cs::Stream>& stream,
                      const std::shared_ptr<cs::AudioDelegate>& delegate, const cs::Error* error) {
  std::shared_ptr<cs::AudioDelegate> failedDelegate;
  std::shared_ptr<cs::Stream> failedStream;
  bool current;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    current = epoch == gStartEpoch;
    if (current && error) {
      failedDelegate = std::move(gDelegate);
      failedStream = std::move(gStream);
    } else if (current) {
      gRunning = true;
    }
  }
  if (!current) {
    // A later start or stop has taken this stream down already; a stream that started anyway is
    // stopped again so that nothing runs that nobody holds.
    if (!error) requestStop(stream, delegate);
    sendDone(done, kStartCancelled);
    return;
  }
  sendDone(done, error ? describe(*error) : std::string());
}

// Runs on a thread of the capture service.
void onShareableContent(uint64_t epoch, const std::shared_ptr<OneShot>& done,
                        const std::string& bundleId, const cs::ShareableContent* content,
                        const cs::Error* error) {
  if (!isCurrent(epoch)) return sendDone(done, kStartCancelled);
  if (error) return sendDone(done, describe(*error));

  const cs::RunningApplication* target = nullptr;
  for (const cs::RunningApplication& app : content->applications) {
    if (app.bundleIdentifier && *app.bundleIdentifier == bundleId) {
      target = &app;
      break;
    }
  }
  if (!target) return sendDone(done, kNotFoundPrefix + bundleId);
  if (content->displays.empty()) return sendDone(done, kNoDisplay);

  std::shared_ptr<cs::ContentFilter> filter =
      cs::makeContentFilter(content->displays.front(), {target->object});
  std::shared_ptr<cs::StreamConfiguration> configuration =
      cs::makeStreamConfiguration(kStreamSettings);
  std::shared_ptr<cs::AudioDelegate> delegate = cs::makeAudioDelegate();
  std::shared_ptr<cs::Stream> stream = cs::makeStream(filter, configuration, delegate);

  std::optional<cs::Error> addError;
  if (!cs::addStreamOutput(stream, delegate, kAudioOutputType, kSampleHandlerQueue, &addError)) {
    return sendDone(done, addError ? describe(*addError) : kAddOutputFailed);
  }
  bool current;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    current = epoch == gStartEpoch;
    if (current) {
      gDelegate = delegate;
      gStream = stream;
      gFormat = FormatCheck::kPending;
    }
  }
  if (!current) {  // superseded while the stream was being made
    requestStop(stream, delegate);
    return sendDone(done, kStartCancelled);
  }
  cs::startCapture(stream, [epoch, done, stream, delegate](const cs::Error* startError) {
    onCaptureStarted(epoch, done, stream, delegate, startError);
  });
}

// ---- Listing ---------------------------------------------------------------------------------

// Runs on a thread of the capture service.
void onListingContent(const std::shared_ptr<OneShot>& channel, const cs::ShareableContent* content,
                      const cs::Error* error) {
  if (error) return sendDone(channel, describe(*error));
  auto* reply = new Reply{std::string(), std::vector<AppEntry>()};
  for (const cs::RunningApplication& app : content->applications) {
    if (!app.bundleIdentifier || !app.applicationName) continue;
    std::optional<cs::InfoValue> category =
        cs::runningApplicationInfoValue(app.processID, kCategoryKey);
    reply->apps->push_back({*app.applicationName, *app.bundleIdentifier, app.processID,
                            category && category->isText ? category->text : std::string()});
  }
  sendReply(channel, reply);
}

// ---- Exports --------------------------------------------------------------------------------

// Runs on the JavaScript thread.
Napi::Value HasPermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), cs::preflightScreenCaptureAccess());
}

// Runs on the JavaScript thread, for as long as the platform's prompt takes.
Napi::Value RequestPermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), cs::requestScreenCaptureAccess());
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
  cs::getShareableContent(false, false,
                          [channel](const cs::ShareableContent* content, const cs::Error* error) {
                            onListingContent(channel, content, error);
                          });
  return env.Undefined();
}

// Runs on the JavaScript thread.
Napi::Value Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsString() || !info[1].IsFunction() || !info[2].IsFunction()) {
    Napi::TypeError::New(env, kStartSignature).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  std::string bundleId = info[0].As<Napi::String>().Utf8Value();

  // Both channels are made before anything changes, so a channel the host cannot make leaves the
  // running capture as it was.
  PcmChannel pcm = PcmChannel::New(env, info[1].As<Napi::Function>(), "sck:pcm", 0, 1);
  if (!pcm) return env.Undefined();
  ReplyChannel doneChannel = ReplyChannel::New(env, info[2].As<Napi::Function>(), "sck:done", 0, 1);
  if (!doneChannel) {
    pcm.Release();
    return env.Undefined();
  }
  std::shared_ptr<OneShot> done = openOneShot(env, doneChannel);

  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    epoch = ++gStartEpoch;
    closePcmChannel();
    gPcmTsfn = pcm;
    gPcmTsfnValid = true;
    gOwner = env;
  }
  teardownStream();

  cs::getShareableContent(
      false, false,
      [epoch, done, bundleId](const cs::ShareableContent* content, const cs::Error* error) {
        onShareableContent(epoch, done, bundleId, content, error);
      });
  return env.Undefined();
}

// Runs on the JavaScript thread.
Napi::Value Stop(const Napi::CallbackInfo& info) {
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    ++gStartEpoch;
    gRunning = false;
    closePcmChannel();
  }
  teardownStream();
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
  bool owned;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    gEnvironments.erase(std::remove(gEnvironments.begin(), gEnvironments.end(), env),
                        gEnvironments.end());
    owned = gOwner == env;
    if (owned) {
      ++gStartEpoch;
      gRunning = false;
      closePcmChannel();
    }
    for (const std::weak_ptr<OneShot>& entry : gOneShots) {
      std::shared_ptr<OneShot> shot = entry.lock();
      if (!shot || !shot->open || shot->env != env) continue;
      shot->open = false;
      shot->channel.Release();
    }
  }
  if (owned) teardownStream();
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
  cs::extendExports(env, exports);
  return exports;
}

// Reads the format of the current stream's first buffer and decides whether its audio is passed
// on. Returns the log line of a rejected format, or nothing. Caller holds gCaptureLock.
std::optional<std::string> checkFormat(cs::SampleBuffer* buffer) {
  cs::AudioStreamBasicDescription description{};
  if (!cs::getAudioStreamBasicDescription(buffer, &description)) {
    gFormat = FormatCheck::kRejected;
    return kFormatRejectedLog + std::string(kNoAudioFormat);
  }
  if (audio_format::isChunkFormat(description)) {
    gFormat = FormatCheck::kAccepted;
    return std::nullopt;
  }
  gFormat = FormatCheck::kRejected;
  return kFormatRejectedLog + (kUnsupportedFormat + audio_format::describe(description));
}

// Copies the sample buffer's audio into a new chunk; null when the platform cannot give it.
PcmChunk* copyAudio(cs::SampleBuffer* buffer) {
  cs::AudioBufferList list{};
  cs::BlockBuffer* block = nullptr;
  int32_t status = cs::getAudioBufferListWithRetainedBlockBuffer(buffer, &list, sizeof list,
                                                                 kAssure16ByteAlignment, &block);
  if (status != 0 || list.mNumberBuffers == 0) {
    if (block) cs::releaseBlockBuffer(block);
    return nullptr;
  }
  const cs::AudioBuffer& audio = list.mBuffers[0];
  auto* chunk = new PcmChunk{std::vector<float>(audio.mDataByteSize / sizeof(float))};
  if (!chunk->samples.empty()) {
    std::memcpy(chunk->samples.data(), audio.mData, chunk->samples.size() * sizeof(float));
  }
  if (block) cs::releaseBlockBuffer(block);
  return chunk;
}

}  // namespace

// Runs on the stream's sample handler queue. Buffers of any stream but the current one are
// dropped before their audio is fetched, and so are those of a stream whose format was rejected.
void capture_events::didOutputSampleBuffer(cs::AudioDelegate* delegate, cs::SampleBuffer* buffer,
                                           int64_t type) {
  if (type != kAudioOutputType) return;
  std::optional<std::string> rejected;
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (delegate != gDelegate.get() || !gRunning.load() || !gPcmTsfnValid) return;
    if (gFormat == FormatCheck::kPending) rejected = checkFormat(buffer);
    if (gFormat == FormatCheck::kAccepted) {
      PcmChunk* chunk = copyAudio(buffer);
      if (chunk && gPcmTsfn.NonBlockingCall(chunk) != napi_ok) delete chunk;
    }
  }
  if (rejected) system_log::log(*rejected);
}

// Runs on a thread of the capture service's choosing. The stop of a stream that is no longer
// current (a later start or stop has let go of it) is logged and changes nothing.
void capture_events::didStopWithError(cs::AudioDelegate* delegate, const cs::Error* error) {
  {
    std::lock_guard<std::mutex> lock(gCaptureLock);
    if (delegate == gDelegate.get()) gRunning = false;
  }
  system_log::log(kStreamStoppedLog + (error ? error->localizedDescription : kNoError));
}

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, ModuleInit);
}

}  // extern "C"
