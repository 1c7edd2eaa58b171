// The Linux frame service: the video publishers of a PipeWire daemon, through libpipewire-0.3.
//
// What Syphon and Metal are on macOS, PipeWire is here:
// - the directory is a connection to the daemon whose registry lists the publishers, the nodes of
//   media class Video/Source or Stream/Output/Video;
// - the device is a second connection to the daemon, on which the clients' streams live; one that
//   the daemon has dropped is replaced when the next client is made;
// - a client is a capture stream linked to one publisher, which keeps the newest whole frame's
//   buffer dequeued and hands the one before it back;
// - a texture is that buffer, lent to the add-on, which converts the frame straight from the
//   publisher's memory (textureMappedFrame); when the texture goes, the buffer goes back.
//
// Everything PipeWire does runs on one thread, the thread loop made at the first request. Its
// callbacks only record what they are told and pass buffers on; nothing on it calls into the
// add-on, which polls through the operations below on the JavaScript thread.

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/format-types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lumisip/macos/frame_service.h"
#include "common/keep_loaded.h"
#include "lumisip/linux/frame_layout.h"

using pixel_convert::Layout;

namespace {

// A negotiated format that frames can be taken in: its layout, the pixel-format value that the
// add-on reports, its size and what the publisher said of its colours.
struct VideoFormat {
  Layout layout;
  uint64_t pixelFormat;
  uint32_t width, height;
  bool premultiplied;
  std::optional<pixel_convert::YuvMatrix> matrix;
  std::optional<pixel_convert::YuvRange> range;
};

// One frame in a dequeued buffer: the buffer, and where the frame's planes are in its memory.
struct HeldFrame {
  pw_buffer* buffer = nullptr;
  VideoFormat format{};
  frame_service::MappedFrame mapped{};
};

}  // namespace

namespace frame_service {

struct Directory {};

struct ServerDescription {
  uint64_t serial;  // the publisher's object.serial, which the daemon never hands out twice
  std::optional<std::string> name, appName, uuid;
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

// The publisher's node, asked for the formats it offers, on the directory's connection. Made by
// makeClient and dropped when the answer is in, all with the thread loop's lock held.
struct OfferProbe {
  pw_proxy* node = nullptr;
  spa_hook listener{};
  int syncSeq = -1;
  std::vector<std::string> names;  // every format offered, by name, in the offer's order
  bool usable = false;             // one of them is one the client can take
};

}  // namespace

namespace frame_service {

struct Device {
  std::shared_ptr<Connection> connection;  // replaced by makeClient, on the JavaScript thread
};

struct Client : std::enable_shared_from_this<Client> {
  std::shared_ptr<Connection> connection;  // the one its stream lives on
  uint64_t serial = 0;                     // the publisher's
  pw_stream* stream = nullptr;  // made, stopped and destroyed with the thread loop's lock held
  spa_hook streamListener{};

  // The negotiated format, or none while there is none that a frame can be taken in. Set on the
  // PipeWire thread only.
  std::optional<VideoFormat> format;
  std::unique_ptr<OfferProbe> probe;  // with the thread loop's lock held

  // Guards what follows, which the PipeWire thread and the JavaScript thread both use. Lock order:
  // the thread loop's lock, then frameLock.
  std::mutex frameLock;
  HeldFrame newest;                  // dequeued and not given out; buffer null when none
  pw_buffer* lent = nullptr;         // given out as a texture, whose memory is being read
  std::condition_variable lentBack;  // notified when `lent` is cleared
  std::vector<pw_buffer*> returned;  // given back by textures; queued on the PipeWire thread
  bool publisherGone = false;
  std::vector<std::string> unusableOffer;  // the publisher's formats when none can be taken
};

// A frame lent to the add-on; the only handle on its buffer until it is dropped.
struct Texture {
  Texture(std::shared_ptr<Client> owner, const HeldFrame& held)
      : client(std::move(owner)), frame(held) {}
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  std::shared_ptr<Client> client;  // keeps the stream, and so the buffer, alive
  HeldFrame frame;
};

}  // namespace frame_service

namespace fs = frame_service;

namespace {

// How long the first request of the directory waits for the daemon's list of objects.
constexpr auto kFirstListingWait = std::chrono::seconds(1);
// The largest frame side offered in negotiation.
constexpr int kMaxSide = 16384;
// The buffers asked of a publisher: the client holds the newest one and, while it converts, the
// one it lends out, and the publisher needs one to draw in; more keep it from waiting.
constexpr int kBuffers = 4, kMinBuffers = 3, kMaxBuffers = 16;

// A pixel-format value for a format without a Metal code: its four characters, first in the
// highest byte.
constexpr uint64_t fourCharacters(const char (&name)[5]) {
  return uint64_t{static_cast<uint8_t>(name[0])} << 24 |
         uint64_t{static_cast<uint8_t>(name[1])} << 16 |
         uint64_t{static_cast<uint8_t>(name[2])} << 8 | uint64_t{static_cast<uint8_t>(name[3])};
}

// The formats a client takes, in the order it offers them: the cheapest to convert first, as
// bench/pixel-convert.js ranks them at 1080p (3-byte RGB reads the fewest bytes; the 4-byte
// layouts cost about the same as each other, YUV as much or a little more). RGBA and BGRA report
// their Metal codes, MTLPixelFormatRGBA8Unorm and MTLPixelFormatBGRA8Unorm.
struct TakenFormat {
  spa_video_format spa;
  Layout layout;
  uint64_t pixelFormat;
};
constexpr TakenFormat kTaken[] = {
    {SPA_VIDEO_FORMAT_RGB, Layout::kRgb, fourCharacters("RGB ")},
    {SPA_VIDEO_FORMAT_BGR, Layout::kBgr, fourCharacters("BGR ")},
    {SPA_VIDEO_FORMAT_RGBA, Layout::kRgba, 70},
    {SPA_VIDEO_FORMAT_RGBx, Layout::kRgbx, fourCharacters("RGBx")},
    {SPA_VIDEO_FORMAT_BGRA, Layout::kBgra, 80},
    {SPA_VIDEO_FORMAT_BGRx, Layout::kBgrx, fourCharacters("BGRx")},
    {SPA_VIDEO_FORMAT_xBGR, Layout::kXbgr, fourCharacters("xBGR")},
    {SPA_VIDEO_FORMAT_xRGB, Layout::kXrgb, fourCharacters("xRGB")},
    {SPA_VIDEO_FORMAT_NV12, Layout::kNv12, fourCharacters("NV12")},
    {SPA_VIDEO_FORMAT_I420, Layout::kI420, fourCharacters("I420")},
    {SPA_VIDEO_FORMAT_YUY2, Layout::kYuy2, fourCharacters("YUY2")},
    {SPA_VIDEO_FORMAT_UYVY, Layout::kUyvy, fourCharacters("UYVY")},
};

const TakenFormat* takenFormat(uint32_t spa) {
  for (const TakenFormat& format : kTaken) {
    if (format.spa == spa) return &format;
  }
  return nullptr;
}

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
  spa_source* returnEvent = nullptr;  // signalled when a texture gives its buffer back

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
  std::vector<std::shared_ptr<fs::ServerDescription>> snapshot;  // what `servers` answers

  // Set once, by the first request of the directory, on a JavaScript thread.
  std::atomic<bool> directoryMade{false};
};

class LoopLock {
 public:
  explicit LoopLock(Service& service) : loop_(service.loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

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

// Runs on the PipeWire thread. Marks the client's publisher as gone and forgets its newest frame
// (whose buffer stays dequeued until the stream goes).
void markGone(fs::Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  client.publisherGone = true;
  client.newest = HeldFrame{};
}

// ---- What a publisher offers -------------------------------------------------------------------

// Runs on the PipeWire thread. Adds the formats of one EnumFormat of the publisher to the probe.
void onOfferedFormat(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                     const spa_pod* param) {
  OfferProbe& probe = *static_cast<OfferProbe*>(data);
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (id != SPA_PARAM_EnumFormat || !param ||
      spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) {
    return;
  }
  auto add = [&probe](std::string name) {
    if (std::find(probe.names.begin(), probe.names.end(), name) == probe.names.end()) {
      probe.names.push_back(std::move(name));
    }
  };
  if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    const char* subtype = spa_debug_type_find_short_name(spa_type_media_subtype, mediaSubtype);
    add(subtype ? subtype : "video/" + std::to_string(mediaSubtype));
    return;
  }
  // Buffers with a modifier are DMA-BUF, which the client does not map.
  bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
  const spa_pod_prop* format = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_format);
  if (!format) return;
  uint32_t count = 0, choice = 0;
  const spa_pod* values = spa_pod_get_values(&format->value, &count, &choice);
  if (!values || SPA_POD_TYPE(values) != SPA_TYPE_Id) return;
  const uint32_t* ids = static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values));
  // An enumeration's first value is its default, which the alternatives after it repeat.
  for (uint32_t i = choice == SPA_CHOICE_Enum && count > 1 ? 1 : 0; i < count; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_video_format, ids[i]);
    std::string text = name ? name : std::to_string(ids[i]);
    if (dmabuf) text += " (DMA-BUF)";
    add(text);
    if (!dmabuf && takenFormat(ids[i])) probe.usable = true;
  }
}

const pw_node_events& offerEvents() {
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.param = onOfferedFormat;
    return e;
  }();
  return events;
}

// With the thread loop's lock held: drops the client's probe.
void dropProbe(fs::Client& client) {
  if (!client.probe) return;
  spa_hook_remove(&client.probe->listener);
  pw_proxy_destroy(client.probe->node);
  client.probe.reset();
}

// Runs on the PipeWire thread, once the publisher has sent all its EnumFormats to a probe: a
// client of a publisher none of whose formats it can take is not valid.
void finishProbe(fs::Client& client) {
  if (!client.probe->usable && !client.probe->names.empty()) {
    std::lock_guard<std::mutex> hold(client.frameLock);
    client.unusableOffer = client.probe->names;
  }
  dropProbe(client);
}

// With the thread loop's lock held: asks the directory's connection for the formats that the
// publisher's node offers; the answer is complete when the sync after the request comes back.
void probeOffer(Service& service, fs::Client& client, uint32_t node) {
  if (!service.registry || !service.core) return;
  auto probe = std::make_unique<OfferProbe>();
  probe->node = static_cast<pw_proxy*>(
      pw_registry_bind(service.registry, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (!probe->node) return;
  pw_proxy_add_object_listener(probe->node, &probe->listener, &offerEvents(), probe.get());
  pw_node_enum_params(reinterpret_cast<pw_node*>(probe->node), 0, SPA_PARAM_EnumFormat, 0,
                      UINT32_MAX, nullptr);
  probe->syncSeq = pw_core_sync(service.core, PW_ID_CORE, 0);
  client.probe = std::move(probe);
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
    if (client->serial == gone->serial) {
      markGone(*client);
      dropProbe(*client);
    }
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
  if (id != PW_ID_CORE) return;
  if (seq == service.syncSeq) {
    service.synced = true;
    pw_thread_loop_signal(service.loop, false);
  }
  for (fs::Client* client : service.clients) {
    if (client->probe && client->probe->syncSeq == seq) finishProbe(*client);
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
    for (fs::Client* client : service.clients) dropProbe(*client);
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

// ---- Buffers going back to the publisher --------------------------------------------------------

// Runs on the PipeWire thread. Queues the buffers that textures have given back.
void queueReturned(fs::Client& client) {
  std::vector<pw_buffer*> returned;
  {
    std::lock_guard<std::mutex> hold(client.frameLock);
    returned.swap(client.returned);
  }
  for (pw_buffer* buffer : returned) pw_stream_queue_buffer(client.stream, buffer);
}

// Runs on the PipeWire thread, when a texture has given its buffer back.
void onReturns(void* data, uint64_t count) {
  Service& service = *static_cast<Service*>(data);
  for (fs::Client* client : service.clients) {
    if (client->stream) queueReturned(*client);
  }
}

// The thread loop runs this library's callbacks until the process exits, so the library stays
// loaded from here on.
Service* makeService() {
  keep_loaded::keepLoaded();
  pw_init(nullptr, nullptr);
  auto made = std::make_unique<Service>();
  made->loop = pw_thread_loop_new("lumisip-pipewire", nullptr);
  if (!made->loop) return nullptr;
  pw_loop* loop = pw_thread_loop_get_loop(made->loop);
  made->context = pw_context_new(loop, nullptr, 0);
  if (!made->context) return nullptr;
  made->returnEvent = pw_loop_add_event(loop, onReturns, made.get());
  if (!made->returnEvent || pw_thread_loop_start(made->loop) < 0) return nullptr;
  return made.release();
}

// The service, made once, on the first request (whichever thread makes it), and never destroyed:
// the thread loop runs until the process exits. Null when no thread loop could be started.
Service* service() {
  static Service* const made = makeService();
  return made;
}

// ---- A client's stream --------------------------------------------------------------------------

// The EnumFormat that a client offers: the formats it takes, cheapest first, at any size and rate
// the publisher has.
const spa_pod* offeredFormat(spa_pod_builder& builder) {
  spa_rectangle size{320, 240}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
  spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&builder, kTaken[0].spa);  // the default
  for (const TakenFormat& format : kTaken) spa_pod_builder_id(&builder, format.spa);
  spa_pod_builder_pop(&builder, &choice);
  spa_pod_builder_add(
      &builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// Runs on the PipeWire thread.
void onStreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
  fs::Client& client = *static_cast<fs::Client*>(data);
  if (id != SPA_PARAM_Format) return;
  client.format.reset();
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw info{};
  if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 ||
      info.size.height == 0 || info.size.width > kMaxSide || info.size.height > kMaxSide) {
    return;
  }
  const TakenFormat* taken = takenFormat(info.format);
  if (!taken) return;
  VideoFormat format{taken->layout,
                     taken->pixelFormat,
                     info.size.width,
                     info.size.height,
                     (info.flags & SPA_VIDEO_FLAG_PREMULTIPLIED_ALPHA) != 0,
                     std::nullopt,
                     std::nullopt};
  if (info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT601) {
    format.matrix = pixel_convert::YuvMatrix::kBt601;
  }
  if (info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT709) {
    format.matrix = pixel_convert::YuvMatrix::kBt709;
  }
  if (info.color_range == SPA_VIDEO_COLOR_RANGE_16_235) {
    format.range = pixel_convert::YuvRange::kLimited;
  }
  if (info.color_range == SPA_VIDEO_COLOR_RANGE_0_255)
    format.range = pixel_convert::YuvRange::kFull;
  client.format = format;

  // Buffers the client can read from memory (no DMA-BUF), enough of them that the publisher has
  // one to draw in while the client holds two.
  uint8_t bytes[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
  pw_stream_update_params(client.stream, params, 1);
}

// Runs on the PipeWire thread. The frame that `buffer` holds in the negotiated format, with its
// planes in the buffer's mapped memory, or nullopt when it holds no whole one. The chunks are in
// memory that the publisher can write at any time, so each is read once.
std::optional<HeldFrame> wholeFrame(const fs::Client& client, pw_buffer* buffer) {
  if (!client.format) return std::nullopt;
  const VideoFormat& format = *client.format;
  const spa_buffer& spa = *buffer->buffer;
  frame_layout::Block blocks[3];
  uint32_t count = std::min<uint32_t>(spa.n_datas, 3);
  for (uint32_t i = 0; i < count; ++i) {
    const spa_data& data = spa.datas[i];
    if (!data.chunk) return std::nullopt;
    const volatile spa_chunk& shared = *data.chunk;
    blocks[i] = {data.data != nullptr, data.maxsize,
                 shared.offset,        shared.size,
                 shared.stride,        (shared.flags & SPA_CHUNK_FLAG_CORRUPTED) != 0};
  }
  std::optional<frame_layout::Planes> planes =
      frame_layout::locate(format.layout, format.width, format.height, blocks, count);
  if (!planes) return std::nullopt;
  HeldFrame frame{buffer, format, {}};
  frame.mapped = {format.layout, {}, {}, format.premultiplied, format.matrix, format.range};
  for (int plane = 0; plane < pixel_convert::planeCount(format.layout); ++plane) {
    const frame_layout::Plane& where = (*planes)[plane];
    frame.mapped.planes[plane] =
        static_cast<const uint8_t*>(spa.datas[where.block].data) + where.offset;
    frame.mapped.strides[plane] = where.stride;
  }
  return frame;
}

// Runs on the PipeWire thread. Keeps the newest whole frame of the dequeued buffers as the newest
// frame, and hands back every other buffer, the newest frame it replaces included.
void onStreamProcess(void* data) {
  fs::Client& client = *static_cast<fs::Client*>(data);
  queueReturned(client);
  std::optional<HeldFrame> chosen;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(client.stream)) {
    if (std::optional<HeldFrame> frame = wholeFrame(client, buffer)) {
      if (chosen) pw_stream_queue_buffer(client.stream, chosen->buffer);
      chosen = frame;
    } else {
      pw_stream_queue_buffer(client.stream, buffer);
    }
  }
  if (!chosen) return;
  pw_buffer* replaced = chosen->buffer;
  {
    std::lock_guard<std::mutex> hold(client.frameLock);
    if (!client.publisherGone) {
      replaced = client.newest.buffer;
      client.newest = *chosen;
    }
  }
  if (replaced) pw_stream_queue_buffer(client.stream, replaced);
}

// Runs on the PipeWire thread, or on the JavaScript thread while it stops or destroys the stream.
// The buffer is going: nothing may hold it. A texture converting from it is waited for (a
// conversion's time at most); no texture can be alive on the JavaScript thread while it stops
// the stream, since textures live only inside a grab.
void onStreamRemoveBuffer(void* data, pw_buffer* buffer) {
  fs::Client& client = *static_cast<fs::Client*>(data);
  Service* pipewire = service();
  std::unique_lock<std::mutex> hold(client.frameLock);
  // First the texture, which puts the buffer among the returned ones as it goes.
  if (pw_thread_loop_in_thread(pipewire->loop)) {
    client.lentBack.wait(hold, [&] { return client.lent != buffer; });
  }
  if (client.newest.buffer == buffer) client.newest = HeldFrame{};
  auto& returned = client.returned;
  returned.erase(std::remove(returned.begin(), returned.end(), buffer), returned.end());
}

const pw_stream_events& streamEvents() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = onStreamParamChanged;
    e.remove_buffer = onStreamRemoveBuffer;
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

// Runs on the JavaScript thread, with the thread loop's lock held, before the client's stream is
// disconnected. A buffer counts as busy to the publisher from the moment the stream takes it in
// until the stream queues it back, and that count lives in the buffer's shared memory, not in the
// link: a buffer the stream still holds when it goes stays busy, and the publisher can never draw
// into it again until it allocates new buffers (once the session manager has suspended its idle
// node). So every buffer the client holds is queued back first; that alone frees it for the
// publisher, with no process cycle to wait for.
void giveBuffersBack(fs::Client& client) {
  std::vector<pw_buffer*> held;
  {
    std::unique_lock<std::mutex> hold(client.frameLock);
    // A grab converting from a buffer puts it among the returned ones as it ends (none does: the
    // add-on never stops a client while it grabs from it).
    client.lentBack.wait(hold, [&] { return client.lent == nullptr; });
    held.swap(client.returned);
    if (client.newest.buffer) held.push_back(client.newest.buffer);
    client.newest = HeldFrame{};
  }
  for (pw_buffer* buffer : held) pw_stream_queue_buffer(client.stream, buffer);
}

// ---- Calls that the data loop has handed to the PipeWire thread --------------------------------

// A stream's node runs on the context's data loop, a thread of its own. A stream made without
// PW_STREAM_FLAG_RT_PROCESS learns of a new buffer there and hands its process call to the PipeWire
// thread: it queues the call on that thread's loop, with the stream as its data, and does not wait
// (pw_loop_invoke). pw_stream_disconnect stops the node, so that no further call is queued, but a
// call queued already stays queued: one queued while a JavaScript thread holds the thread loop's
// lock runs as soon as the lock is let go, and if the stream has been destroyed by then it walks
// the freed stream's listeners (libpipewire 0.3.65 crashes there, on the PipeWire thread). So a
// stream is destroyed only once those calls have run. The data loop is the only thread that queues
// them, and a loop runs its queue in order: a call that the data loop queues after them runs after
// them.
struct QueuedCallsFence {
  bool passed = false;  // guarded by the thread loop's lock
};

// Runs on the PipeWire thread, with the thread loop's lock held, after every call that the data
// loop had queued there before it.
int onFencePassed(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  static_cast<QueuedCallsFence*>(data)->passed = true;
  pw_thread_loop_signal(service()->loop, false);
  return 0;
}

// Runs on the data loop's thread: queues the fence on the PipeWire thread, behind the calls that
// this thread has queued there. It passes the fence on without reading it: the fence lives on the
// waiting thread's stack, and only the thread loop's lock orders what touches it.
int onFenceRelay(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  pw_loop_invoke(pw_thread_loop_get_loop(service()->loop), onFencePassed, 0, nullptr, 0, false,
                 data);
  return 0;
}

// Runs on a JavaScript thread, with the thread loop's lock held once (it is let go while it waits):
// returns once every call that the data loop has queued for the PipeWire thread so far has run.
void awaitQueuedCalls(Service& service) {
  if (pw_thread_loop_in_thread(service.loop)) return;
  QueuedCallsFence fence;
  pw_loop* dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(service.context));
  if (pw_loop_invoke(dataLoop, onFenceRelay, 0, nullptr, 0, false, &fence) < 0) return;
  while (!fence.passed) pw_thread_loop_wait(service.loop);
}

}  // namespace

// ---- The service --------------------------------------------------------------------------------

namespace frame_service {

// Runs on the JavaScript thread. The buffer goes back to the publisher, from the PipeWire thread.
Texture::~Texture() {
  {
    std::lock_guard<std::mutex> hold(client->frameLock);
    client->lent = nullptr;
    client->returned.push_back(frame.buffer);
  }
  client->lentBack.notify_all();
  pw_loop_signal_event(pw_thread_loop_get_loop(service()->loop), service()->returnEvent);
}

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
  Service* pipewire = service();
  if (!pipewire) return {};
  LoopLock hold(*pipewire);
  return pipewire->snapshot;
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

// The registry's events arrive on the PipeWire thread, whichever thread lists.
bool isMainThread() { return true; }

// The registry's events arrive on the PipeWire thread all the time; the directory takes them in
// at the end of the interval, so that what `servers` answers changes only here. Without the
// add-on's lock: everything it touches but directoryMade is guarded by the thread loop's lock.
void runCallingThreadFor(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Service* pipewire = service();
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
  Service* pipewire = service();
  if (!pipewire) return nullptr;
  // Made before the lock is taken, so that a client dropped on the way out goes after it is let go:
  // its deleter waits with the lock let go.
  std::shared_ptr<Client> client(new Client, [pipewire](Client* client) {
    LoopLock hold(*pipewire);
    auto& clients = pipewire->clients;
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    dropProbe(*client);
    if (client->stream) {
      // Stopped first, then destroyed only once no process call of its is still queued
      // (awaitQueuedCalls); one that runs meanwhile finds the stream stopped and the client alive.
      pw_stream_disconnect(client->stream);
      awaitQueuedCalls(*pipewire);
      pw_stream_destroy(client->stream);
    }
    delete client;
  });
  LoopLock hold(*pipewire);
  client->serial = description->serial;
  pipewire->clients.push_back(client.get());

  // A connection that the daemon dropped (it has restarted) is replaced; its streams keep it
  // until they are destroyed.
  if (device->connection->lost) {
    if (std::shared_ptr<Connection> fresh = connectToDaemon(*pipewire)) device->connection = fresh;
  }
  client->connection = device->connection;
  auto publisher = std::find_if(pipewire->live.begin(), pipewire->live.end(),
                                [&](const Publisher& p) { return p.serial == client->serial; });
  if (publisher == pipewire->live.end() || client->connection->lost) {
    client->publisherGone = true;  // no stream yet: no other thread sees the client
    return client;
  }
  probeOffer(*pipewire, *client, publisher->node);
  std::string target = std::to_string(client->serial);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
                                           "lumisip", PW_KEY_TARGET_OBJECT, target.c_str(),
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  client->stream = pw_stream_new(client->connection->core, "lumisip", props);
  if (!client->stream) return nullptr;
  pw_stream_add_listener(client->stream, &client->streamListener, &streamEvents(), client.get());
  uint8_t bytes[1024];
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
  Service* pipewire = service();
  if (pipewire && client.stream) {
    LoopLock hold(*pipewire);
    dropProbe(client);
    giveBuffersBack(client);
    pw_stream_disconnect(client.stream);
  }
  std::lock_guard<std::mutex> hold(client.frameLock);
  client.newest = HeldFrame{};
}

bool clientIsValid(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  return !client.publisherGone && client.unusableOffer.empty();
}

bool clientHasNewFrame(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  return client.newest.buffer != nullptr;
}

std::shared_ptr<Texture> clientNewFrameImage(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  if (!client.newest.buffer || client.lent) return nullptr;
  auto texture = std::make_shared<Texture>(client.shared_from_this(), client.newest);
  client.lent = client.newest.buffer;
  client.newest = HeldFrame{};
  return texture;
}

uint64_t texturePixelFormat(const Texture& texture) { return texture.frame.format.pixelFormat; }
uint64_t textureWidth(const Texture& texture) { return texture.frame.format.width; }
uint64_t textureHeight(const Texture& texture) { return texture.frame.format.height; }

std::optional<MappedFrame> textureMappedFrame(const Texture& texture) {
  return texture.frame.mapped;
}

std::vector<std::string> clientUnusableOffer(Client& client) {
  std::lock_guard<std::mutex> hold(client.frameLock);
  return client.unusableOffer;
}

// Every frame is converted from the publisher's memory (textureMappedFrame); a read-back writes
// the rows of 4-byte layouts as they are, and zeros for any other.
void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel) {
  const HeldFrame& frame = texture.frame;
  Layout layout = frame.format.layout;
  bool packed4 = layout == Layout::kRgba || layout == Layout::kRgbx || layout == Layout::kBgra ||
                 layout == Layout::kBgrx || layout == Layout::kXbgr || layout == Layout::kXrgb;
  bool inside = region.x + region.width <= frame.format.width &&
                region.y + region.height <= frame.format.height;
  for (uint64_t row = 0; row < region.height; ++row) {
    uint8_t* out = destination + row * bytesPerRow;
    if (packed4 && inside) {
      std::memcpy(
          out, frame.mapped.planes[0] + (region.y + row) * frame.mapped.strides[0] + region.x * 4,
          region.width * 4);
    } else {
      std::memset(out, 0, region.width * 4);
    }
  }
}

void extendExports(Napi::Env, Napi::Object) {}

}  // namespace frame_service
