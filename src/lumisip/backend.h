// What the lumisip add-on asks of a frame backend, in lumisip's own terms: the servers that other
// applications publish, a client of one of them, the client's newest frame, closing it. One
// backend is linked into each build: macos/ (the driver over Syphon's seam; the stand-in of that
// seam in test builds) or linux/ (PipeWire).
//
// The add-on checks every argument, numbers the clients, converts the frames and decides what
// JavaScript sees. Every operation below is called on a JavaScript thread (the main thread or a
// worker's) with the add-on's lock held, so no two run at once, except awaitAnnouncements, which
// the add-on calls without it. A backend never calls into the add-on.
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

// Starts the process-wide directory of servers, if it has not started; it runs for the rest of
// the process.
void startDirectory();

// Whether the calling thread takes in the directory's server announcements while it waits in
// awaitAnnouncements (on macOS only the main thread does: Syphon's arrive on its run loop).
bool callingThreadTakesAnnouncements();

// Lets the directory take in the announcements that wait for the calling thread, for `seconds`.
// Called without the add-on's lock: other operations may run on other threads meanwhile.
void awaitAnnouncements(double seconds);

// The servers the directory knows, in its own order.
std::vector<ServerInfo> servers();

// A connection to one server.
class Client {
 public:
  virtual ~Client() = default;
};

// A client of the server with this UUID; null when there is no such server or no client can be
// made.
std::shared_ptr<Client> openClient(const std::string& uuid);

// Disconnects the client from its server; it gives no frame after this.
void closeClient(Client& client);

// Every client is closed (stopAll): the backend lets go of what clients share.
void allClientsClosed();

// The newest frame of a client, readable while `hold` lives.
struct Frame {
  uint64_t width = 0;
  uint64_t height = 0;
  std::string format;  // the frame's pixel format, as the frame log line names it
  // Where its bytes are: converted from the backend's memory (`source`, with width and height),
  // or read back into the destination first and converted there (`readBack`, pixels of `order`,
  // premultiplied); kUnsupported where they are in a format the add-on cannot convert.
  enum class Bytes { kMapped, kReadBack, kUnsupported } bytes = Bytes::kUnsupported;
  pixel_convert::Source source{};
  pixel_convert::PixelOrder order = pixel_convert::PixelOrder::kRgba;
  // Writes the frame's rows, top row first, `bytesPerRow` apart, 4 bytes a pixel.
  std::function<void(uint8_t* destination, size_t bytesPerRow)> readBack;
  std::shared_ptr<const void> hold;
};

// What a poll of a client found.
struct Poll {
  enum class What {
    kNothing,   // no frame that this client has not given out yet
    kFrame,     // `frame`, given out now
    kUnusable,  // the client cannot take any format its server offers (`offered`, by name;
                // empty while the offer is not known)
  } what = What::kNothing;
  Frame frame;
  std::vector<std::string> offered;
};

// The client's newest frame, given out once.
Poll takeNewestFrame(Client& client);

// Adds the backend's own exports to the module's; only the stand-in has any.
void extendExports(Napi::Env env, Napi::Object exports);

}  // namespace lumisip_backend
