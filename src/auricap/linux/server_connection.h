// The one connection of the service to the sound server, shared by listings and captures (one per
// loop thread: one that takes over from a hung one makes its own). Made on first use, never
// autospawning a server; when it is lost, everything that relies on it hears so, and the next use
// makes a new one. Every function runs on the loop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace server_connection {

// Why a request or a capture failed, in the words of libpulse or of the C library.
struct Error {
  std::string text;
};

// Something that relies on the connection: a request in flight or a running capture.
class Listener {
 public:
  virtual ~Listener() = default;
  // A sink input was added, changed or removed.
  virtual void sinkInputChanged(pa_context* context, pa_subscription_event_type_t type,
                                uint32_t index) {}
  // The connection is gone: its operations and streams are cancelled and no callback of theirs
  // runs any more. The listener is removed before this is called.
  virtual void connectionLost(const Error& error) = 0;
};

// Calls `ready` with the connection once it is ready, at once where it is, or `failed` with the
// reason it could not be made.
void whenReady(std::function<void(pa_context*)> ready, std::function<void(const Error&)> failed);

void addListener(Listener* listener);
void removeListener(Listener* listener);

// The library's text for an error code. Any thread.
Error libraryError(int code);

}  // namespace server_connection
