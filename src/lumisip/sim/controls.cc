// The stand-in's JavaScript control, the `simulator` export of lumisip_sim.node: calls that
// script the stand-in frame service (service.cc) and read what it recorded. Each is
// documented in test/support/simulator.md. Every call runs on the JavaScript thread that makes it,
// with the stand-in's lock held (locked<>).

#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/function_table.h"
#include "common/sim/control.h"
#include "lumisip/macos/frame_service.h"
#include "lumisip/pixel/pixel_convert.h"
#include "lumisip/sim/simulator.h"

namespace frame_sim {

Server* findServer(Napi::Value id) {
  if (!id.IsNumber()) return nullptr;
  int wanted = id.As<Napi::Number>().Int32Value();
  for (Server& server : sim.published) {
    if (server.id == wanted) return &server;
  }
  return nullptr;
}

}  // namespace frame_sim

namespace {

using frame_sim::findServer;
using frame_sim::Hold;
using frame_sim::Server;
using frame_sim::sim;
using sim_control::Reader;
using sim_control::usage;
namespace fs = frame_service;

// Every control call reads its arguments through a Reader and, when a read fails (its worker is
// being terminated), returns without acting.

std::vector<std::shared_ptr<fs::Client>> clientsOf(int server) {
  std::vector<std::shared_ptr<fs::Client>> result;
  for (const auto& weak : sim.clients) {
    if (auto client = weak.lock(); client && client->server == server) result.push_back(client);
  }
  return result;
}

// The server's last frame becomes the newest of each of its clients that runs, whose new-frame
// handler is called then, as Syphon calls it for each frame the server publishes.
void deliver(const Server& server) {
  for (const auto& client : clientsOf(server.id)) {
    if (client->stopped) continue;
    client->newest = server.lastFrame;
    if (client->newFrame) client->newFrame();
  }
}

// publish({ name?, appName?, uuid? }) announces a server; the directory takes it in on its next
// run loop. Answers the server's id.
Napi::Value Publish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsObject()) return usage(env, "publish({ name?, appName?, uuid? })");
  Reader read;
  auto description = std::make_shared<fs::ServerDescription>();
  description->name = read.optionalString(read.get(info[0], "name"));
  description->appName = read.optionalString(read.get(info[0], "appName"));
  description->uuid = read.optionalString(read.get(info[0], "uuid"));
  if (read.failed()) return env.Undefined();
  description->server = ++sim.nextServer;
  sim.published.push_back({description->server, description, nullptr});
  sim.pending.push_back({false, description});
  return Napi::Number::New(env, description->server);
}

// retract(serverId): the server goes away. Its clients are invalid at once; the directory drops it
// on its next run loop.
Napi::Value Retract(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server) return usage(env, "retract(serverId)");
  for (const auto& client : clientsOf(server->id)) client->serverGone = true;
  sim.pending.push_back({true, server->description});
  int gone = server->id;
  sim.published.erase(std::remove_if(sim.published.begin(), sim.published.end(),
                                     [gone](const Server& s) { return s.id == gone; }),
                      sim.published.end());
  return env.Undefined();
}

// The layout of the name that PipeWire and GStreamer give it, or nullopt for any other text.
std::optional<pixel_convert::Layout> layoutNamed(const std::optional<std::string>& name) {
  for (int index = 0; name && index < pixel_convert::kLayoutCount; index++) {
    auto layout = static_cast<pixel_convert::Layout>(index);
    if (*name == pixel_convert::layoutName(layout)) return layout;
  }
  return std::nullopt;
}

// The mapping that publishFrame's `layout`, `strides`, `offsets`, `premultiplied`, `matrix` and
// `range` describe, or a usage text when they do not describe one inside `size` bytes.
const char* parseMapping(Reader& read, Napi::Value spec, uint64_t width, uint64_t height,
                         size_t size, fs::Mapping* mapping) {
  const char* usageText =
      "publishFrame: layout is one of RGBA RGBx BGRA BGRx xBGR xRGB RGB BGR NV12 I420 YUY2 UYVY; "
      "strides and offsets arrays of numbers; matrix bt601 or bt709; range limited or full; the "
      "planes must lie inside bytes";
  std::optional<pixel_convert::Layout> layout =
      layoutNamed(read.optionalString(read.get(spec, "layout")));
  if (read.failed()) return nullptr;
  if (!layout || width > (1 << 20) || height > (1 << 20)) return usageText;
  mapping->layout = *layout;
  mapping->premultiplied = read.boolean(read.get(spec, "premultiplied"));
  std::optional<std::string> matrix = read.optionalString(read.get(spec, "matrix"));
  std::optional<std::string> range = read.optionalString(read.get(spec, "range"));
  if (read.failed()) return nullptr;
  if (matrix) {
    if (*matrix != "bt601" && *matrix != "bt709") return usageText;
    mapping->matrix =
        *matrix == "bt709" ? pixel_convert::YuvMatrix::kBt709 : pixel_convert::YuvMatrix::kBt601;
  }
  if (range) {
    if (*range != "limited" && *range != "full") return usageText;
    mapping->range =
        *range == "full" ? pixel_convert::YuvRange::kFull : pixel_convert::YuvRange::kLimited;
  }
  Napi::Value strides = read.get(spec, "strides"), offsets = read.get(spec, "offsets");
  size_t next = 0;  // by default the planes follow each other, rows packed
  for (int plane = 0; plane < pixel_convert::planeCount(mapping->layout); ++plane) {
    pixel_convert::PlaneSize shape =
        pixel_convert::planeSize(mapping->layout, width, height, plane);
    size_t stride = shape.rowBytes, offset = next;
    if (strides.IsArray()) stride = read.int64(read.get(strides, static_cast<uint32_t>(plane)));
    if (offsets.IsArray()) offset = read.int64(read.get(offsets, static_cast<uint32_t>(plane)));
    if (read.failed()) return nullptr;
    size_t end = shape.rows == 0 ? offset : offset + stride * (shape.rows - 1) + shape.rowBytes;
    if (stride < shape.rowBytes || end > size) return usageText;
    mapping->strides[plane] = stride;
    mapping->offsets[plane] = offset;
    next = end;
  }
  return nullptr;
}

// publishFrame(serverId, { pixelFormat, width, height, bytes?, layout?, ... }) makes it the newest
// frame of every client of the server. Without a layout the frame is a texture to read back, its
// bytes rows of width * 4 (without bytes it reads back as zeros); with one, the frame's pixels are
// handed out in place from `bytes`, laid out as parseMapping reads them.
Napi::Value PublishFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server || !info[1].IsObject()) {
    return usage(env, "publishFrame(serverId, { pixelFormat, width, height, bytes?, layout? })");
  }
  Reader read;
  Napi::Value spec = info[1];
  auto frame = std::make_shared<fs::FrameData>();
  frame->pixelFormat = read.int64(read.get(spec, "pixelFormat"));
  frame->width = read.int64(read.get(spec, "width"));
  frame->height = read.int64(read.get(spec, "height"));
  if (Napi::Value bytes = read.get(spec, "bytes"); bytes.IsBuffer()) {
    auto buffer = bytes.As<Napi::Buffer<uint8_t>>();
    frame->bytes.assign(buffer.Data(), buffer.Data() + buffer.Length());
  }
  Napi::Value layout = read.get(spec, "layout");
  if (read.failed()) return env.Undefined();
  if (!layout.IsUndefined()) {
    fs::Mapping mapping{};
    const char* problem =
        parseMapping(read, spec, frame->width, frame->height, frame->bytes.size(), &mapping);
    if (read.failed()) return env.Undefined();
    if (problem) return usage(env, problem);
    frame->mapping = mapping;
  }
  server->lastFrame = frame;
  deliver(*server);
  return env.Undefined();
}

// refuseFormats(serverId, names): the server offers only these formats, none of which the clients
// can take: they turn invalid, and clientUnusableOffer names the formats.
Napi::Value RefuseFormats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server || !info[1].IsArray()) return usage(env, "refuseFormats(serverId, names)");
  Reader read;
  std::vector<std::string> offer;
  for (uint32_t i = 0, count = read.length(info[1]); i < count; ++i) {
    offer.push_back(read.string(read.get(info[1], i)));
  }
  if (read.failed()) return env.Undefined();
  for (const auto& client : clientsOf(server->id)) client->unusableOffer = offer;
  return env.Undefined();
}

// republishFrame(serverId) publishes the server's last frame again, without copying it.
Napi::Value RepublishFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server || !server->lastFrame) return usage(env, "republishFrame(serverId)");
  deliver(*server);
  return env.Undefined();
}

// failTextures(serverId, on): while on, the server's clients give no texture for their frame.
Napi::Value FailTextures(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Server* server = findServer(info[0]);
  if (!server) return usage(env, "failTextures(serverId, on)");
  Reader read;
  bool on = read.boolean(info[1]);
  if (read.failed()) return env.Undefined();
  for (const auto& client : clientsOf(server->id)) client->textureUnavailable = on;
  return env.Undefined();
}

Napi::Value FailDevice(const Napi::CallbackInfo& info) {
  Reader read;
  bool fails = read.boolean(info[0]);
  if (!read.failed()) sim.deviceFails = fails;
  return info.Env().Undefined();
}

Napi::Value FailClient(const Napi::CallbackInfo& info) {
  Reader read;
  bool fails = read.boolean(info[0]);
  if (!read.failed()) sim.clientFails = fails;
  return info.Env().Undefined();
}

Napi::Value Counters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("directoryRequests", sim.directoryRequests);
  result.Set("devicesMade", sim.devicesMade);
  result.Set("devicesReleased", sim.devicesReleased);
  result.Set("clientsMade", sim.clientsMade);
  result.Set("clientsStopped", sim.clientsStopped);
  result.Set("clientsReleased", sim.clientsReleased);
  result.Set("texturesGiven", sim.texturesGiven);
  result.Set("texturesReleased", sim.texturesReleased);
  result.Set("readBacks", sim.readBacks);
  result.Set("mappedFrames", sim.mappedFrames);
  result.Set("retirementsPosted", sim.retirementsPosted);
  return result;
}

Napi::Value Clients(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env);
  uint32_t index = 0;
  for (const auto& weak : sim.clients) {
    auto client = weak.lock();
    if (!client) continue;
    Napi::Object record = Napi::Object::New(env);
    record.Set("id", client->id);
    record.Set("server", client->server);
    record.Set("device", client->device);
    record.Set("stopped", client->stopped);
    list.Set(index++, record);
  }
  return list;
}

Napi::Value LastReadBack(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("bytesPerRow", static_cast<double>(sim.lastBytesPerRow));
  Napi::Array region = Napi::Array::New(env, 6);
  const fs::Region& r = sim.lastRegion;
  uint64_t fields[] = {r.x, r.y, r.z, r.width, r.height, r.depth};
  for (uint32_t i = 0; i < 6; ++i) region.Set(i, static_cast<double>(fields[i]));
  result.Set("region", region);
  result.Set("mipmapLevel", static_cast<double>(sim.lastMipmapLevel));
  return result;
}

Napi::Value RunLoopIntervals(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env, sim.runLoopIntervals.size());
  for (uint32_t i = 0; i < sim.runLoopIntervals.size(); ++i) list.Set(i, sim.runLoopIntervals[i]);
  return list;
}

Napi::Value LogLines(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return sim_control::stringArray(env, sim.logLines);
}

// Forgets servers, announcements and records; the directory, once made, stays made.
Napi::Value Reset(const Napi::CallbackInfo& info) {
  bool directoryMade = sim.directoryMade;
  for (const auto& weak : sim.clients) {
    if (auto client = weak.lock()) client->serverGone = true;
  }
  sim = frame_sim::Simulator();
  sim.directoryMade = directoryMade;
  return info.Env().Undefined();
}

// A control call, run with the stand-in's lock held.
template <NativeFunction call>
Napi::Value locked(const Napi::CallbackInfo& info) {
  Hold hold(frame_sim::gSimLock);
  return call(info);
}

}  // namespace

void frame_service::extendExports(Napi::Env env, Napi::Object exports) {
  Napi::Object simulator = Napi::Object::New(env);
  setFunctions(env, simulator,
               {
                   {"reset", locked<Reset>},
                   {"publish", locked<Publish>},
                   {"retract", locked<Retract>},
                   {"publishFrame", locked<PublishFrame>},
                   {"republishFrame", locked<RepublishFrame>},
                   {"failTextures", locked<FailTextures>},
                   {"refuseFormats", locked<RefuseFormats>},
                   {"failDevice", locked<FailDevice>},
                   {"failClient", locked<FailClient>},
                   {"counters", locked<Counters>},
                   {"clients", locked<Clients>},
                   {"lastReadBack", locked<LastReadBack>},
                   {"runLoopIntervals", locked<RunLoopIntervals>},
                   {"logLines", locked<LogLines>},
                   {"readBackAndConvert", locked<frame_sim::ReadBackAndConvert>},
               });
  exports.Set("simulator", simulator);
}
