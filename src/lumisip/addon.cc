// lumisip: lists the frame-sharing servers that other applications publish, connects clients to
// them by UUID, and on each poll returns a client's newest frame as opaque RGBA bytes.
//
// The seven polling exports answer synchronously on the JavaScript thread that calls it, through
// the backend (backend.h). Beside them, a client can be watched: the backend tells the client's
// signal (client_watch.h) when a frame arrives or the client turns unusable, and the signal hands
// that to a JavaScript function; `servers` lists without holding the JavaScript thread. The state
// is process-wide: the main thread and every worker that loads the add-on share it, under one
// lock. No JavaScript runs while an export holds that lock: it
// copies what it needs of the state into plain values, lets the lock go, and only then makes the
// JavaScript values of its answer. Bad arguments get the neutral answer, never an exception.

#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/function_table.h"
#include "common/system_log.h"
#include "lumisip/backend.h"
#include "lumisip/client_watch.h"
#include "lumisip/pixel/pixel_convert.h"

namespace backend = lumisip_backend;

namespace {

constexpr double kDirectoryInterval = 0.1;  // seconds each listServers lets the directory wait
constexpr char kListingOffMainLog[] =
    "lumisip: listServers called off the main thread answers only what the Syphon directory holds "
    "already; the directory learns of servers on the main thread's run loop, so call listServers "
    "from the main thread";

struct ClientEntry {
  std::shared_ptr<backend::Client> client;
  // What the client's backend tells of it, and its watch; told "closed" when the entry goes.
  std::shared_ptr<client_watch::ClientSignal> signal;
  // The environment (the main thread's or a worker's) whose connect made the client. When it
  // ends, the client is disconnected: its id may have been known to that thread alone.
  napi_env owner = nullptr;
  uint32_t width = 0;  // size of the last frame converted for this id
  uint32_t height = 0;
  std::string lastFormat{};  // the format the frame log line last reported
  bool loggedFormat = false;
  bool loggedOffer = false;  // the line naming a server's unusable formats has been written
};

// gStateLock guards everything below and every call into the backend but the directory's wait
// (awaitAnnouncements), so calls from different JavaScript threads (the main thread, workers) run
// one after another and each sees the state as the last one left it. Rules: no JavaScript runs
// while it is held (nothing under it sets a property or calls a function), and listServers lets it
// go for its wait, so that no thread waits for another's listing.
std::mutex gStateLock;
bool gDirectoryStarted = false;
bool gLoggedListingOffMain = false;  // the line of a listing off the main thread has been written
std::unordered_map<uint32_t, ClientEntry> gClients;
uint32_t gNextId = 1;
// The environments whose cleanup hook is registered, one hook each.
std::vector<napi_env> gEnvironments;

// The client id of the call's first argument: present and of type number, else nullopt.
std::optional<uint32_t> clientIdArgument(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsNumber()) return std::nullopt;
  return info[0].As<Napi::Number>().Uint32Value();
}

ClientEntry* findEntry(uint32_t id) {
  auto found = gClients.find(id);
  return found == gClients.end() ? nullptr : &found->second;
}

Napi::Value InitDirectory(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> hold(gStateLock);
  if (!gDirectoryStarted) {
    backend::startDirectory();
    gDirectoryStarted = true;
  }
  return info.Env().Undefined();
}

// A new plain object with `properties` as its own data properties, writable, enumerable and
// configurable, in this order, as an object literal has them. They are defined, not set, so no
// setter that the application put on Object.prototype runs, and the object is the same whatever
// the prototypes hold. A failing Node-API call leaves the host's error pending.
Napi::Object definedObject(Napi::Env env,
                           std::initializer_list<std::pair<const char*, Napi::Value>> properties) {
  Napi::Object object = Napi::Object::New(env);
  std::vector<Napi::PropertyDescriptor> descriptors;
  for (const auto& [name, value] : properties) {
    descriptors.push_back(Napi::PropertyDescriptor::Value(name, value, napi_default_jsproperty));
  }
  if (!object.IsEmpty()) object.DefineProperties(descriptors);
  return object;
}

// A new dense array of `elements` in order, defined as own elements, not set: no setter on
// Array.prototype or Object.prototype runs. A failing Node-API call leaves the host's error
// pending.
Napi::Array definedArray(Napi::Env env, const std::vector<Napi::Value>& elements) {
  Napi::Array array = Napi::Array::New(env);
  std::vector<Napi::PropertyDescriptor> descriptors;
  for (uint32_t index = 0; index < elements.size(); ++index) {
    descriptors.push_back(Napi::PropertyDescriptor::Value(
        Napi::String::New(env, std::to_string(index)), elements[index], napi_default_jsproperty));
  }
  if (!array.IsEmpty() && !descriptors.empty()) array.DefineProperties(descriptors);
  return array;
}

// Takes a listing: starts the directory, lets it take in announcements for `wait` seconds where
// the calling thread takes any in (without the lock, so that other threads' calls go on
// meanwhile), and answers what it lists. On a JavaScript thread, or on a thread of the add-on's
// own where backend::listsOnAnyThread.
std::vector<backend::ServerInfo> takeListing(double wait) {
  bool takesAnnouncements;
  {
    std::lock_guard<std::mutex> hold(gStateLock);
    backend::startDirectory();
    gDirectoryStarted = true;
    takesAnnouncements = backend::callingThreadTakesAnnouncements();
    if (!takesAnnouncements && !gLoggedListingOffMain) {
      system_log::log(kListingOffMainLog);
      gLoggedListingOffMain = true;
    }
  }
  // A thread that takes in no announcements (on macOS any but the main thread, whose run loop
  // Syphon's arrive on) has nothing to wait for, and the listing answers what the directory holds.
  if (takesAnnouncements) backend::awaitAnnouncements(wait);
  std::lock_guard<std::mutex> hold(gStateLock);
  return backend::servers();
}

// The listing as JavaScript sees it: an array of { name, appName, uuid }.
Napi::Array listingArray(Napi::Env env, const std::vector<backend::ServerInfo>& servers) {
  std::vector<Napi::Value> entries;
  for (const backend::ServerInfo& server : servers) {
    entries.push_back(definedObject(env, {{"name", Napi::String::New(env, server.name)},
                                          {"appName", Napi::String::New(env, server.appName)},
                                          {"uuid", Napi::String::New(env, server.uuid)}}));
  }
  return definedArray(env, entries);
}

Napi::Value ListServers(const Napi::CallbackInfo& info) {
  return listingArray(info.Env(), takeListing(kDirectoryInterval));
}

// ---- servers(): a listing that does not hold the JavaScript thread -----------------------------

// One servers() call: its promise and, once taken, its listing.
struct PendingListing {
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  std::vector<backend::ServerInfo> servers;
};

// Runs on a thread of Node's pool. The directory takes in what has arrived, without waiting.
void takeListingOffThread(napi_env, void* data) {
  static_cast<PendingListing*>(data)->servers = takeListing(0);
}

// Runs on the JavaScript thread of the call: resolves its promise with the listing.
void answerListing(napi_env env, napi_status, void* data) {
  std::unique_ptr<PendingListing> pending(static_cast<PendingListing*>(data));
  napi_delete_async_work(env, pending->work);
  Napi::Array listing = listingArray(Napi::Env(env), pending->servers);
  if (listing.IsEmpty()) return;
  napi_resolve_deferred(env, pending->deferred, listing);
}

// servers(): a promise of the listing. Where the directory can be asked from any thread (Linux:
// it lives on the PipeWire thread) the listing is taken on a pool thread; elsewhere (macOS: it
// takes announcements in on the main thread's run loop) on this thread, letting the run loop take
// in what has arrived without waiting for more. Either way the JavaScript thread is not held.
Napi::Value Servers(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto pending = std::make_unique<PendingListing>();
  napi_value promise;
  if (napi_create_promise(env, &pending->deferred, &promise) != napi_ok) return env.Undefined();
  bool offThread;
  {
    std::lock_guard<std::mutex> hold(gStateLock);
    offThread = backend::listsOnAnyThread();
  }
  if (!offThread) {
    napi_resolve_deferred(env, pending->deferred, listingArray(env, takeListing(0)));
    return Napi::Value(env, promise);
  }
  napi_value name = Napi::String::New(env, "lumisip:servers");
  if (napi_create_async_work(env, nullptr, name, takeListingOffThread, answerListing, pending.get(),
                             &pending->work) != napi_ok ||
      napi_queue_async_work(env, pending->work) != napi_ok) {
    if (pending->work) napi_delete_async_work(env, pending->work);
    napi_resolve_deferred(env, pending->deferred, listingArray(env, takeListing(0)));
    return Napi::Value(env, promise);
  }
  pending.release();  // answerListing frees it
  return Napi::Value(env, promise);
}

Napi::Value Connect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Number none = Napi::Number::New(env, -1);
  if (info.Length() < 1 || !info[0].IsString()) return none;
  std::string uuid = info[0].As<Napi::String>().Utf8Value();

  std::lock_guard<std::mutex> hold(gStateLock);
  auto signal = std::make_shared<client_watch::ClientSignal>();
  std::shared_ptr<backend::Client> client = backend::openClient(uuid, signal);
  if (!client) return none;

  // Past the counter's wrap, skip ids that still name a client.
  uint32_t id = gNextId;
  while (gClients.count(id)) ++id;
  gNextId = id + 1;
  gClients[id] = ClientEntry{std::move(client), std::move(signal), env};
  return Napi::Number::New(env, id);
}

Napi::Value Disconnect(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> hold(gStateLock);
  std::optional<uint32_t> id = clientIdArgument(info);
  if (ClientEntry* entry = id ? findEntry(*id) : nullptr) {
    if (entry->client) backend::closeClient(*entry->client);
    entry->signal->close();
    gClients.erase(*id);
  }
  return info.Env().Undefined();
}

Napi::Value StopAll(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> hold(gStateLock);
  for (auto& [id, entry] : gClients) {
    if (entry.client) backend::closeClient(*entry.client);
    entry.signal->close();
  }
  gClients.clear();
  backend::allClientsClosed();
  gNextId = 1;
  return info.Env().Undefined();
}

void logFrame(uint64_t width, uint64_t height, const std::string& format) {
  system_log::log("lumisip frame: " + std::to_string(width) + "x" + std::to_string(height) +
                  " pixelFormat=" + format);
}

// The line for a server none of whose formats the client can take, once per client.
void logUnusableOffer(ClientEntry& entry, const std::vector<std::string>& offered) {
  if (entry.loggedOffer || offered.empty()) return;
  std::string names;
  for (const std::string& name : offered) names += (names.empty() ? "" : ",") + name;
  system_log::log("lumisip frame: no format in common, offered=" + names);
  entry.loggedOffer = true;
}

// A new host buffer of `size` bytes, or an empty value when the host cannot make one; the host's
// error is then cleared, since a frame that does not fit is answered with null.
Napi::Value newHostBuffer(Napi::Env env, size_t size, uint8_t** data) {
  napi_value buffer = nullptr;
  void* bytes = nullptr;
  if (napi_create_buffer(env, size, &bytes, &buffer) != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return Napi::Value();
  }
  *data = static_cast<uint8_t*>(bytes);
  return Napi::Value(env, buffer);
}

// Whether the call's second argument is a Uint8Array (every Buffer is one) of exactly `size`
// bytes; the frame then goes into it, at `data`. Any other second argument, a detached array (whose
// length is 0) included, leaves the frame to a new buffer, as a call without one does.
bool callerTarget(const Napi::CallbackInfo& info, size_t size, uint8_t** data) {
  if (info.Length() < 2 || !info[1].IsTypedArray()) return false;
  Napi::TypedArray array = info[1].As<Napi::TypedArray>();
  if (array.TypedArrayType() != napi_uint8_array || array.ByteLength() != size) return false;
  *data = array.As<Napi::Uint8Array>().Data();
  return true;
}

Napi::Value GrabFrame(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> hold(gStateLock);
  Napi::Env env = info.Env();
  std::optional<uint32_t> id = clientIdArgument(info);
  if (!id) return env.Null();
  ClientEntry* entry = findEntry(*id);
  if (!entry || !entry->client) return env.Null();
  // The frame, and with it what the backend holds of it, is let go before the lock.
  backend::Poll poll = backend::takeNewestFrame(*entry->client);
  if (poll.what == backend::Poll::What::kUnusable) {
    logUnusableOffer(*entry, poll.offered);
    // What the poll found is an event too, for a backend that had no way to tell it (a Syphon
    // client whose server went while the main run loop did not run).
    entry->signal->clientUnusable();
    return env.Null();
  }
  if (poll.what != backend::Poll::What::kFrame) return env.Null();

  const backend::Frame& frame = poll.frame;
  uint64_t width = frame.width;
  uint64_t height = frame.height;
  if (!entry->loggedFormat || entry->lastFormat != frame.format) {
    logFrame(width, height, frame.format);
    entry->lastFormat = frame.format;
    entry->loggedFormat = true;
  }
  // A frame in a format that cannot be converted is used up, and answered with null.
  if (frame.bytes == backend::Frame::Bytes::kUnsupported) return env.Null();

  // The frame goes straight into the buffer handed to JavaScript (the caller's, or a new one).
  uint64_t pixels, rowBytes, size;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(width, 4, &rowBytes) || __builtin_mul_overflow(pixels, 4, &size) ||
      size > SIZE_MAX) {
    return env.Null();
  }
  uint8_t* bytes = nullptr;
  Napi::Value result =
      callerTarget(info, size, &bytes) ? info[1] : newHostBuffer(env, size, &bytes);
  if (result.IsEmpty()) return env.Null();
  // A frame in the backend's memory is converted from there, whatever its layout; one read back
  // is converted in place.
  if (size && frame.bytes == backend::Frame::Bytes::kMapped) {
    pixel_convert::convertToRgba(frame.source, bytes);
  } else if (size) {
    frame.readBack(bytes, rowBytes);
    pixel_convert::unpremultiplyToRgba(bytes, pixels, frame.order);
  }
  entry->width = static_cast<uint32_t>(width);
  entry->height = static_cast<uint32_t>(height);
  return result;
}

Napi::Value GetFrameSize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::optional<uint32_t> id = clientIdArgument(info);
  if (!id) return env.Null();
  uint32_t width, height;
  {
    std::lock_guard<std::mutex> hold(gStateLock);
    ClientEntry* entry = findEntry(*id);
    if (!entry) return env.Null();
    width = entry->width;
    height = entry->height;
  }
  return definedObject(
      env, {{"width", Napi::Number::New(env, width)}, {"height", Napi::Number::New(env, height)}});
}

// ---- Watches ------------------------------------------------------------------------------------

// The signal of the client that the call's first argument names, or null.
std::shared_ptr<client_watch::ClientSignal> signalArgument(const Napi::CallbackInfo& info) {
  std::optional<uint32_t> id = clientIdArgument(info);
  std::lock_guard<std::mutex> hold(gStateLock);
  ClientEntry* entry = id ? findEntry(*id) : nullptr;
  return entry ? entry->signal : nullptr;
}

// watchClient(clientId, callback): callback("frame" | "gone" | "closed") as the client's events
// come, on this thread, in place of any watch before. True when watching; false for no such client
// or no function.
Napi::Value WatchClient(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[1].IsFunction()) return Napi::Boolean::New(env, false);
  std::shared_ptr<client_watch::ClientSignal> signal = signalArgument(info);
  return Napi::Boolean::New(env, signal && signal->watch(env, info[1]));
}

// unwatchClient(clientId): the client's watch ends; its callback is not called again.
Napi::Value UnwatchClient(const Napi::CallbackInfo& info) {
  if (auto signal = signalArgument(info)) signal->unwatch();
  return info.Env().Undefined();
}

// refWatchClient(clientId, on): whether the client's watch, if this thread made it, keeps this
// thread's event loop alive (it does not when made).
Napi::Value RefWatchClient(const Napi::CallbackInfo& info) {
  if (info.Length() < 2 || !info[1].IsBoolean()) return info.Env().Undefined();
  if (auto signal = signalArgument(info)) {
    signal->keepAlive(info.Env(), info[1].As<Napi::Boolean>().Value());
  }
  return info.Env().Undefined();
}

// ---- Environments that go away ------------------------------------------------------------------

// Runs on the JavaScript thread of an environment that goes away (a worker that terminates or
// exits, the main thread at exit): every client that a connect of that environment made is
// disconnected as disconnect() would, since its id may have been known there alone. The clients
// of other environments stay, whichever thread has used them.
void onEnvironmentGone(void* data) {
  auto env = static_cast<napi_env>(data);
  std::lock_guard<std::mutex> hold(gStateLock);
  gEnvironments.erase(std::remove(gEnvironments.begin(), gEnvironments.end(), env),
                      gEnvironments.end());
  for (auto entry = gClients.begin(); entry != gClients.end();) {
    if (entry->second.owner != env) {
      ++entry;
      continue;
    }
    if (entry->second.client) backend::closeClient(*entry->second.client);
    entry->second.signal->close();
    entry = gClients.erase(entry);
  }
}

// Registers the cleanup hook of an environment that loads the add-on, once however often it
// loads it.
void watchEnvironment(napi_env env) {
  {
    std::lock_guard<std::mutex> hold(gStateLock);
    if (std::find(gEnvironments.begin(), gEnvironments.end(), env) != gEnvironments.end()) return;
    gEnvironments.push_back(env);
  }
  napi_add_env_cleanup_hook(env, onEnvironmentGone, env);
}

Napi::Object ModuleInit(Napi::Env env, Napi::Object exports) {
  watchEnvironment(env);
  setFunctions(env, exports,
               {
                   {"initDirectory", InitDirectory},
                   {"listServers", ListServers},
                   {"connect", Connect},
                   {"disconnect", Disconnect},
                   {"grabFrame", GrabFrame},
                   {"getFrameSize", GetFrameSize},
                   {"stopAll", StopAll},
                   {"servers", Servers},
                   {"watchClient", WatchClient},
                   {"unwatchClient", UnwatchClient},
                   {"refWatchClient", RefWatchClient},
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
