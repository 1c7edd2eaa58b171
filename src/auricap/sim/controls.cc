// The stand-in's JavaScript control, exported as `simulator`: scripts the outcomes of the seam's
// operations, holds and releases completions, hands buffers over and reports what the driver
// asked; see test/support/simulator.md. Every control call runs on the JavaScript thread.

#include <algorithm>
#include <cstring>

#include "auricap/sim/simulator.h"
#include "common/function_table.h"
#include "common/sim/control.h"

using namespace capture_sim;

// ---- The JavaScript control ---------------------------------------------------------------------

namespace {

using sim_control::optionalString;
using sim_control::Reader;
using sim_control::usage;

// Every control call reads its arguments through a Reader and, when a read fails (its worker is
// being terminated), returns without acting.

Napi::Value SetApplications(const Napi::CallbackInfo& info) {
  // Builds the whole list before taking the lock and then swaps it in, so a failed read leaves the
  // earlier applications in place. The list answers both the content query and the lookup of an
  // application's category by pid.
  Napi::Env env = info.Env();
  if (!info[0].IsArray()) return usage(env, "setApplications(apps: object[])");
  Reader read;
  std::vector<AppScript> apps;
  // The length is read once up front. The failed() test stops the loop after the first read that
  // does not succeed.
  for (uint32_t i = 0, count = read.length(info[0]); i < count && !read.failed(); ++i) {
    Napi::Value entry = read.get(info[0], i);
    AppScript app;
    app.bundleId = read.optionalString(read.get(entry, "bundleId"));
    app.name = read.optionalString(read.get(entry, "name"));
    app.pid = read.int32(read.get(entry, "pid"));
    Napi::Value category = read.get(entry, "category");
    // The four reads above share this one test; after a failure `category` must not be inspected,
    // nor a half-read entry added.
    if (read.failed()) break;
    // A string becomes text for the lookup to return. Undefined and null leave the script's
    // default category.
    if (category.IsString()) {
      app.category = {CategoryScript::kText, category.As<Napi::String>().Utf8Value()};
    } else if (!category.IsUndefined() && !category.IsNull()) {
      // A value that is present but not a string, such as 5 or {}, makes the lookup return an
      // InfoValue that is not text, with its content dropped.
      app.category = {CategoryScript::kOther, std::string()};
    }
    apps.push_back(std::move(app));
  }
  if (read.failed()) return env.Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.apps = std::move(apps);
  return env.Undefined();
}

// The count is read when a content completion runs, not when the query is made. A count of 3
// yields displays with ids 1, 2 and 3; zero or less yields none.
Napi::Value SetDisplays(const Napi::CallbackInfo& info) {
  Reader read;
  int displays = read.int32(info[0]);
  if (read.failed()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.displays = displays;
  return info.Env().Undefined();
}

// Stays in force for later queries until replaced or reset. It is consulted when the completion
// runs, so it also decides a query that is already held.
Napi::Value FailContentQuery(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.contentError = optionalString(info[0]);
  return info.Env().Undefined();
}

// Scripts one of three results for every later addStreamOutput call: success, failure with an
// error object, or failure without one.
Napi::Value FailAddOutput(const Napi::CallbackInfo& info) {
  Reader read;
  Napi::Value error = read.get(info[0], "error");
  if (read.failed()) return info.Env().Undefined();
  std::lock_guard<std::mutex> lock(sim.mutex);
  // An argument that is not an object puts success back.
  if (!info[0].IsObject()) {
    sim.addOutput = AddOutputResult::kSuccess;
  } else if (error.IsString()) {
    sim.addOutput = AddOutputResult::kErrorObject;
    sim.addOutputError = error.As<Napi::String>().Utf8Value();
  } else {
    // An object without a string `error` makes addStreamOutput return false and leave the caller's
    // error untouched.
    sim.addOutput = AddOutputResult::kNoErrorObject;
  }
  return info.Env().Undefined();
}

// Looked up when a start's completion runs, so it can still fail a start that is held. A failed
// start does not mark the stream live.
Napi::Value FailStart(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.startError = optionalString(info[0]);
  return info.Env().Undefined();
}

// The two answers are independent: a granted request does not change what a later preflight
// returns. Both are read first and stored under one lock, so a failed read changes neither.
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

// Counts the add-on's preflight and request calls since the last reset, whatever answer each was
// given.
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
  // Queueing under the caller's lock is enough: the service thread needs the same mutex to take a
  // task, so none starts until the caller lets go.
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
  // The switch and the flush share one lock with the test in post(), so a completion posted
  // meanwhile cannot overtake those held earlier.
  if (!sim.holding) flushHeld();
  return info.Env().Undefined();
}

// Lists the held kinds ("content", "start" or "stop"), oldest first. A position in this array is
// the index releaseCompletion takes.
Napi::Value HeldCompletions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array kinds = Napi::Array::New(env, sim.held.size());
  for (uint32_t i = 0; i < sim.held.size(); ++i) kinds.Set(i, sim.held[i].kind);
  return kinds;
}

Napi::Value ReleaseCompletion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Without a number the oldest held completion is released.
  size_t index = info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 0;
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    // Also catches an empty queue, where even index 0 is out of range.
    if (index >= sim.held.size()) return usage(env, "releaseCompletion: no such held completion");
    run = std::move(sim.held[index].run);
    // Later entries move down by one: with content, start and stop held, releasing index 1 leaves
    // stop at index 1. Indexes read earlier must be adjusted or read again.
    sim.held.erase(sim.held.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The lock must be gone by now: runOnServiceThread takes sim.mutex itself and then waits for the
  // completion, which takes it too, so holding it here would deadlock.
  runOnServiceThread(std::move(run));
  return env.Undefined();
}

// Returns once the service thread has finished, and let go of, every completion released so far.
Napi::Value Drain(const Napi::CallbackInfo& info) {
  // One service thread runs tasks first in, first out, so when this empty task has run, those
  // queued before it have too. Completions still held are not waited for.
  runOnServiceThread([] {});
  return info.Env().Undefined();
}

// Queries are recorded when they are made, so one whose completion is still held is listed as
// well.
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
  // Wide integers are passed as doubles, the JavaScript number type, which is exact up to 2^53.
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

// Describes every stream made since the last reset, in order of making. Stopping a stream does not
// remove its record; it only shows `live` as false.
Napi::Value Streams(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  Napi::Array list = Napi::Array::New(env, sim.streams.size());
  for (uint32_t i = 0; i < sim.streams.size(); ++i) {
    // Taken by reference, not as a copied shared_ptr, because a copy would raise the use count
    // reported below. With the simulator's record and one outside holder the count is 2, reported
    // as 1.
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
      // An application scripted without a bundle id shows null, which keeps it apart from one with
      // an empty id.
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
      // A serial queue made without a label reports an empty string; a concurrent one has no
      // `label` property.
      if (serial) output.Set("label", stream.outputs[o].label);
      outputs.Set(o, output);
    }
    record.Set("outputs", outputs);
    record.Set("starts", stream.starts);
    record.Set("stops", stream.stops);
    // Set when the start's completion runs, not at the call, so a held start shows `starts` raised
    // while `live` has not changed yet.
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
  // Anything but a number, a missing field included, leaves the present value alone.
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
  // The length of `bytes` wins; `size` is read only when no Buffer is given.
  size_t size = bytes.IsBuffer() ? bytes.As<Napi::Buffer<uint8_t>>().Length()
                                 : read.uint32(read.get(spec, "size"));
  auto buffer = std::make_unique<cs::SampleBuffer>(size);
  // An empty Buffer may have no memory at all, which memcpy must not be given.
  if (bytes.IsBuffer() && size) {
    std::memcpy(buffer->data(), bytes.As<Napi::Buffer<uint8_t>>().Data(), size);
  }
  Napi::Value format = read.get(spec, "format");
  // Null means a buffer without a format, for which the format read returns false. Leaving the
  // field out keeps the format the new buffer comes with.
  if (format.IsNull()) {
    buffer->format.reset();
  } else if (format.IsObject()) {
    // Edits the buffer's initial format in place, so it must still have one here.
    readFormat(read, format, &*buffer->format);
  }
  Napi::Value fetchable = read.get(spec, "fetchable");
  // Leaving the field out means fetchable.
  buffer->fetchable = fetchable.IsUndefined() || read.boolean(fetchable);
  // Matters only when the buffer is not fetchable: the fetch then fails yet still hands out a
  // retained block buffer, which the caller has to release.
  buffer->blockBufferOnFailure = read.boolean(read.get(spec, "blockBufferOnFailure"));
  Napi::Value count = read.get(spec, "bufferCount");
  // Sets how large a list the fetch demands. With 2, a list with room for one AudioBuffer is
  // refused as too small; with a large enough list, only the first entry is filled in.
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
  // The shared pointer keeps the stream alive until all workers are done.
  std::shared_ptr<cs::Stream> stream = findStream(info[0].As<Napi::Number>().Int32Value());
  if (!stream) return usage(env, "deliver: no such stream");
  Reader read;
  std::vector<std::unique_ptr<cs::SampleBuffer>> buffers;
  std::vector<int64_t> types;
  // All buffers are made here, before a worker starts, because JavaScript values may be touched
  // only on their own thread.
  for (uint32_t i = 0, count = read.length(info[1]); i < count && !read.failed(); ++i) {
    Napi::Value spec = read.get(info[1], i);
    buffers.push_back(makeBuffer(read, spec));
    Napi::Value type = read.get(spec, "type");
    // A spec without a numeric type is delivered as type 1.
    types.push_back(type.IsNumber() ? type.As<Napi::Number>().Int64Value() : 1);
  }
  int threads = 1;
  // One output on a serial queue is enough to ignore `threads`, since several workers could then
  // reach that queue out of order.
  if (info[2].IsObject() && !handledSerially(*stream)) {
    Napi::Value count = read.get(info[2], "threads");
    // Zero or a negative count still gives one worker, so the buffers are delivered.
    if (count.IsNumber()) threads = std::max(1, count.As<Napi::Number>().Int32Value());
  }
  if (read.failed()) return env.Undefined();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Each index is claimed by exactly one worker. With 3 buffers and 2 threads, one worker may
      // take 0 and 2 and the other 1; a single worker goes through them in array order.
      for (size_t i = next++; i < buffers.size(); i = next++) {
        // No stamp is written, so handlers see the scripted bytes; the buffer still gets a
        // sequence number.
        handOver(*stream, *buffers[i], types[i], false);
      }
    });
  }
  // The workers use this function's locals by reference, so they must end before it returns. The
  // JavaScript thread is blocked meanwhile, so a handler must not wait for it.
  for (std::thread& worker : workers) worker.join();
  return env.Undefined();
}

// Plays a stream that ends without stopCapture being called. It bypasses the held queue, so it
// takes effect even while completions are held, and returns after the delegate has been told.
Napi::Value StopStreamByItself(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<cs::Stream> stream =
      findStream(info[0].IsNumber() ? info[0].As<Napi::Number>().Int32Value() : -1);
  if (!stream) return usage(env, "stopStreamByItself(streamId: number, description?: string)");
  std::optional<std::string> description = optionalString(info[1]);
  // The task owns copies of the stream and the text and touches no JavaScript value on the service
  // thread. Its hold on the stream is dropped before this call returns.
  runOnServiceThread([stream, description] {
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      // Cleared before the delegate hears of it, and the lock is released first, so a handler can
      // call operations that take sim.mutex.
      stream->live = false;
    }
    if (description) {
      // The error lives on this stack frame, so the pointer is valid only during the call.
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
  // The lock covers the plain counters. The atomic ones are loaded one by one and can move in
  // between while a flood runs, so they are not one snapshot.
  std::lock_guard<std::mutex> lock(sim.mutex);
  result.Set("fetches", static_cast<double>(sim.fetches.load()));
  result.Set("formatReads", static_cast<double>(sim.formatReads.load()));
  result.Set("lastListSize", static_cast<double>(sim.lastListSize.load()));
  result.Set("lastFetchFlags", sim.lastFetchFlags.load());
  // Goes up with each retained block buffer handed out and down with each release, so it is zero
  // once all have been given back.
  result.Set("outstandingBlockBuffers", static_cast<double>(sim.outstandingBlockBuffers.load()));
  result.Set("lastSequence", static_cast<double>(sim.sequence.load()));
  result.Set("delegatesMade", sim.delegatesMade);
  result.Set("completionsOnJsThread", sim.completionsOnJsThread);
  result.Set("infoLookupsOnJsThread", sim.infoLookupsOnJsThread);
  return result;
}

// Needs no lock, as the sequence is atomic. Reset does not restart it, so compare it with an
// earlier reading rather than with zero.
Napi::Value LastSequence(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(sim.sequence.load()));
}

// A lookup is recorded before the applications are searched, so unknown pids and repeated lookups
// are listed too.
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

// Lines appear in the order they were logged; each also goes to stderr.
Napi::Value LogLines(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  return sim_control::stringArray(env, sim.logLines);
}

Napi::Value Reset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::lock_guard<std::mutex> lock(sim.mutex);
  // Refuses before changing anything: a held completion would otherwise run against cleared
  // scripts. Release them first, for instance with holdCompletions(false).
  if (!sim.held.empty()) return usage(env, "reset: completions are still held");
  sim.apps.clear();
  sim.displays = 1;
  sim.contentError.reset();
  sim.addOutput = AddOutputResult::kSuccess;
  sim.startError.reset();
  sim.preflight = sim.request = false;
  sim.holding = false;
  sim.contentQueries.clear();
  // Drops only the simulator's hold. A stream the add-on still owns lives on but can no longer be
  // listed or found by id.
  sim.streams.clear();
  sim.infoLookups.clear();
  sim.infoLookupsOnJsThread = sim.completionsOnJsThread = 0;
  sim.preflightCalls = sim.requestCalls = 0;
  sim.logLines.clear();
  // The block buffer balance, the sequence and the numbering of streams and delegates are left
  // running, so ids do not repeat after a reset and unreleased block buffers still show.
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
    // Registers the loading thread, which is how onJsThread recognises it. A worker that loads the
    // add-on registers its own thread here too.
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
