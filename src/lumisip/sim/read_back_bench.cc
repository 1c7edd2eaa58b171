// The stand-in's benchmark baseline, the control call readBackAndConvert: the read-back and
// conversion that a grab of a texture makes, timed alone, for bench/grab-frame.js to set the whole
// grabFrame against. Runs on the JavaScript thread, with the stand-in's lock held.

#include <napi.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/sim/control.h"
#include "lumisip/macos/frame_service.h"
#include "lumisip/pixel/pixel_convert.h"
#include "lumisip/sim/simulator.h"

namespace frame_sim {

using sim_control::Reader;
using sim_control::usage;

// readBackAndConvert(serverId, iterations, destination) times, for the benchmarks' baselines, the
// read-back of the server's last frame and its conversion, `iterations` times: with `true`, into a
// new buffer that the host allocates for each frame, as a grab without a target must; with a
// Buffer of the frame's size, into that Buffer's memory; otherwise into one buffer of the
// stand-in's own, kept from call to call. Answers nanoseconds.
Napi::Value ReadBackAndConvert(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server || !server->lastFrame) {
    return usage(env, "readBackAndConvert(serverId, iterations, destination)");
  }
  fs::Texture texture{server->lastFrame};
  const fs::FrameData& frame = *texture.frame;
  size_t size = frame.width * frame.height * 4;
  auto order = (frame.pixelFormat & ~uint64_t{1}) == 80 ? pixel_convert::PixelOrder::kBgra
                                                        : pixel_convert::PixelOrder::kRgba;
  Reader read;
  int iterations = read.int32(info[1]);
  if (read.failed()) return env.Undefined();
  bool hostBuffer = info[2].IsBoolean() && info[2].As<Napi::Boolean>().Value();
  static std::vector<uint8_t> reused;  // kept from call to call
  uint8_t* kept = nullptr;
  if (info[2].IsBuffer()) {
    auto target = info[2].As<Napi::Buffer<uint8_t>>();
    if (target.Length() != size)
      return usage(env, "readBackAndConvert: the Buffer must hold the frame");
    kept = target.Data();
  } else if (!hostBuffer) {
    if (reused.size() < size) reused.resize(size);
    kept = reused.data();
  }
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    Napi::HandleScope scope(env);
    uint8_t* destination = kept ? kept : Napi::Buffer<uint8_t>::New(env, size).Data();
    if (destination == nullptr) return env.Undefined();  // no buffer: the worker is terminating
    fs::textureGetBytes(texture, destination, frame.width * 4,
                        fs::Region{0, 0, 0, frame.width, frame.height, 1}, 0);
    pixel_convert::unpremultiplyToRgba(destination, frame.width * frame.height, order);
  }
  auto elapsed = std::chrono::steady_clock::now() - begin;
  return Napi::Number::New(
      env,
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

}  // namespace frame_sim
