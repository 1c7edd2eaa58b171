// The stand-in capture service: a scriptable implementation of capture_service.h that records
// what the add-on asks of it, and its JavaScript control, exported as `simulator`.
// The control calls are documented in test/support/simulator.md.
//
// Like the platform service, it answers every query and completion later, on a thread of its own
// (the service thread, one at a time and in order), and hands audio buffers to the delegate from
// threads of its own: one buffer at a time, in order, to an output on a serial queue; several at
// once to an output on the concurrent queue. Completions can be held and released one by one.

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auricap/macos/capture_service.h"
#include "common/function_table.h"
#include "common/keep_loaded.h"
#include "common/system_log.h"
#include "common/sim/control.h"

namespace cs = capture_service;

namespace capture_service {

struct Application {
  int32_t pid;
  std::optional<std::string> bundleId;
};
struct Display {
  int id;
};
struct ContentFilter {
  int displayId;
  std::vector<std::shared_ptr<Application>> applications;
};
struct StreamConfiguration {
  StreamSettings settings;
};
struct AudioDelegate {
  int id;
};
struct Output {
  std::shared_ptr<AudioDelegate> output;
  int64_t type;
  QueueSpec queue;
  std::string label;
  // A serial queue's turn: a buffer is numbered and handled while holding it, so handlers run one
  // at a time in the order of the numbers. Null for the concurrent queue.
  std::shared_ptr<std::mutex> serial;
};
struct Stream {
  int id;
  std::shared_ptr<ContentFilter> filter;
  std::shared_ptr<StreamConfiguration> configuration;
  std::shared_ptr<AudioDelegate> delegate;
  // Guarded by the simulator's mutex.
  std::vector<Output> outputs;
  int starts = 0;
  int stops = 0;
  bool live = false;  // started and not stopped since: the stream produces audio
};
struct BlockBuffer {
  std::atomic<int> retains{0};
};
// The format of the audio that the stream is configured for.
constexpr AudioStreamBasicDescription kConfiguredFormat = {
    48000,
    kFormatLinearPCM,
    kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsNonInterleaved,
    4,
    1,
    4,
    1,
    32,
    0};

struct SampleBuffer {
  std::unique_ptr<float[]> storage;  // 16-byte aligned by new[] of a float array on 64-bit hosts
  size_t size = 0;
  std::optional<AudioStreamBasicDescription> format = kConfiguredFormat;  // nullopt: none
  bool fetchable = true;
  bool blockBufferOnFailure = false;
  uint32_t bufferCount = 1;
  BlockBuffer block;

  explicit SampleBuffer(size_t bytes) : storage(new float[(bytes + 3) / 4 + 4]()), size(bytes) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(storage.get()); }
};

}  // namespace capture_service

namespace {

// A category as the scripted lookup answers it.
struct CategoryScript {
  enum Kind { kNone, kText, kOther } kind = kNone;
  std::string text;
};

struct AppScript {
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  int32_t pid = 0;
  CategoryScript category;
};

enum class AddOutputResult { kSuccess, kErrorObject, kNoErrorObject };

struct HeldCompletion {
  std::string kind;
  std::function<void()> run;
};

struct FloodOptions {
  int threads = 2;
  size_t samples = 64;
  double ratePerThread = 0;  // buffers per second and thread; 0: as fast as possible
  uint64_t window = 0;       // at most this many buffers handed over and not acknowledged; 0: any
};

struct Simulator {
  std::mutex mutex;  // guards everything below that is not atomic

  // Script.
  std::vector<AppScript> apps;
  int displays = 1;
  std::optional<std::string> contentError;
  AddOutputResult addOutput = AddOutputResult::kSuccess;
  std::string addOutputError;
  std::optional<std::string> startError;
  bool preflight = false;
  bool request = false;

  // Records.
  std::vector<std::pair<bool, bool>> contentQueries;
  std::vector<std::shared_ptr<cs::Stream>> streams;
  int streamsMade = 0;
  int delegatesMade = 0;
  std::vector<std::pair<int32_t, std::string>> infoLookups;
  int infoLookupsOnJsThread = 0;
  int completionsOnJsThread = 0;
  int preflightCalls = 0;
  int requestCalls = 0;
  std::vector<std::string> logLines;
  std::atomic<uint64_t> fetches{0};
  std::atomic<uint64_t> formatReads{0};
  std::atomic<size_t> lastListSize{0};
  std::atomic<uint32_t> lastFetchFlags{0};
  std::atomic<int64_t> outstandingBlockBuffers{0};
  std::atomic<uint64_t> sequence{0};  // numbers every buffer at the moment it is handed over

  // The service thread and its completions.
  std::vector<std::thread::id> jsThreads;  // of every environment that loaded the stand-in
  bool holding = false;
  std::deque<HeldCompletion> held;
  std::deque<std::function<void()>> ready;
  std::condition_variable readyChanged;
  bool serviceThreadStarted = false;
};

// Threads that hand buffers over until stopped.
struct Flood {
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> handedOver{0};
  std::atomic<uint64_t> acknowledged{0};
};

// Live for the whole process: the service thread may still wait on them while statics are torn
// down.
Simulator& sim = *new Simulator;
Flood& gStreamFlood = *new Flood;    // to the live streams
Flood& gBaselineFlood = *new Flood;  // to the benchmark's bare thread-safe function

void serviceThreadMain() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(sim.mutex);
      sim.readyChanged.wait(lock, [] { return !sim.ready.empty(); });
      task = std::move(sim.ready.front());
      sim.ready.pop_front();
    }
    task();
  }
}

// Caller holds sim.mutex.
void enqueueReady(std::function<void()> task) {
  if (!sim.serviceThreadStarted) {
    // The service thread runs this library's code until the process exits.
    keep_loaded::keepLoaded();
    std::thread(serviceThreadMain).detach();
    sim.serviceThreadStarted = true;
  }
  sim.ready.push_back(std::move(task));
  sim.readyChanged.notify_one();
}

// Whether the calling thread is a JavaScript thread, the main one or a worker's. Caller holds
// sim.mutex.
bool onJsThread() {
  return std::find(sim.jsThreads.begin(), sim.jsThreads.end(), std::this_thread::get_id()) !=
         sim.jsThreads.end();
}

// Schedules a completion on the service thread, or holds it while completions are held.
void post(std::string kind, std::function<void()> completion) {
  auto run = [completion = std::move(completion)] {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      if (onJsThread()) ++sim.completionsOnJsThread;
    }
    completion();
  };
  std::lock_guard<std::mutex> lock(sim.mutex);
  if (sim.holding) {
    sim.held.push_back({std::move(kind), std::move(run)});
  } else {
    enqueueReady(std::move(run));
  }
}

// Runs a task on the service thread and waits for it. Runs on the JavaScript thread.
void runOnServiceThread(std::function<void()> task) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    // The task is dropped before the caller is woken, so that what it held (a stream) is no
    // longer counted when the caller reads the records.
    enqueueReady([task = std::move(task), finished]() mutable {
      task();
      task = nullptr;
      finished->set_value();
    });
  }
  done.wait();
}

std::shared_ptr<cs::Stream> findStream(int id) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  for (const auto& stream : sim.streams) {
    if (stream->id == id) return stream;
  }
  return nullptr;
}

// Numbers a buffer at its hand-over; with `stamp`, writes the number into bytes 0-7 and the
// steady-clock nanoseconds into bytes 8-15, where they fit.
void number(cs::SampleBuffer& buffer, bool stamp) {
  uint64_t sequence = ++sim.sequence;
  if (!stamp) return;
  uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  if (buffer.size >= 8) std::memcpy(buffer.data(), &sequence, 8);
  if (buffer.size >= 16) std::memcpy(buffer.data() + 8, &now, 8);
}

// Hands one buffer to every output of the stream, each on its queue, naming the output. Runs on a
// thread of the simulator's own.
void handOver(const cs::Stream& stream, cs::SampleBuffer& buffer, int64_t type, bool stamp) {
  std::vector<cs::Output> outputs;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    outputs = stream.outputs;
  }
  bool numbered = false;
  for (const cs::Output& output : outputs) {
    std::unique_lock<std::mutex> turn;
    if (output.serial) turn = std::unique_lock<std::mutex>(*output.serial);
    if (!numbered) number(buffer, stamp);
    numbered = true;
    capture_events::didOutputSampleBuffer(output.output.get(), &buffer, type);
  }
  if (!numbered) number(buffer, stamp);
}

// Whether the stream's buffers are handled one at a time, in order.
bool handledSerially(const cs::Stream& stream) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  return std::any_of(stream.outputs.begin(), stream.outputs.end(),
                     [](const cs::Output& output) { return output.serial != nullptr; });
}

}  // namespace

// ---- The service --------------------------------------------------------------------------------

namespace capture_service {

void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                         ContentCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.contentQueries.emplace_back(excludeDesktopWindows, onScreenWindowsOnly);
  }
  post("content", [completion = std::move(completion)] {
    ShareableContent content;
    std::optional<Error> error;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      if (sim.contentError) {
        error = Error{*sim.contentError};
      } else {
        for (const AppScript& app : sim.apps) {
          content.applications.push_back(
              {app.bundleId, app.name, app.pid,
               std::make_shared<Application>(Application{app.pid, app.bundleId})});
        }
        for (int i = 0; i < sim.displays; ++i) {
          content.displays.push_back(std::make_shared<Display>(Display{i + 1}));
        }
      }
    }
    if (error) {
      completion(nullptr, &*error);
    } else {
      completion(&content, nullptr);
    }
  });
}

std::shared_ptr<ContentFilter> makeContentFilter(
    const std::shared_ptr<Display>& display,
    const std::vector<std::shared_ptr<Application>>& includingApplications) {
  return std::make_shared<ContentFilter>(ContentFilter{display->id, includingApplications});
}

std::shared_ptr<StreamConfiguration> makeStreamConfiguration(const StreamSettings& settings) {
  return std::make_shared<StreamConfiguration>(StreamConfiguration{settings});
}

std::shared_ptr<AudioDelegate> makeAudioDelegate() {
  std::lock_guard<std::mutex> lock(sim.mutex);
  return std::make_shared<AudioDelegate>(AudioDelegate{++sim.delegatesMade});
}

std::shared_ptr<Stream> makeStream(const std::shared_ptr<ContentFilter>& filter,
                                   const std::shared_ptr<StreamConfiguration>& configuration,
                                   const std::shared_ptr<AudioDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  auto stream = std::make_shared<Stream>();
  stream->id = ++sim.streamsMade;
  stream->filter = filter;
  stream->configuration = configuration;
  stream->delegate = delegate;
  sim.streams.push_back(stream);
  return stream;
}

bool addStreamOutput(const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<AudioDelegate>& output, int64_t type, QueueSpec queue,
                     std::optional<Error>* error) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  switch (sim.addOutput) {
    case AddOutputResult::kSuccess: {
      bool serial = queue.kind == QueueKind::kSerial;
      stream->outputs.push_back({output, type, queue, serial && queue.label ? queue.label : "",
                                 serial ? std::make_shared<std::mutex>() : nullptr});
      return true;
    }
    case AddOutputResult::kErrorObject:
      *error = Error{sim.addOutputError};
      return false;
    case AddOutputResult::kNoErrorObject:
      return false;
  }
  return false;
}

// The service does not keep a stream alive while its start or stop is under way: its pending
// completion holds the stream weakly, so a stream's `references` count only the add-on's holds.
void startCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    ++stream->starts;
  }
  post("start", [weak = std::weak_ptr<Stream>(stream), completion = std::move(completion)] {
    std::optional<Error> error;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      if (sim.startError) {
        error = Error{*sim.startError};
      } else if (std::shared_ptr<Stream> started = weak.lock()) {
        started->live = true;
      }
    }
    completion(error ? &*error : nullptr);
  });
}

void stopCapture(const std::shared_ptr<Stream>& stream, ErrorCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    ++stream->stops;
  }
  post("stop", [weak = std::weak_ptr<Stream>(stream), completion = std::move(completion)] {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      if (std::shared_ptr<Stream> stopped = weak.lock()) stopped->live = false;
    }
    completion(nullptr);
  });
}

int32_t getAudioBufferListWithRetainedBlockBuffer(SampleBuffer* buffer, AudioBufferList* list,
                                                  size_t listSize, uint32_t flags,
                                                  BlockBuffer** blockBuffer) {
  constexpr int32_t kArrayTooSmall = -12737;  // the platform's status for a list that is too small
  constexpr int32_t kUnavailable = -12731;
  ++sim.fetches;
  sim.lastListSize = listSize;
  sim.lastFetchFlags = flags;
  auto retain = [&] {
    ++buffer->block.retains;
    ++sim.outstandingBlockBuffers;
    *blockBuffer = &buffer->block;
  };
  if (!buffer->fetchable) {
    if (buffer->blockBufferOnFailure) retain();
    return kUnavailable;
  }
  size_t needed = offsetof(AudioBufferList, mBuffers) + buffer->bufferCount * sizeof(AudioBuffer);
  if (listSize < needed) return kArrayTooSmall;
  list->mNumberBuffers = buffer->bufferCount;
  if (buffer->bufferCount > 0) {
    list->mBuffers[0] = {1, static_cast<uint32_t>(buffer->size), buffer->data()};
  }
  retain();
  return 0;
}

void releaseBlockBuffer(BlockBuffer* blockBuffer) {
  --blockBuffer->retains;
  --sim.outstandingBlockBuffers;
}

bool getAudioStreamBasicDescription(SampleBuffer* buffer,
                                    AudioStreamBasicDescription* description) {
  ++sim.formatReads;
  if (!buffer->format) return false;
  *description = *buffer->format;
  return true;
}

std::optional<InfoValue> runningApplicationInfoValue(int32_t processID, const std::string& key) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.infoLookups.emplace_back(processID, key);
  if (onJsThread()) ++sim.infoLookupsOnJsThread;
  for (const AppScript& app : sim.apps) {
    if (app.pid != processID) continue;
    switch (app.category.kind) {
      case CategoryScript::kNone:
        return std::nullopt;
      case CategoryScript::kText:
        return InfoValue{true, app.category.text};
      case CategoryScript::kOther:
        return InfoValue{false, std::string()};
    }
  }
  return std::nullopt;
}

bool preflightScreenCaptureAccess() {
  std::lock_guard<std::mutex> lock(sim.mutex);
  ++sim.preflightCalls;
  return sim.preflight;
}

bool requestScreenCaptureAccess() {
  std::lock_guard<std::mutex> lock(sim.mutex);
  ++sim.requestCalls;
  return sim.request;
}

}  // namespace capture_service

void system_log::writeLine(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.logLines.push_back(line);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- The JavaScript control ---------------------------------------------------------------------

namespace {

using sim_control::optionalString;
using sim_control::Reader;
using sim_control::usage;

// Every control call reads its arguments through a Reader and, when a read fails (its worker is
// being terminated), returns without acting.

Napi::Value SetApplications(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsArray()) return usage(env, "setApplications(apps: object[])");
  Reader read;
  std::vector<AppScript> apps;
  for (uint32_t i = 0, count = read.length(info[0]); i < count && !read.failed(); ++i) {
    Napi::Value entry = read.get(info[0], i);
    AppScript app;
    app.bundleId = read.optionalString(read.get(entry, "bundleId"));
    app.name = read.optionalString(read.get(entry, "name"));
    app.pid = read.int32(read.get(entry, "pid"));
    Napi::Value category = read.get(entry, "category");
    if (read.failed()) break;
    if (category.IsString()) {
      app.category = {CategoryScript::kText, category.As<Napi::String>().Utf8Value()};
    } else if (!category.IsUndefined() && !category.IsNull()) {
      app.category = {CategoryScript::kOther, std::string()};
    }
    apps.push_back(std::move(app));
  }
  if (read.failed()) return env.Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.apps = std::move(apps);
  return env.Undefined();
}

Napi::Value SetDisplays(const Napi::CallbackInfo& info) {
  Reader read;
  int displays = read.int32(info[0]);
  if (read.failed()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.displays = displays;
  return info.Env().Undefined();
}

Napi::Value FailContentQuery(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.contentError = optionalString(info[0]);
  return info.Env().Undefined();
}

Napi::Value FailAddOutput(const Napi::CallbackInfo& info) {
  Reader read;
  Napi::Value error = read.get(info[0], "error");
  if (read.failed()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  if (!info[0].IsObject()) {
    sim.addOutput = AddOutputResult::kSuccess;
  } else if (error.IsString()) {
    sim.addOutput = AddOutputResult::kErrorObject;
    sim.addOutputError = error.As<Napi::String>().Utf8Value();
  } else {
    sim.addOutput = AddOutputResult::kNoErrorObject;
  }
  return info.Env().Undefined();
}

Napi::Value FailStart(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.startError = optionalString(info[0]);
  return info.Env().Undefined();
}

Napi::Value SetPermission(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsObject()) return usage(env, "setPermission({ preflight, request })");
  Reader read;
  bool preflight = read.boolean(read.get(info[0], "preflight"));
  bool request = read.boolean(read.get(info[0], "request"));
  if (read.failed()) return env.Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.preflight = preflight;
  sim.request = request;
  return env.Undefined();
}

Napi::Value PermissionCalls(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  std::lock_guard<std::mutex> lock(sim.mutex);
  result.Set("preflight", sim.preflightCalls);
  result.Set("request", sim.requestCalls);
  return result;
}

// Moves every held completion to the service thread, in order. Caller holds sim.mutex.
void flushHeld() {
  while (!sim.held.empty()) {
    enqueueReady(std::move(sim.held.front().run));
    sim.held.pop_front();
  }
}

Napi::Value HoldCompletions(const Napi::CallbackInfo& info) {
  Reader read;
  bool holding = read.boolean(info[0]);
  if (read.failed()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.holding = holding;
  if (!sim.holding) flushHeld();
  return info.Env().Undefined();
}

Napi::Value HeldCompletions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array kinds = Napi::Array::New(env, sim.held.size());
  for (uint32_t i = 0; i < sim.held.size(); ++i) kinds.Set(i, sim.held[i].kind);
  return kinds;
}

Napi::Value ReleaseCompletion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  size_t index = info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if (index >= sim.held.size()) return usage(env, "releaseCompletion: no such held completion");
    run = std::move(sim.held[index].run);
    sim.held.erase(sim.held.begin() + static_cast<std::ptrdiff_t>(index));
  }
  runOnServiceThread(std::move(run));
  return env.Undefined();
}

// Returns once the service thread has finished, and let go of, every completion released so far.
Napi::Value Drain(const Napi::CallbackInfo& info) {
  runOnServiceThread([] {});
  return info.Env().Undefined();
}

Napi::Value ContentQueries(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array list = Napi::Array::New(env, sim.contentQueries.size());
  for (uint32_t i = 0; i < sim.contentQueries.size(); ++i) {
    Napi::Object query = Napi::Object::New(env);
    query.Set("excludeDesktopWindows", sim.contentQueries[i].first);
    query.Set("onScreenWindowsOnly", sim.contentQueries[i].second);
    list.Set(i, query);
  }
  return list;
}

Napi::Object describeSettings(Napi::Env env, const cs::StreamSettings& s) {
  Napi::Object config = Napi::Object::New(env);
  config.Set("capturesAudio", s.capturesAudio);
  config.Set("excludesCurrentProcessAudio", s.excludesCurrentProcessAudio);
  config.Set("sampleRate", static_cast<double>(s.sampleRate));
  config.Set("channelCount", static_cast<double>(s.channelCount));
  config.Set("width", static_cast<double>(s.width));
  config.Set("height", static_cast<double>(s.height));
  Napi::Object interval = Napi::Object::New(env);
  interval.Set("value", static_cast<double>(s.minimumFrameIntervalValue));
  interval.Set("timescale", s.minimumFrameIntervalTimescale);
  config.Set("minimumFrameInterval", interval);
  return config;
}

Napi::Value Streams(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array list = Napi::Array::New(env, sim.streams.size());
  for (uint32_t i = 0; i < sim.streams.size(); ++i) {
    const cs::Stream& stream = *sim.streams[i];
    Napi::Object record = Napi::Object::New(env);
    record.Set("id", stream.id);
    Napi::Object filter = Napi::Object::New(env);
    filter.Set("display", stream.filter->displayId);
    Napi::Array apps = Napi::Array::New(env, stream.filter->applications.size());
    for (uint32_t a = 0; a < stream.filter->applications.size(); ++a) {
      const cs::Application& app = *stream.filter->applications[a];
      Napi::Object entry = Napi::Object::New(env);
      entry.Set("pid", app.pid);
      entry.Set("bundleId",
                app.bundleId ? Napi::Value(Napi::String::New(env, *app.bundleId)) : env.Null());
      apps.Set(a, entry);
    }
    filter.Set("applications", apps);
    record.Set("filter", filter);
    record.Set("configuration", describeSettings(env, stream.configuration->settings));
    record.Set("delegate", stream.delegate->id);
    Napi::Array outputs = Napi::Array::New(env, stream.outputs.size());
    for (uint32_t o = 0; o < stream.outputs.size(); ++o) {
      Napi::Object output = Napi::Object::New(env);
      output.Set("output", stream.outputs[o].output->id);
      output.Set("type", static_cast<double>(stream.outputs[o].type));
      bool serial = stream.outputs[o].queue.kind == cs::QueueKind::kSerial;
      output.Set("queue", serial ? "serial" : "concurrent");
      output.Set("qosClass", stream.outputs[o].queue.qosClass);
      if (serial) output.Set("label", stream.outputs[o].label);
      outputs.Set(o, output);
    }
    record.Set("outputs", outputs);
    record.Set("starts", stream.starts);
    record.Set("stops", stream.stops);
    record.Set("live", stream.live);
    // References outside the simulator's own record: the add-on's, and pending completions'.
    record.Set("references", static_cast<double>(sim.streams[i].use_count() - 1));
    list.Set(i, record);
  }
  return list;
}

// A format described in JavaScript as { sampleRate, formatID, formatFlags, bytesPerPacket,
// framesPerPacket, bytesPerFrame, channelsPerFrame, bitsPerChannel }, each field optional: the
// fields given replace those of `format`.
void readFormat(Reader& read, Napi::Value spec, cs::AudioStreamBasicDescription* format) {
  auto field = [&](const char* name, uint32_t* value) {
    Napi::Value given = read.get(spec, name);
    if (given.IsNumber()) *value = given.As<Napi::Number>().Uint32Value();
  };
  Napi::Value rate = read.get(spec, "sampleRate");
  if (rate.IsNumber()) format->mSampleRate = rate.As<Napi::Number>().DoubleValue();
  field("formatID", &format->mFormatID);
  field("formatFlags", &format->mFormatFlags);
  field("bytesPerPacket", &format->mBytesPerPacket);
  field("framesPerPacket", &format->mFramesPerPacket);
  field("bytesPerFrame", &format->mBytesPerFrame);
  field("channelsPerFrame", &format->mChannelsPerFrame);
  field("bitsPerChannel", &format->mBitsPerChannel);
}

// Buffers described in JavaScript as { bytes?: Buffer, size?: number, type?: number,
// format?: object | null, fetchable?: boolean, blockBufferOnFailure?: boolean,
// bufferCount?: number }.
std::unique_ptr<cs::SampleBuffer> makeBuffer(Reader& read, Napi::Value spec) {
  Napi::Value bytes = read.get(spec, "bytes");
  size_t size = bytes.IsBuffer() ? bytes.As<Napi::Buffer<uint8_t>>().Length()
                                 : read.uint32(read.get(spec, "size"));
  auto buffer = std::make_unique<cs::SampleBuffer>(size);
  // An empty Buffer may have no memory at all, which memcpy must not be given.
  if (bytes.IsBuffer() && size) {
    std::memcpy(buffer->data(), bytes.As<Napi::Buffer<uint8_t>>().Data(), size);
  }
  Napi::Value format = read.get(spec, "format");
  if (format.IsNull()) {
    buffer->format.reset();
  } else if (format.IsObject()) {
    readFormat(read, format, &*buffer->format);
  }
  Napi::Value fetchable = read.get(spec, "fetchable");
  buffer->fetchable = fetchable.IsUndefined() || read.boolean(fetchable);
  buffer->blockBufferOnFailure = read.boolean(read.get(spec, "blockBufferOnFailure"));
  Napi::Value count = read.get(spec, "bufferCount");
  if (count.IsNumber()) buffer->bufferCount = count.As<Napi::Number>().Uint32Value();
  return buffer;
}

// deliver(streamId, buffers, { threads }) hands the buffers over and returns once every handler
// has returned: in order, one at a time, to a stream whose output is on a serial queue; from
// `threads` threads at once to one on the concurrent queue.
Napi::Value Deliver(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsNumber() || !info[1].IsArray()) {
    return usage(env, "deliver(streamId: number, buffers: object[], options?: { threads })");
  }
  std::shared_ptr<cs::Stream> stream = findStream(info[0].As<Napi::Number>().Int32Value());
  if (!stream) return usage(env, "deliver: no such stream");
  Reader read;
  std::vector<std::unique_ptr<cs::SampleBuffer>> buffers;
  std::vector<int64_t> types;
  for (uint32_t i = 0, count = read.length(info[1]); i < count && !read.failed(); ++i) {
    Napi::Value spec = read.get(info[1], i);
    buffers.push_back(makeBuffer(read, spec));
    Napi::Value type = read.get(spec, "type");
    types.push_back(type.IsNumber() ? type.As<Napi::Number>().Int64Value() : 1);
  }
  int threads = 1;
  if (info[2].IsObject() && !handledSerially(*stream)) {
    Napi::Value count = read.get(info[2], "threads");
    if (count.IsNumber()) threads = std::max(1, count.As<Napi::Number>().Int32Value());
  }
  if (read.failed()) return env.Undefined();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < buffers.size(); i = next++) {
        handOver(*stream, *buffers[i], types[i], false);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return env.Undefined();
}

Napi::Value StopStreamByItself(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<cs::Stream> stream =
      findStream(info[0].IsNumber() ? info[0].As<Napi::Number>().Int32Value() : -1);
  if (!stream) return usage(env, "stopStreamByItself(streamId: number, description?: string)");
  std::optional<std::string> description = optionalString(info[1]);
  runOnServiceThread([stream, description] {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      stream->live = false;
    }
    if (description) {
      cs::Error error{*description};
      capture_events::didStopWithError(stream->delegate.get(), &error);
    } else {
      capture_events::didStopWithError(stream->delegate.get(), nullptr);
    }
  });
  return env.Undefined();
}

Napi::Value Counters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  std::lock_guard<std::mutex> lock(sim.mutex);
  result.Set("fetches", static_cast<double>(sim.fetches.load()));
  result.Set("formatReads", static_cast<double>(sim.formatReads.load()));
  result.Set("lastListSize", static_cast<double>(sim.lastListSize.load()));
  result.Set("lastFetchFlags", sim.lastFetchFlags.load());
  result.Set("outstandingBlockBuffers", static_cast<double>(sim.outstandingBlockBuffers.load()));
  result.Set("lastSequence", static_cast<double>(sim.sequence.load()));
  result.Set("delegatesMade", sim.delegatesMade);
  result.Set("completionsOnJsThread", sim.completionsOnJsThread);
  result.Set("infoLookupsOnJsThread", sim.infoLookupsOnJsThread);
  return result;
}

Napi::Value LastSequence(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(sim.sequence.load()));
}

Napi::Value InfoLookups(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array list = Napi::Array::New(env, sim.infoLookups.size());
  for (uint32_t i = 0; i < sim.infoLookups.size(); ++i) {
    Napi::Object lookup = Napi::Object::New(env);
    lookup.Set("pid", sim.infoLookups[i].first);
    lookup.Set("key", sim.infoLookups[i].second);
    list.Set(i, lookup);
  }
  return list;
}

Napi::Value LogLines(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  return sim_control::stringArray(env, sim.logLines);
}

FloodOptions readFloodOptions(Reader& read, Napi::Value value) {
  FloodOptions options;
  if (!value.IsObject()) return options;
  if (Napi::Value threads = read.get(value, "threads"); threads.IsNumber()) {
    options.threads = read.int32(threads);
  }
  if (Napi::Value samples = read.get(value, "samples"); samples.IsNumber()) {
    options.samples = read.uint32(samples);
  }
  if (Napi::Value rate = read.get(value, "ratePerThread"); rate.IsNumber()) {
    options.ratePerThread = read.real(rate);
  }
  if (Napi::Value window = read.get(value, "window"); window.IsNumber()) {
    options.window = read.int64(window);
  }
  return options;
}

// Starts threads that hand buffers over through `target` until the flood is stopped.
void startFlood(Flood& flood, const FloodOptions& options,
                std::function<void(cs::SampleBuffer&)> target) {
  keep_loaded::keepLoaded();  // the threads run this library's code until the flood is stopped
  flood.running = true;
  flood.handedOver = 0;
  flood.acknowledged = 0;
  for (int t = 0; t < options.threads; ++t) {
    flood.threads.emplace_back([&flood, options, target] {
      using Clock = std::chrono::steady_clock;
      auto period = options.ratePerThread > 0
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(1.0 / options.ratePerThread))
                        : Clock::duration::zero();
      auto next = Clock::now();
      while (flood.running) {
        if (options.window &&
            flood.handedOver.load() - flood.acknowledged.load() >= options.window) {
          std::this_thread::yield();
          continue;
        }
        cs::SampleBuffer buffer(options.samples * sizeof(float));
        target(buffer);
        if (period != Clock::duration::zero()) {
          next += period;
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
}

uint64_t stopFlood(Flood& flood) {
  flood.running = false;
  for (std::thread& thread : flood.threads) thread.join();
  flood.threads.clear();
  return flood.handedOver.load();
}

// Each flood buffer goes to one live stream, taking the live streams in turn.
Napi::Value StartFlood(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!gStreamFlood.threads.empty()) return usage(env, "startFlood: a flood is running");
  Reader read;
  FloodOptions options = readFloodOptions(read, info[0]);
  if (read.failed()) return env.Undefined();
  auto turn = std::make_shared<std::atomic<uint64_t>>(0);
  startFlood(gStreamFlood, options, [turn](cs::SampleBuffer& buffer) {
    std::shared_ptr<cs::Stream> stream;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      size_t live = std::count_if(sim.streams.begin(), sim.streams.end(),
                                  [](const auto& candidate) { return candidate->live; });
      size_t k = live ? (*turn)++ % live : 0;
      for (const auto& candidate : sim.streams) {
        if (candidate->live && k-- == 0) {
          stream = candidate;
          break;
        }
      }
    }
    if (!stream) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      return;
    }
    handOver(*stream, buffer, 1, true);
    ++gStreamFlood.handedOver;
  });
  return env.Undefined();
}

Napi::Value StopFlood(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(stopFlood(gStreamFlood)));
}

// acknowledge(n, baseline = false) counts n buffers of a flood as consumed.
Napi::Value Acknowledge(const Napi::CallbackInfo& info) {
  Reader read;
  Flood& flood = read.boolean(info[1]) ? gBaselineFlood : gStreamFlood;
  int64_t count = read.int64(info[0]);
  if (!read.failed()) flood.acknowledged += count;
  return info.Env().Undefined();
}

// The benchmark's baseline: the same flood carried by a bare thread-safe function, one heap copy
// of the bytes per buffer, made into a Buffer on the JavaScript thread. It may run beside a flood
// to the streams, so that both see the same conditions.
struct Bytes {
  std::vector<uint8_t> data;
};
void deliverBytes(Napi::Env env, Napi::Function callback, std::nullptr_t*, Bytes* bytes) {
  std::unique_ptr<Bytes> owned(bytes);
  if (env == nullptr) return;
  Napi::Buffer<uint8_t> buffer =
      Napi::Buffer<uint8_t>::Copy(env, owned->data.data(), owned->data.size());
  owned.reset();
  callback.Call({buffer});
}
using BytesChannel = Napi::TypedThreadSafeFunction<std::nullptr_t, Bytes, deliverBytes>;
BytesChannel gBaseline;

Napi::Value StartBaselineFlood(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsFunction()) return usage(env, "startBaselineFlood(callback, options)");
  if (!gBaselineFlood.threads.empty()) {
    return usage(env, "startBaselineFlood: a baseline flood is running");
  }
  Reader read;
  FloodOptions options = readFloodOptions(read, info[1]);
  if (read.failed()) return env.Undefined();
  gBaseline = BytesChannel::New(env, info[0].As<Napi::Function>(), "sim:baseline", 0, 1);
  startFlood(gBaselineFlood, options, [](cs::SampleBuffer& buffer) {
    number(buffer, true);
    auto* bytes = new Bytes{std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size)};
    if (gBaseline.NonBlockingCall(bytes) != napi_ok) delete bytes;
    ++gBaselineFlood.handedOver;
  });
  return env.Undefined();
}

Napi::Value StopBaselineFlood(const Napi::CallbackInfo& info) {
  uint64_t handedOver = stopFlood(gBaselineFlood);
  gBaseline.Release();
  return Napi::Number::New(info.Env(), static_cast<double>(handedOver));
}

Napi::Value Reset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  if (!sim.held.empty()) return usage(env, "reset: completions are still held");
  sim.apps.clear();
  sim.displays = 1;
  sim.contentError.reset();
  sim.addOutput = AddOutputResult::kSuccess;
  sim.startError.reset();
  sim.preflight = sim.request = false;
  sim.holding = false;
  sim.contentQueries.clear();
  sim.streams.clear();
  sim.infoLookups.clear();
  sim.infoLookupsOnJsThread = sim.completionsOnJsThread = 0;
  sim.preflightCalls = sim.requestCalls = 0;
  sim.logLines.clear();
  sim.fetches = 0;
  sim.formatReads = 0;
  sim.lastListSize = 0;
  sim.lastFetchFlags = 0;
  return env.Undefined();
}

}  // namespace

void capture_service::extendExports(Napi::Env env, Napi::Object exports) {
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.jsThreads.push_back(std::this_thread::get_id());
  }
  Napi::Object simulator = Napi::Object::New(env);
  setFunctions(env, simulator,
               {
                   {"reset", Reset},
                   {"setApplications", SetApplications},
                   {"setDisplays", SetDisplays},
                   {"failContentQuery", FailContentQuery},
                   {"failAddOutput", FailAddOutput},
                   {"failStart", FailStart},
                   {"setPermission", SetPermission},
                   {"permissionCalls", PermissionCalls},
                   {"holdCompletions", HoldCompletions},
                   {"heldCompletions", HeldCompletions},
                   {"releaseCompletion", ReleaseCompletion},
                   {"drain", Drain},
                   {"contentQueries", ContentQueries},
                   {"streams", Streams},
                   {"deliver", Deliver},
                   {"stopStreamByItself", StopStreamByItself},
                   {"counters", Counters},
                   {"lastSequence", LastSequence},
                   {"infoLookups", InfoLookups},
                   {"logLines", LogLines},
                   {"startFlood", StartFlood},
                   {"stopFlood", StopFlood},
                   {"acknowledge", Acknowledge},
                   {"startBaselineFlood", StartBaselineFlood},
                   {"stopBaselineFlood", StopBaselineFlood},
               });
  exports.Set("simulator", simulator);
}
