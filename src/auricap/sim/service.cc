// The stand-in's service: the seam's operations, the service thread that runs their completions,
// and the log; see simulator.h.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include "auricap/sim/simulator.h"
#include "common/keep_loaded.h"
#include "common/system_log.h"

namespace capture_sim {

Simulator& sim = *new Simulator;

namespace {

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

}  // namespace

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

}  // namespace capture_sim

using namespace capture_sim;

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
