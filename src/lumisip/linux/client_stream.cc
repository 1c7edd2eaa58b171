// A client of lumisip's Linux backend: a capture stream linked to one publisher, which keeps the
// newest whole frame's buffer dequeued and hands the one before it back. The add-on's poll takes
// that buffer as the frame (a LentFrame) and converts it straight from the publisher's memory;
// when the frame is let go, the buffer goes back to the publisher. This file implements the
// client operations of backend.h.
//
// The streams live on a connection to the daemon of their own, made by the first client and
// shared by every client made until all are closed; one that the daemon has dropped is replaced
// when the next client is made. The stream's callbacks run on the PipeWire thread
// (pipewire_loop.h); they record what they are told, pass buffers on, and tell the client's events
// (backend.h) when the newest frame changes and when the client turns unusable.

#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumisip/backend.h"
#include "lumisip/linux/directory.h"
#include "lumisip/linux/frame_layout.h"
#include "lumisip/linux/pipewire_loop.h"
#include "lumisip/linux/video_formats.h"

namespace lumisip_linux {
namespace {

using lumisip_backend::Frame;
using lumisip_backend::Poll;

// One connection to the daemon, held by the clients' shared connection (gConnection) and by every
// stream made on it.
struct Connection {
  pw_core* core = nullptr;
  spa_hook coreListener{};
  bool lost = false;  // the daemon dropped it; guarded by the thread loop's lock
};

// One frame in a dequeued buffer: the buffer, its format, and where its planes are in the
// buffer's memory.
struct HeldFrame {
  pw_buffer* buffer = nullptr;
  VideoFormat format{};
  pixel_convert::Source source{};
};

struct StreamClient final : lumisip_backend::Client,
                            PublisherWatch,
                            std::enable_shared_from_this<StreamClient> {
  explicit StreamClient(uint64_t serial) : PublisherWatch(serial) {}
  ~StreamClient() override;

  // Runs on the PipeWire thread (see PublisherWatch).
  void publisherGone() override;
  // Runs on the PipeWire thread (see PublisherWatch).
  void offerUnusable(const std::vector<std::string>& offered) override;

  std::shared_ptr<Connection> connection;  // the one its stream lives on
  // Told of new frames and of the client's end; set before the stream is made, never changed.
  std::shared_ptr<lumisip_backend::ClientEvents> events;
  pw_stream* stream = nullptr;  // made, stopped and destroyed with the thread loop's lock held
  spa_hook streamListener{};
  bool followed = false;  // the directory follows its publisher; with the thread loop's lock held

  // The settled format, or none while there is none that a frame can be taken in. Set on the
  // PipeWire thread only.
  std::optional<VideoFormat> format;

  // Guards what follows, which the PipeWire thread and the JavaScript thread both use. Lock order:
  // the thread loop's lock, then frameLock.
  std::mutex frameLock;
  HeldFrame newest;                  // dequeued and not given out; buffer null when none
  pw_buffer* lent = nullptr;         // given out as a frame, whose memory is being read
  std::condition_variable lentBack;  // notified when `lent` is cleared
  std::vector<pw_buffer*> returned;  // given back by frames; queued on the PipeWire thread
  bool gone = false;                 // the publisher, or the connection to the daemon, has gone
  std::vector<std::string> unusableOffer;  // the publisher's formats when none can be taken
};

// A frame lent to the add-on; the only handle on its buffer until it is dropped.
struct LentFrame {
  LentFrame(std::shared_ptr<StreamClient> owner, pw_buffer* lent)
      : client(std::move(owner)), buffer(lent) {}
  LentFrame(const LentFrame&) = delete;
  LentFrame& operator=(const LentFrame&) = delete;
  ~LentFrame();

  std::shared_ptr<StreamClient> client;  // keeps the stream, and so the buffer, alive
  pw_buffer* buffer;
};

// Guarded by the add-on's lock (only openClient and allClientsClosed touch it), and replaced with
// the thread loop's lock held too: the connection that new clients' streams are made on.
std::shared_ptr<Connection> gConnection;
// Guarded by the thread loop's lock: every client not yet destroyed, and every connection.
std::vector<StreamClient*> gClients;
// Signalled when a frame gives its buffer back; made with the thread loop's lock held by the
// first client, and never removed.
std::atomic<spa_source*> gReturnEvent{nullptr};

// Runs on the PipeWire thread. Marks the client's publisher as gone and forgets its newest frame
// (whose buffer stays dequeued until the stream goes).
void markGone(StreamClient& client) {
  {
    std::lock_guard<std::mutex> hold(client.frameLock);
    client.gone = true;
    client.newest = HeldFrame{};
  }
  client.events->clientUnusable();
}

void StreamClient::publisherGone() { markGone(*this); }

void StreamClient::offerUnusable(const std::vector<std::string>& offered) {
  {
    std::lock_guard<std::mutex> hold(frameLock);
    unusableOffer = offered;
  }
  events->clientUnusable();
}

// ---- Buffers going back to the publisher --------------------------------------------------------

// Runs on the PipeWire thread. Queues the buffers that frames have given back.
void queueReturned(StreamClient& client) {
  std::vector<pw_buffer*> returned;
  {
    std::lock_guard<std::mutex> hold(client.frameLock);
    returned.swap(client.returned);
  }
  for (pw_buffer* buffer : returned) pw_stream_queue_buffer(client.stream, buffer);
}

// Runs on the PipeWire thread, when a frame has given its buffer back.
void onReturns(void* data, uint64_t count) {
  for (StreamClient* client : gClients) {
    if (client->stream) queueReturned(*client);
  }
}

// Runs on the JavaScript thread. The buffer goes back to the publisher, from the PipeWire thread.
LentFrame::~LentFrame() {
  {
    std::lock_guard<std::mutex> hold(client->frameLock);
    client->lent = nullptr;
    client->returned.push_back(buffer);
  }
  client->lentBack.notify_all();
  pw_loop_signal_event(pw_thread_loop_get_loop(pipewire()->loop), gReturnEvent.load());
}

// Runs on the JavaScript thread, with the thread loop's lock held, before the client's stream is
// disconnected. A buffer counts as busy to the publisher from the moment the stream takes it in
// until the stream queues it back, and that count lives in the buffer's shared memory, not in the
// link: a buffer the stream still holds when it goes stays busy, and the publisher can never draw
// into it again until it allocates new buffers (once the session manager has suspended its idle
// node). So every buffer the client holds is queued back first; that alone frees it for the
// publisher, with no process cycle to wait for.
void giveBuffersBack(StreamClient& client) {
  std::vector<pw_buffer*> held;
  {
    std::unique_lock<std::mutex> hold(client.frameLock);
    // A grab converting from a buffer puts it among the returned ones as it ends (none does: the
    // add-on never closes a client while it grabs from it).
    client.lentBack.wait(hold, [&] { return client.lent == nullptr; });
    held.swap(client.returned);
    if (client.newest.buffer) held.push_back(client.newest.buffer);
    client.newest = HeldFrame{};
  }
  for (pw_buffer* buffer : held) pw_stream_queue_buffer(client.stream, buffer);
}

// ---- The stream ---------------------------------------------------------------------------------

// Runs on the PipeWire thread. A Format param settles the stream's format (or clears it, for one
// that frames cannot be taken in); the client then asks for buffers it can read.
void onStreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
  StreamClient& client = *static_cast<StreamClient*>(data);
  if (id != SPA_PARAM_Format) return;
  client.format = settledFormat(param);
  if (!client.format) return;
  uint8_t bytes[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[] = {bufferRequest(builder)};
  pw_stream_update_params(client.stream, params, 1);
}

// Runs on the PipeWire thread. The frame that `buffer` holds in the settled format, with its
// planes in the buffer's mapped memory, or nullopt when it holds no whole one. The chunks are in
// memory that the publisher can write at any time, so each is read once. BT.601 limited range
// stands where the publisher names no matrix or range, as cameras and players mean then.
std::optional<HeldFrame> wholeFrame(const StreamClient& client, pw_buffer* buffer) {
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
  pixel_convert::Source& source = frame.source;
  source.layout = format.layout;
  source.width = format.width;
  source.height = format.height;
  for (int plane = 0; plane < pixel_convert::planeCount(format.layout); ++plane) {
    const frame_layout::Plane& where = (*planes)[plane];
    source.planes[plane] = static_cast<const uint8_t*>(spa.datas[where.block].data) + where.offset;
    source.strides[plane] = where.stride;
  }
  source.premultiplied = format.premultiplied;
  source.matrix = format.matrix.value_or(pixel_convert::YuvMatrix::kBt601);
  source.range = format.range.value_or(pixel_convert::YuvRange::kLimited);
  return frame;
}

// Runs on the PipeWire thread. Keeps the newest whole frame of the dequeued buffers as the newest
// frame, and hands back every other buffer, the newest frame it replaces included.
void onStreamProcess(void* data) {
  StreamClient& client = *static_cast<StreamClient*>(data);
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
  bool kept = false;
  {
    std::lock_guard<std::mutex> hold(client.frameLock);
    if (!client.gone) {
      replaced = client.newest.buffer;
      client.newest = *chosen;
      kept = true;
    }
  }
  if (replaced) pw_stream_queue_buffer(client.stream, replaced);
  if (kept) client.events->frameArrived();
}

// Runs on the PipeWire thread, or on the JavaScript thread while it stops or destroys the stream.
// The buffer is going: nothing may hold it. A frame converting from it is waited for (a
// conversion's time at most); no frame can be alive on the JavaScript thread while it stops the
// stream, since frames live only inside a grab.
void onStreamRemoveBuffer(void* data, pw_buffer* buffer) {
  StreamClient& client = *static_cast<StreamClient*>(data);
  std::unique_lock<std::mutex> hold(client.frameLock);
  // First the frame, which puts the buffer among the returned ones as it goes.
  if (pw_thread_loop_in_thread(pipewire()->loop)) {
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

// ---- The streams' connection --------------------------------------------------------------------

// Runs on the PipeWire thread.
void onConnectionError(void* data, uint32_t id, int seq, int res, const char* message) {
  Connection& connection = *static_cast<Connection*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  connection.lost = true;
  for (StreamClient* client : gClients) {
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
std::shared_ptr<Connection> connectToDaemon(PipeWire& pipewire) {
  pw_core* core = pw_context_connect(pipewire.context, nullptr, 0);
  if (!core) return nullptr;
  PipeWire* loop = &pipewire;
  std::shared_ptr<Connection> connection(new Connection, [loop](Connection* connection) {
    LoopLock hold(*loop);
    spa_hook_remove(&connection->coreListener);
    pw_core_disconnect(connection->core);
    delete connection;
  });
  connection->core = core;
  pw_core_add_listener(core, &connection->coreListener, &connectionEvents(), connection.get());
  return connection;
}

// Runs on the JavaScript thread that drops the client's last handle (with the add-on's lock held).
// The stream is stopped first, then destroyed only once no process call of its is still queued
// (awaitQueuedCalls); one that runs meanwhile finds the stream stopped and the client alive.
StreamClient::~StreamClient() {
  PipeWire& loop = *pipewire();
  LoopLock hold(loop);
  gClients.erase(std::remove(gClients.begin(), gClients.end(), this), gClients.end());
  if (followed) unfollow(*this);
  if (stream) {
    pw_stream_disconnect(stream);
    awaitQueuedCalls(loop);
    pw_stream_destroy(stream);
  }
}

}  // namespace
}  // namespace lumisip_linux

// ---- The client operations of backend.h ---------------------------------------------------------

namespace lumisip_backend {

using lumisip_linux::LoopLock;
using lumisip_linux::PipeWire;
using lumisip_linux::StreamClient;

// The publisher is looked up in the directory by the uuid before the connection is made, so a
// connect to no server makes none.
std::shared_ptr<Client> openClient(const std::string& uuid, std::shared_ptr<ClientEvents> events) {
  std::optional<uint64_t> serial = lumisip_linux::publisherSerial(uuid);
  PipeWire* pipewire = lumisip_linux::pipewire();
  if (!serial || !pipewire) return nullptr;
  auto& connection = lumisip_linux::gConnection;
  if (!connection) {
    LoopLock hold(*pipewire);
    connection = lumisip_linux::connectToDaemon(*pipewire);
  }
  if (!connection) return nullptr;
  // Made before the lock is taken, so that a client dropped on the way out goes after it is let
  // go: its destructor waits with the lock let go.
  auto client = std::make_shared<StreamClient>(*serial);
  client->events = std::move(events);
  LoopLock hold(*pipewire);
  lumisip_linux::gClients.push_back(client.get());
  if (!lumisip_linux::gReturnEvent.load()) {
    lumisip_linux::gReturnEvent = pw_loop_add_event(pw_thread_loop_get_loop(pipewire->loop),
                                                    lumisip_linux::onReturns, nullptr);
    if (!lumisip_linux::gReturnEvent.load()) return nullptr;
  }

  // A connection that the daemon dropped (it has restarted) is replaced; its streams keep it
  // until they are destroyed.
  if (connection->lost) {
    if (auto fresh = lumisip_linux::connectToDaemon(*pipewire)) connection = fresh;
  }
  client->connection = connection;
  if (client->connection->lost || !lumisip_linux::follow(*client)) {
    client->gone = true;  // no stream yet: no other thread sees the client
    client->events->clientUnusable();
    return client;
  }
  client->followed = true;
  std::string target = std::to_string(*serial);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
                                           "lumisip", PW_KEY_TARGET_OBJECT, target.c_str(),
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  client->stream = pw_stream_new(client->connection->core, "lumisip", props);
  if (!client->stream) return nullptr;
  pw_stream_add_listener(client->stream, &client->streamListener, &lumisip_linux::streamEvents(),
                         client.get());
  uint8_t bytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[] = {lumisip_linux::clientOffer(builder)};
  auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
  if (pw_stream_connect(client->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    return nullptr;
  }
  return client;
}

// Every buffer the client holds goes back to the publisher before the stream is disconnected.
void closeClient(Client& handle) {
  StreamClient& client = static_cast<StreamClient&>(handle);
  PipeWire* pipewire = lumisip_linux::pipewire();
  if (pipewire && client.stream) {
    LoopLock hold(*pipewire);
    if (client.followed) lumisip_linux::unfollow(client);
    client.followed = false;
    lumisip_linux::giveBuffersBack(client);
    pw_stream_disconnect(client.stream);
  }
  std::lock_guard<std::mutex> hold(client.frameLock);
  client.newest = lumisip_linux::HeldFrame{};
}

// The streams' connection goes once the last stream made on it is destroyed.
void allClientsClosed() { lumisip_linux::gConnection.reset(); }

Poll takeNewestFrame(Client& handle) {
  StreamClient& client = static_cast<StreamClient&>(handle);
  Poll poll;
  std::lock_guard<std::mutex> hold(client.frameLock);
  if (client.gone || !client.unusableOffer.empty()) {
    poll.what = Poll::What::kUnusable;
    poll.offered = client.unusableOffer;
    return poll;
  }
  if (!client.newest.buffer || client.lent) return poll;
  const lumisip_linux::HeldFrame& newest = client.newest;
  poll.what = Poll::What::kFrame;
  poll.frame.width = newest.format.width;
  poll.frame.height = newest.format.height;
  poll.frame.format = newest.format.logName;
  poll.frame.bytes = Frame::Bytes::kMapped;
  poll.frame.source = newest.source;
  poll.frame.hold =
      std::make_shared<lumisip_linux::LentFrame>(client.shared_from_this(), newest.buffer);
  client.lent = newest.buffer;
  client.newest = lumisip_linux::HeldFrame{};
  return poll;
}

// The Linux backend adds no exports of its own.
void extendExports(Napi::Env, Napi::Object) {}

}  // namespace lumisip_backend
