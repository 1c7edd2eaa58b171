// The stand-in's benchmark floods: threads that hand buffers to the live streams, or to a bare
// thread-safe function as the baseline, until stopped; see simulator.h.

#include <algorithm>
#include <chrono>

#include "auricap/sim/simulator.h"
#include "common/keep_loaded.h"
#include "common/sim/control.h"

namespace capture_sim {

namespace {

using sim_control::Reader;
using sim_control::usage;

struct FloodOptions {
  int threads = 2;
  size_t samples = 64;
  double ratePerThread = 0;  // buffers per second and thread; 0: as fast as possible
  uint64_t window = 0;       // at most this many buffers handed over and not acknowledged; 0: any
};

// Threads that hand buffers over until stopped.
struct Flood {
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> handedOver{0};
  std::atomic<uint64_t> acknowledged{0};
};

// Live for the whole process, as the simulator is.
Flood& gStreamFlood = *new Flood;    // to the live streams
Flood& gBaselineFlood = *new Flood;  // to the benchmark's bare thread-safe function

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
    // Runs on a flood thread of its own.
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

}  // namespace

// Each flood buffer goes to one live stream, taking the live streams in turn.
Napi::Value StartFlood(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!gStreamFlood.threads.empty()) return usage(env, "startFlood: a flood is running");
  Reader read;
  FloodOptions options = readFloodOptions(read, info[0]);
  if (read.failed()) return env.Undefined();
  auto turn = std::make_shared<std::atomic<uint64_t>>(0);
  // Runs on a flood thread.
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
  // Runs on a flood thread.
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

}  // namespace capture_sim
