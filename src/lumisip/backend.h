// What the lumisip add-on asks of a frame backend, in lumisip's own terms: the servers that other
// applications publish, a client of one of them, the client's newest frame, closing it. One
// backend is linked into each build: macos/driver.cc over Syphon's seam (macos/frame_service.h,
// which the .mm file translates and the stand-in in sim/ implements in test builds), or linux/
// (PipeWire).
//
// The add-on checks every argument, numbers the clients, converts the frames and decides what
// JavaScript sees. Every operation below is called on a JavaScript thread (the main thread or a
// worker's) with the add-on's lock held, so no two run at once, except awaitAnnouncements, which
// the add-on calls without it, and the listing that listsOnAnyThread allows on a thread of the
// add-on's own. A backend may run threads of its own (the Linux one runs PipeWire's loop on one);
// the only calls they make into the add-on are those of each client's ClientEvents.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumisip/pixel/pixel_convert.h"

namespace lumisip_backend {

// One server, as the directory describes it; a value the server did not give is empty.
struct ServerInfo {
  std::string name;
  std::string appName;
  std::string uuid;
};

// Asks for the process-wide directory of servers, which starts on the first request and runs for
// the rest of the process. The add-on asks once from initDirectory and on every listServers.
void startDirectory();

// Whether the calling thread takes in the directory's server announcements while it waits in
// awaitAnnouncements (on macOS only the main thread does: Syphon's arrive on its run loop).
bool callingThreadTakesAnnouncements();

// Lets the directory take in the announcements that wait for the calling thread, for `seconds`.
// Called without the add-on's lock: other operations may run on other threads meanwhile.
void awaitAnnouncements(double seconds);

// The servers the directory knows, in its own order; none before the first startDirectory.
std::vector<ServerInfo> servers();

// Whether startDirectory, awaitAnnouncements and servers may also be called on a thread that runs
// no JavaScript (with the add-on's lock held, as on a JavaScript thread): true where the directory
// lives on a thread of the backend's own (Linux), false where it takes announcements in on the
// main thread's run loop only (macOS).
bool listsOnAnyThread();

// What a client tells the add-on as it happens. Called on the backend's threads (PipeWire's,
// Syphon's) or on a JavaScript thread inside an operation or a stand-in's control call, with or
// without the add-on's lock; an implementation takes only a lock of its own, never blocks and
// never calls into the backend. A backend holds its client's events until the client is dropped.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // The client's newest frame has changed: a poll now gives a frame, unless one took it already.
  virtual void frameArrived() = 0;
  // The client cannot deliver any more: its server has gone, or offers no format it can take.
  // Called at least once from then on (more than once is allowed).
  virtual void clientUnusable() = 0;
};

// A connection to one server.
class Client {
 public:
  virtual ~Client() = default;
};

// A client of the server with this UUID, which tells `events` what happens to it; null when the
// directory knows no such server or no client can be made. The clients share what the backend
// needs to make them (on macOS a Metal device), from the first client on until allClientsClosed.
std::shared_ptr<Client> openClient(const std::string& uuid, std::shared_ptr<ClientEvents> events);

// Disconnects the client from its server; it gives no frame after this. The add-on drops its
// handle right after.
void closeClient(Client& client);

// Every client is closed and dropped (stopAll): the backend lets go of what clients share.
void allClientsClosed();

// The newest frame of a client, readable while `hold` lives.
struct Frame {
  uint64_t width = 0;
  uint64_t height = 0;
  // The frame's pixel format, as the frame log line names it (the add-on writes the line when
  // this text changes).
  std::string format;
  // Where its bytes are:
  // - kMapped: in the backend's memory, converted from `source` (whose width and height are the
  //   frame's);
  // - kReadBack: read back into the destination first (`readBack`), as pixels of `order`,
  //   premultiplied, and converted there;
  // - kUnsupported: in a format the add-on cannot convert; the frame is used up all the same.
  enum class Bytes { kMapped, kReadBack, kUnsupported } bytes = Bytes::kUnsupported;
  pixel_convert::Source source{};
  pixel_convert::PixelOrder order = pixel_convert::PixelOrder::kRgba;
  // Writes every row of the frame, `bytesPerRow` apart, 4 bytes a pixel, in the order the server
  // keeps them: top row first for most, bottom row first for a macOS server that draws with OpenGL
  // (it draws into the shared surface with its origin at the bottom).
  std::function<void(uint8_t* destination, size_t bytesPerRow)> readBack;
  std::shared_ptr<const void> hold;
};

// What a poll of a client found.
struct Poll {
  enum class What {
    kNothing,   // no frame that this client has not given out yet
    kFrame,     // `frame`, given out now
    kUnusable,  // the client cannot deliver: its server has gone, or offers no format the
                // client can take (`offered`, by name; empty when the server has gone or its
                // offer is not known)
  } what = What::kNothing;
  Frame frame;
  std::vector<std::string> offered;
};

// The client's newest frame, given out once.
Poll takeNewestFrame(Client& client);

// Adds the backend's own exports to the module's; only the stand-in's build has any.
void extendExports(Napi::Env env, Napi::Object exports);

}  // namespace lumisip_backend
