// The Linux frame service: the video publishers of a PipeWire daemon, through libpipewire-0.3.
//
// What Syphon and Metal are on macOS, PipeWire is here:
// - the directory is a connection to the daemon whose registry lists the publishers, the nodes of
//   media class Video/Source or Stream/Output/Video;
// - the device is a second connection to the daemon, on which the clients' streams live; one that
//   the daemon has dropped is replaced when the next client is made;
// - a client is a capture stream linked to one publisher, whose newest frame it keeps;
// - a texture is one frame copied out of the publisher's buffer, owned by its handle.
//
// Everything PipeWire does runs on one thread, the thread loop made at the first request. Its
// callbacks only record what they are told and copy frames; nothing on it calls into the add-on,
// which polls through the operations below on the JavaScript thread.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../../frame_service.h"

namespace frame_service {

struct Directory {};

struct ServerDescription {
  uint64_t serial;  // the publisher's object.serial, which the daemon never hands out twice
  std::optional<std::string> name, appName, uuid;
};

// One frame in packed rows of width * 4 bytes, in the publisher's channel order.
struct Frame {
  uint64_t pixelFormat = 0, width = 0, height = 0;
  size_t capacity = 0;
  std::unique_ptr<uint8_t[]> bytes;
};

struct Texture {
  std::unique_ptr<Frame> frame;
};

}  // namespace frame_service

namespace {

struct Service;

// One connection to the daemon, held by the device and by every stream made on it.
struct Connection {
  Service* service = nullptr;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  bool lost = false;  // the daemon dropped it; guarded by the thread loop's lock
};

}  // namespace

namespace frame_service {

struct Device {
  std::shared_ptr<Connection> connection;  // replaced by makeClient, on the JavaScript thread
};

struct Client {
  std::shared_ptr<Connection> connection;  // the one its stream lives on
  uint64_t serial = 0;                     // the publisher's
  pw_stream* stream = nullptr;  // made, stopped and destroyed with the thread loop's lock held
  spa_hook streamListener{};

  // The negotiated format: 70 (RGBA) or 80 (BGRA), or 0 while there is none that a frame can
  // be read in. Set by makeClient before the stream exists, then only on the PipeWire thread.
  uint64_t pixelFormat = 0;
  uint32_t width = 0, height = 0;
  std::unique_ptr<Frame> spare;  // memory for the next copy; PipeWire thread only

  // Guards `newest` and `publisherGone`, which the PipeWire thread writes and the JavaScript
  // thread reads and takes: both are touched only with frameLock held.
  std::mutex frameLock;
  std::unique_ptr<Frame> newest;  // the newest frame not given out
  bool publisherGone = false;
};

}  // namespace frame_service

namespace fs = frame_service;

namespace {

// How long the first request of the directory waits for the daemon's list of objects.
constexpr auto kFirstListingWait = std::chrono::seconds(1);
// The largest frame side offered in negotiation.
constexpr int kMaxSide = 16384;

constexpr uint64_t kFormatRgba = 70;  // MTLPixelFormatRGBA8Unorm: bytes R, G, B, A
constexpr uint64_t kFormatBgra = 80;  // MTLPixelFormatBGRA8Unorm: bytes B, G, R, A

struct Publisher {
  uint32_t node;
  uint64_t serial;
  std::optional<std::string> name, nodeApp;
  std::optional<uint32_t> clientId;
};

// The process-wide PipeWire side: the thread loop, the context, and the directory's connection.
struct Service {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;

  // Guarded by the thread loop's lock (pw_thread_loop_lock): the PipeWire thread holds it while
  // it runs any callback, and the JavaScript thread takes it around every use.
  pw_core* core = nullptr;  // the directory's connection, or null while there is none
  pw_registry* registry = nullptr;
  spa_hook coreListener{}, registryListener{};
  bool connectionLost = false;
  int syncSeq = -1;
  bool synced = false;
  uint32_t cookie = 0;          // the daemon's random cookie, part of every uuid
  std::vector<Publisher> live;  // the daemon's publishers now, in registry order
  std::unordered_map<uint32_t, std::string> clientApps;  // client global id -> application.name
  std::vector<fs::Client*> clients;                      // every client not yet destroyed

  // JavaScript thread only.
  bool directoryMade = false;
  std::vector<std::shared_ptr<fs::ServerDescription>> snapshot;  // what `servers` answers
};

// Made on first use, never destroyed: the thread loop runs until the process exits.
Service* gService = nullptr;

// Runs on the PipeWire thread.
std::optional<std::string> dictValue(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// Runs on the PipeWire thread.
std::optional<uint64_t> parseNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (errno || *end) return std::nullopt;
  return value;
}

// Runs on the PipeWire thread. Marks the client's publisher as gone and forgets its newest frame.
void markGone(fs::Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  client.publisherGone = true;
  client.newest.reset();
}

// ---- The directory's connection -----------------------------------------------------------------

// Runs on the PipeWire thread.
void onRegistryGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                      uint32_t version, const spa_dict* props) {
  Service& service = *static_cast<Service*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    if (auto app = dictValue(props, PW_KEY_APP_NAME)) service.clientApps[id] = *app;
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  std::optional<std::string> mediaClass = dictValue(props, PW_KEY_MEDIA_CLASS);
  if (mediaClass != "Video/Source" && mediaClass != "Stream/Output/Video") return;
  // Without a serial there is no name that stays with this one publisher.
  std::optional<uint64_t> serial = parseNumber(dictValue(props, PW_KEY_OBJECT_SERIAL));
  if (!serial) return;
  std::optional<std::string> name = dictValue(props, PW_KEY_NODE_DESCRIPTION);
  if (!name) name = dictValue(props, PW_KEY_NODE_NAME);
  std::optional<uint32_t> clientId;
  if (auto number = parseNumber(dictValue(props, PW_KEY_CLIENT_ID))) {
    clientId = static_cast<uint32_t>(*number);
  }
  service.live.push_back({id, *serial, name, dictValue(props, PW_KEY_APP_NAME), clientId});
}

// Runs on the PipeWire thread.
void onRegistryGlobalRemove(void* data, uint32_t id) {
  Service& service = *static_cast<Service*>(data);
  service.clientApps.erase(id);
  auto gone = std::find_if(service.live.begin(), service.live.end(),
                           [id](const Publisher& publisher) { return publisher.node == id; });
  if (gone == service.live.end()) return;
  for (fs::Client* client : service.clients) {
    if (client->serial == gone->serial) markGone(*client);
  }
  service.live.erase(gone);
}

// Runs on the PipeWire thread.
void onDirectoryInfo(void* data, const pw_core_info* info) {
  static_cast<Service*>(data)->cookie = info->cookie;
}

// Runs on the PipeWire thread.
void onDirectoryDone(void* data, uint32_t id, int seq) {
  Service& service = *static_cast<Service*>(data);
  if (id == PW_ID_CORE && seq == service.syncSeq) {
    service.synced = true;
    pw_thread_loop_signal(service.loop, false);
  }
}

// Runs on the PipeWire thread.
void onDirectoryError(void* data, uint32_t id, int seq, int res, const char* message) {
  Service& service = *static_cast<Service*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  // The daemon has gone, and its publishers with it; the clients learn it from their own
  // connection. This one is replaced on the next listing.
  service.connectionLost = true;
  service.live.clear();
  service.clientApps.clear();
  pw_thread_loop_signal(service.loop, false);
}

const pw_registry_events& registryEvents() {
  static const pw_registry_events events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onRegistryGlobal;
    e.global_remove = onRegistryGlobalRemove;
    return e;
  }();
  return events;
}

const pw_core_events& directoryCoreEvents() {
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.info = onDirectoryInfo;
    e.done = onDirectoryDone;
    e.error = onDirectoryError;
    return e;
  }();
  return events;
}

// With the thread loop's lock held: drops a lost connection and connects anew. Without a daemon
// the connection fails at once and the directory stays empty.
void connectDirectory(Service& service) {
  if (service.core) {
    spa_hook_remove(&service.registryListener);
    spa_hook_remove(&service.coreListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(service.registry));
    pw_core_disconnect(service.core);
    service.core = nullptr;
    service.registry = nullptr;
  }
  service.connectionLost = false;
  service.synced = false;
  service.live.clear();
  service.clientApps.clear();
  service.core = pw_context_connect(service.context, nullptr, 0);
  if (!service.core) return;
  pw_core_add_listener(service.core, &service.coreListener, &directoryCoreEvents(), &service);
  service.registry = pw_core_get_registry(service.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(service.registry, &service.registryListener, &registryEvents(),
                           &service);
  service.syncSeq = pw_core_sync(service.core, PW_ID_CORE, 0);
}

// With the thread loop's lock held: the directory takes in what the registry holds now.
void takeSnapshot(Service& service) {
  service.snapshot.clear();
  for (const Publisher& publisher : service.live) {
    auto description = std::make_shared<fs::ServerDescription>();
    description->serial = publisher.serial;
    description->name = publisher.name;
    description->appName = publisher.nodeApp;
    if (!description->appName && publisher.clientId) {
      auto app = service.clientApps.find(*publisher.clientId);
      if (app != service.clientApps.end()) description->appName = app->second;
    }
    char uuid[48];
    std::snprintf(uuid, sizeof uuid, "pipewire-%08x-%llu", service.cookie,
                  static_cast<unsigned long long>(publisher.serial));
    description->uuid = uuid;
    service.snapshot.push_back(std::move(description));
  }
}

// The service, made on the first request; null when no thread loop could be started.
Service* service() {
  static bool tried = false;
  if (tried) return gService;
  tried = true;
  pw_init(nullptr, nullptr);
  auto made = std::make_unique<Service>();
  made->loop = pw_thread_loop_new("lumisip-pipewire", nullptr);
  if (!made->loop) return nullptr;
  made->context = pw_context_new(pw_thread_loop_get_loop(made->loop), nullptr, 0);
  if (!made->context || pw_thread_loop_start(made->loop) < 0) return nullptr;
  gService = made.release();
  return gService;
}

class LoopLock {
 public:
  explicit LoopLock(Service& service) : loop_(service.loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// ---- A client's stream --------------------------------------------------------------------------

// The EnumFormat that a client offers: RGBA or BGRA at any size and rate the publisher has.
const spa_pod* offeredFormat(spa_pod_builder& builder) {
  spa_rectangle size{320, 240}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
  spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
}

// Runs on the PipeWire thread.
void onStreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
  fs::Client& client = *static_cast<fs::Client*>(data);
  if (id != SPA_PARAM_Format) return;
  client.pixelFormat = 0;
  client.spare.reset();
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw info{};
  if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 ||
      info.size.height == 0) {
    return;
  }
  if (info.format == SPA_VIDEO_FORMAT_RGBA) client.pixelFormat = kFormatRgba;
  if (info.format == SPA_VIDEO_FORMAT_BGRA) client.pixelFormat = kFormatBgra;
  client.width = info.size.width;
  client.height = info.size.height;

  // Buffers the client can read from memory: no DMA-BUF.
  uint8_t bytes[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
  pw_stream_update_params(client.stream, params, 1);
}

// Runs on the PipeWire thread. Whether `buffer` holds one whole frame of the negotiated format
// inside its mapped memory; if so, `source` and `stride` say where its rows are. The chunk is in
// memory that the publisher can write at any time, so it is read once.
bool wholeFrame(const fs::Client& client, const spa_buffer& buffer, const uint8_t** source,
                int64_t* stride) {
  if (client.pixelFormat == 0 || buffer.n_datas < 1) return false;
  const spa_data& data = buffer.datas[0];
  if (!data.data || !data.chunk) return false;
  const volatile spa_chunk& shared = *data.chunk;
  uint64_t offset = shared.offset, size = shared.size;
  int64_t rowStride = shared.stride;
  uint32_t flags = shared.flags;
  uint64_t rowBytes = uint64_t{client.width} * 4;
  if (flags & SPA_CHUNK_FLAG_CORRUPTED) return false;
  if (rowStride < static_cast<int64_t>(rowBytes)) return false;  // rows would overlap
  // Exactly height rows of the stride: fewer bytes is a short frame, more a frame of another size
  // than the format's.
  if (size != static_cast<uint64_t>(rowStride) * client.height) return false;
  if (offset > data.maxsize || size > data.maxsize - offset) return false;
  *source = static_cast<const uint8_t*>(data.data) + offset;
  *stride = rowStride;
  return true;
}

// Runs on the PipeWire thread. Copies the newest whole frame of the dequeued buffers into memory
// of the client's own and makes it the newest frame; buffers go back to the publisher at once.
void onStreamProcess(void* data) {
  fs::Client& client = *static_cast<fs::Client*>(data);
  pw_buffer* chosen = nullptr;
  const uint8_t* source = nullptr;
  int64_t stride = 0;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(client.stream)) {
    const uint8_t* rows;
    int64_t rowStride;
    if (wholeFrame(client, *buffer->buffer, &rows, &rowStride)) {
      if (chosen) pw_stream_queue_buffer(client.stream, chosen);
      chosen = buffer;
      source = rows;
      stride = rowStride;
    } else {
      pw_stream_queue_buffer(client.stream, buffer);
    }
  }
  if (!chosen) return;

  size_t rowBytes = size_t{client.width} * 4;
  size_t size = rowBytes * client.height;
  std::unique_ptr<fs::Frame> frame = std::move(client.spare);
  if (!frame) frame = std::make_unique<fs::Frame>();
  if (frame->capacity < size) {
    frame->bytes.reset(new (std::nothrow) uint8_t[size]);
    frame->capacity = frame->bytes ? size : 0;
  }
  if (frame->bytes) {
    for (uint32_t row = 0; row < client.height; ++row) {
      std::memcpy(frame->bytes.get() + row * rowBytes, source + row * stride, rowBytes);
    }
    frame->pixelFormat = client.pixelFormat;
    frame->width = client.width;
    frame->height = client.height;
    std::lock_guard<std::mutex> hold(client.frameLock);
    if (!client.publisherGone) std::swap(client.newest, frame);
  }
  client.spare = std::move(frame);  // the frame it replaced, never given out, or null
  pw_stream_queue_buffer(client.stream, chosen);
}

const pw_stream_events& streamEvents() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = onStreamParamChanged;
    e.process = onStreamProcess;
    return e;
  }();
  return events;
}

// Runs on the PipeWire thread.
void onConnectionError(void* data, uint32_t id, int seq, int res, const char* message) {
  Connection& connection = *static_cast<Connection*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  connection.lost = true;
  for (fs::Client* client : connection.service->clients) {
    if (client->connection.get() == &connection) markGone(*client);
  }
}

const pw_core_events& connectionEvents() {
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onConnectionError;
    return e;
  }();
  return events;
}

// With the thread loop's lock held: a new connection to the daemon, or null when there is none.
std::shared_ptr<Connection> connectToDaemon(Service& service) {
  pw_core* core = pw_context_connect(service.context, nullptr, 0);
  if (!core) return nullptr;
  Service* pipewire = &service;
  std::shared_ptr<Connection> connection(new Connection, [pipewire](Connection* connection) {
    LoopLock hold(*pipewire);
    spa_hook_remove(&connection->coreListener);
    pw_core_disconnect(connection->core);
    delete connection;
  });
  connection->service = pipewire;
  connection->core = core;
  pw_core_add_listener(core, &connection->coreListener, &connectionEvents(), connection.get());
  return connection;
}

}  // namespace

// ---- The service --------------------------------------------------------------------------------

namespace frame_service {

std::shared_ptr<Directory> sharedDirectory() {
  static Directory directory;
  std::shared_ptr<Directory> handle(&directory, [](Directory*) {});
  Service* pipewire = service();
  if (!pipewire || pipewire->directoryMade) return handle;
  pipewire->directoryMade = true;
  // The first request takes in the daemon's objects: the registry lists them all before the
  // answer to a sync arrives.
  LoopLock hold(*pipewire);
  connectDirectory(*pipewire);
  if (pipewire->core) {
    timespec deadline;
    pw_thread_loop_get_time(
        pipewire->loop, &deadline,
        std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstListingWait).count());
    while (!pipewire->synced && !pipewire->connectionLost &&
           pw_thread_loop_timed_wait_full(pipewire->loop, &deadline) == 0) {
    }
  }
  takeSnapshot(*pipewire);
  return handle;
}

std::vector<std::shared_ptr<ServerDescription>> servers(const Directory&) {
  return gService ? gService->snapshot : std::vector<std::shared_ptr<ServerDescription>>{};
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

// The registry's events arrive on the PipeWire thread all the time; the directory takes them in
// at the end of the interval, so that what `servers` answers changes only here.
void runCallingThreadFor(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Service* pipewire = gService;
  if (pipewire && pipewire->directoryMade) {
    LoopLock hold(*pipewire);
    if (!pipewire->core || pipewire->connectionLost) connectDirectory(*pipewire);
  }
  std::this_thread::sleep_until(until);
  if (pipewire && pipewire->directoryMade) {
    LoopLock hold(*pipewire);
    takeSnapshot(*pipewire);
  }
}

std::shared_ptr<Device> createSystemDefaultDevice() {
  Service* pipewire = service();
  if (!pipewire) return nullptr;
  LoopLock hold(*pipewire);
  std::shared_ptr<Connection> connection = connectToDaemon(*pipewire);
  if (!connection) return nullptr;
  return std::make_shared<Device>(Device{std::move(connection)});
}

std::shared_ptr<Client> makeClient(const std::shared_ptr<ServerDescription>& description,
                                   const std::shared_ptr<Device>& device) {
  Service* pipewire = gService;
  if (!pipewire) return nullptr;
  LoopLock hold(*pipewire);
  std::shared_ptr<Client> client(new Client, [pipewire](Client* client) {
    LoopLock hold(*pipewire);
    auto& clients = pipewire->clients;
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    if (client->stream) pw_stream_destroy(client->stream);
    delete client;
  });
  client->serial = description->serial;
  pipewire->clients.push_back(client.get());

  // A connection that the daemon dropped (it has restarted) is replaced; its streams keep it
  // until they are destroyed.
  if (device->connection->lost) {
    if (std::shared_ptr<Connection> fresh = connectToDaemon(*pipewire)) device->connection = fresh;
  }
  client->connection = device->connection;
  bool published = std::any_of(pipewire->live.begin(), pipewire->live.end(),
                               [&](const Publisher& p) { return p.serial == client->serial; });
  if (!published || client->connection->lost) {
    client->publisherGone = true;  // no stream yet: no other thread sees the client
    return client;
  }
  std::string target = std::to_string(client->serial);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
                                           "lumisip", PW_KEY_TARGET_OBJECT, target.c_str(),
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  client->stream = pw_stream_new(client->connection->core, "lumisip", props);
  if (!client->stream) return nullptr;
  pw_stream_add_listener(client->stream, &client->streamListener, &streamEvents(), client.get());
  uint8_t bytes[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[] = {offeredFormat(builder)};
  auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
  if (pw_stream_connect(client->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    return nullptr;
  }
  return client;
}

void stopClient(Client& client) {
  if (gService && client.stream) {
    LoopLock hold(*gService);
    pw_stream_disconnect(client.stream);
  }
  std::lock_guard<std::mutex> hold(client.frameLock);
  client.newest.reset();
}

bool clientIsValid(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  return !client.publisherGone;
}

bool clientHasNewFrame(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  return client.newest != nullptr;
}

std::shared_ptr<Texture> clientNewFrameImage(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  if (!client.newest) return nullptr;
  return std::make_shared<Texture>(Texture{std::move(client.newest)});
}

uint64_t texturePixelFormat(const Texture& texture) { return texture.frame->pixelFormat; }
uint64_t textureWidth(const Texture& texture) { return texture.frame->width; }
uint64_t textureHeight(const Texture& texture) { return texture.frame->height; }

void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel) {
  const Frame& frame = *texture.frame;
  size_t rowBytes = region.width * 4;
  bool inside = region.x + region.width <= frame.width && region.y + region.height <= frame.height;
  for (uint64_t row = 0; row < region.height; ++row) {
    uint8_t* out = destination + row * bytesPerRow;
    if (inside) {
      std::memcpy(out, frame.bytes.get() + ((region.y + row) * frame.width + region.x) * 4,
                  rowBytes);
    } else {
      std::memset(out, 0, rowBytes);
    }
  }
}

void extendExports(Napi::Env, Napi::Object) {}

}  // namespace frame_service
