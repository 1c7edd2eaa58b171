// The stand-in frame service: a scriptable implementation of frame_service.h that records what
// the add-on asks of it, and its JavaScript control, exported as `simulator`.
// The control calls are documented in test/support/simulator.md.
//
// Like Syphon, the directory takes in server announcements only while the main thread's run loop
// runs (the JavaScript main thread's; a worker's run loop has nothing to take in); a client's
// validity follows its server at once. Its calls come from the JavaScript
// threads (the main thread and workers), the add-on's and the control's alike, so one lock guards
// its state.

#include <napi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "lumisip/macos/frame_service.h"
#include "common/function_table.h"
#include "lumisip/pixel/pixel_convert.h"
#include "common/system_log.h"
#include "common/sim/control.h"

namespace fs = frame_service;

namespace frame_service {

struct Directory {};

struct ServerDescription {
  int server;
  std::optional<std::string> name, appName, uuid;
};

struct Device {
  int id;
};

// Where a frame's pixels lie in its bytes, for a frame that the service hands out in place.
struct Mapping {
  pixel_convert::Layout layout;
  size_t offsets[3], strides[3];
  bool premultiplied;
  std::optional<pixel_convert::YuvMatrix> matrix;
  std::optional<pixel_convert::YuvRange> range;
};

// Frame bytes are shared by every client's texture of one publication.
struct FrameData {
  uint64_t pixelFormat, width, height;
  // Without a mapping, rows of width * 4 bytes to read back, or empty: the frame reads as zeros.
  std::vector<uint8_t> bytes;
  std::optional<Mapping> mapping;
};

struct Texture {
  std::shared_ptr<const FrameData> frame;
};

struct Client {
  int id;
  int server;
  int device;
  bool stopped = false;
  bool serverGone = false;
  std::shared_ptr<const FrameData> newest;  // published and not given out
  bool textureUnavailable = false;          // newFrameImage gives nothing
  std::vector<std::string> unusableOffer;   // the server's formats, none of them usable
};

}  // namespace frame_service

namespace {

struct Server {
  int id;
  std::shared_ptr<fs::ServerDescription> description;
  std::shared_ptr<const fs::FrameData> lastFrame;
};

// A change that waits on the run loop until the directory takes it in.
struct Announcement {
  bool retired;
  std::shared_ptr<fs::ServerDescription> description;
};

struct Simulator {
  // Script.
  bool deviceFails = false;
  bool clientFails = false;
  // The directory and its servers.
  bool directoryMade = false;
  int directoryRequests = 0;
  std::vector<std::shared_ptr<fs::ServerDescription>> known;  // what the directory has taken in
  std::vector<Announcement> pending;
  std::vector<Server> published;
  int nextServer = 0;
  std::vector<double> runLoopIntervals;
  // Records.
  int devicesMade = 0;
  int devicesReleased = 0;
  int clientsMade = 0;
  int clientsStopped = 0;
  int clientsReleased = 0;
  int texturesGiven = 0;
  int texturesReleased = 0;
  int readBacks = 0;     // textureGetBytes calls
  int mappedFrames = 0;  // textureMappedFrame calls that gave the frame in place
  size_t lastBytesPerRow = 0;
  fs::Region lastRegion{};
  uint64_t lastMipmapLevel = 0;
  std::vector<std::weak_ptr<fs::Client>> clients;
  std::vector<std::string> logLines;
};

// gSimLock guards `sim` and every client's fields: every service operation and every control call
// holds it throughout (the deleters of devices, clients and textures too). Descriptions and frame
// data do not change once published, and are read without it. Recursive, since control calls use
// service operations.
std::recursive_mutex& gSimLock = *new std::recursive_mutex;
using Hold = std::lock_guard<std::recursive_mutex>;
Simulator& sim = *new Simulator;

}  // namespace

// ---- The service --------------------------------------------------------------------------------

namespace frame_service {

std::shared_ptr<Directory> sharedDirectory() {
  Hold hold(gSimLock);
  ++sim.directoryRequests;
  sim.directoryMade = true;
  static Directory directory;
  return std::shared_ptr<Directory>(&directory, [](Directory*) {});
}

std::vector<std::shared_ptr<ServerDescription>> servers(const Directory&) {
  Hold hold(gSimLock);
  return sim.known;
}

std::optional<std::string> descriptionValue(const ServerDescription& description,
                                            DescriptionKey key) {
  switch (key) {
    case DescriptionKey::kName:
      return description.name;
    case DescriptionKey::kAppName:
      return description.appName;
    case DescriptionKey::kUUID:
      return description.uuid;
  }
  return std::nullopt;
}

// The JavaScript main thread is the process's first thread, whose id is the process id.
bool isMainThread() { return gettid() == getpid(); }

// Off the main thread the run loop has no source to run: it takes nothing in and returns at once.
void runCallingThreadFor(double seconds) {
  {
    Hold hold(gSimLock);
    sim.runLoopIntervals.push_back(seconds);
    if (!isMainThread()) return;
    if (sim.directoryMade) {
      for (const Announcement& change : sim.pending) {
        sim.known.erase(std::remove(sim.known.begin(), sim.known.end(), change.description),
                        sim.known.end());
        if (!change.retired) sim.known.push_back(change.description);
      }
      sim.pending.clear();
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<Device> createSystemDefaultDevice() {
  Hold hold(gSimLock);
  if (sim.deviceFails) return nullptr;
  return std::shared_ptr<Device>(new Device{++sim.devicesMade}, [](Device* device) {
    Hold hold(gSimLock);
    ++sim.devicesReleased;
    delete device;
  });
}

std::shared_ptr<Client> makeClient(const std::shared_ptr<ServerDescription>& description,
                                   const std::shared_ptr<Device>& device) {
  Hold hold(gSimLock);
  if (sim.clientFails) return nullptr;
  auto client = std::shared_ptr<Client>(new Client, [](Client* c) {
    Hold hold(gSimLock);
    ++sim.clientsReleased;
    delete c;
  });
  client->id = ++sim.clientsMade;
  client->server = description->server;
  client->device = device->id;
  client->serverGone = std::none_of(sim.published.begin(), sim.published.end(),
                                    [&](const Server& s) { return s.id == description->server; });
  sim.clients.push_back(client);
  return client;
}

void stopClient(Client& client) {
  Hold hold(gSimLock);
  if (!client.stopped) ++sim.clientsStopped;
  client.stopped = true;
  client.newest.reset();
}

bool clientIsValid(Client& client) {
  Hold hold(gSimLock);
  return !client.serverGone && client.unusableOffer.empty();
}

bool clientHasNewFrame(Client& client) {
  Hold hold(gSimLock);
  return client.newest != nullptr;
}

std::shared_ptr<Texture> clientNewFrameImage(Client& client) {
  Hold hold(gSimLock);
  if (!client.newest || client.textureUnavailable) return nullptr;
  ++sim.texturesGiven;
  auto texture = std::shared_ptr<Texture>(new Texture{std::move(client.newest)}, [](Texture* t) {
    Hold hold(gSimLock);
    ++sim.texturesReleased;
    delete t;
  });
  client.newest.reset();
  return texture;
}

uint64_t texturePixelFormat(const Texture& texture) { return texture.frame->pixelFormat; }
uint64_t textureWidth(const Texture& texture) { return texture.frame->width; }
uint64_t textureHeight(const Texture& texture) { return texture.frame->height; }

void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel) {
  Hold hold(gSimLock);
  ++sim.readBacks;
  sim.lastBytesPerRow = bytesPerRow;
  sim.lastRegion = region;
  sim.lastMipmapLevel = mipmapLevel;
  const FrameData& frame = *texture.frame;
  size_t rowBytes = region.width * 4;
  for (uint64_t row = 0; row < region.height; ++row) {
    uint8_t* out = destination + row * bytesPerRow;
    size_t offset = ((region.y + row) * frame.width + region.x) * 4;
    if (offset + rowBytes <= frame.bytes.size()) {
      std::memcpy(out, frame.bytes.data() + offset, rowBytes);
    } else {
      std::memset(out, 0, rowBytes);  // a frame published without bytes reads as zeros
    }
  }
}

std::optional<MappedFrame> textureMappedFrame(const Texture& texture) {
  Hold hold(gSimLock);
  const FrameData& frame = *texture.frame;
  if (!frame.mapping) return std::nullopt;
  ++sim.mappedFrames;
  const Mapping& m = *frame.mapping;
  MappedFrame mapped{m.layout, {}, {}, m.premultiplied, m.matrix, m.range};
  for (int plane = 0; plane < pixel_convert::planeCount(m.layout); ++plane) {
    mapped.planes[plane] = frame.bytes.data() + m.offsets[plane];
    mapped.strides[plane] = m.strides[plane];
  }
  return mapped;
}

std::vector<std::string> clientUnusableOffer(Client& client) {
  Hold hold(gSimLock);
  return client.unusableOffer;
}

}  // namespace frame_service

void system_log::writeLine(const std::string& line) {
  Hold hold(gSimLock);
  sim.logLines.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- The JavaScript control ---------------------------------------------------------------------

namespace {

using sim_control::Reader;
using sim_control::usage;

// Every control call reads its arguments through a Reader and, when a read fails (its worker is
// being terminated), returns without acting.

Server* findServer(Napi::Value id) {
  if (!id.IsNumber()) return nullptr;
  int wanted = id.As<Napi::Number>().Int32Value();
  for (Server& server : sim.published) {
    if (server.id == wanted) return &server;
  }
  return nullptr;
}

std::vector<std::shared_ptr<fs::Client>> clientsOf(int server) {
  std::vector<std::shared_ptr<fs::Client>> result;
  for (const auto& weak : sim.clients) {
    if (auto client = weak.lock(); client && client->server == server) result.push_back(client);
  }
  return result;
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
  for (const auto& client : clientsOf(server->id)) {
    if (!client->stopped) client->newest = frame;
  }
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
  for (const auto& client : clientsOf(server->id)) {
    if (!client->stopped) client->newest = server->lastFrame;
  }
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

// Forgets servers, announcements and records; the directory, once made, stays made.
Napi::Value Reset(const Napi::CallbackInfo& info) {
  bool directoryMade = sim.directoryMade;
  for (const auto& weak : sim.clients) {
    if (auto client = weak.lock()) client->serverGone = true;
  }
  sim = Simulator();
  sim.directoryMade = directoryMade;
  return info.Env().Undefined();
}

// A control call, run with the stand-in's lock held.
template <NativeFunction call>
Napi::Value locked(const Napi::CallbackInfo& info) {
  Hold hold(gSimLock);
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
                   {"readBackAndConvert", locked<ReadBackAndConvert>},
               });
  exports.Set("simulator", simulator);
}
