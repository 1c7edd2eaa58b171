// The stand-in of the frameworks' seam (capture_service.h), shared by its three files: the
// service (service.cc: the seam's operations, its service thread, the log), its JavaScript control
// (controls.cc: the `simulator` export, documented in test/support/simulator.md) and the
// benchmark floods (floods.cc).
//
// Like the platform service, it answers every query and completion later, on a thread of its own
// (the service thread, one at a time and in order), and hands audio buffers to the delegate from
// threads of its own: one buffer at a time, in order, to an output on a serial queue; several at
// once to an output on the concurrent queue. Completions can be held and released one by one.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auricap/macos/capture_service.h"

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

namespace capture_sim {

namespace cs = capture_service;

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

// The one simulator, live for the whole process: the service thread may still wait on it while
// statics are torn down.
extern Simulator& sim;

// Queues a task for the service thread, which it starts on first use. Caller holds sim.mutex.
void enqueueReady(std::function<void()> task);

// Whether the calling thread is a JavaScript thread, the main one or a worker's. Caller holds
// sim.mutex.
bool onJsThread();

// Schedules a completion on the service thread, or holds it while completions are held. Any
// thread.
void post(std::string kind, std::function<void()> completion);

// Runs a task on the service thread and waits for it. Runs on the JavaScript thread.
void runOnServiceThread(std::function<void()> task);

// The stream with that id, or null. Any thread.
std::shared_ptr<cs::Stream> findStream(int id);

// Numbers a buffer at its hand-over; with `stamp`, writes the number into bytes 0-7 and the
// steady-clock nanoseconds into bytes 8-15, where they fit. Any thread.
void number(cs::SampleBuffer& buffer, bool stamp);

// Hands one buffer to every output of the stream, each on its queue, naming the output. Runs on a
// thread of the simulator's own.
void handOver(const cs::Stream& stream, cs::SampleBuffer& buffer, int64_t type, bool stamp);

// Whether the stream's buffers are handled one at a time, in order. Any thread.
bool handledSerially(const cs::Stream& stream);

// The benchmark floods' control calls (floods.cc). Run on the JavaScript thread.
Napi::Value StartFlood(const Napi::CallbackInfo& info);
Napi::Value StopFlood(const Napi::CallbackInfo& info);
Napi::Value Acknowledge(const Napi::CallbackInfo& info);
Napi::Value StartBaselineFlood(const Napi::CallbackInfo& info);
Napi::Value StopBaselineFlood(const Napi::CallbackInfo& info);

}  // namespace capture_sim
