// Who plays a sink input: the application's name, identifier and process id, read from the
// sink input's properties and, for what it lacks, from its client's. Applications that speak
// PipeWire directly (pw-play, mpv) leave the process on the client alone, where PipeWire also
// records the process id that the socket's credentials give (pipewire.sec.pid). Any thread.
#pragma once

#include <pulse/proplist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace playback_identity {

struct Identity {
  std::optional<std::string> name;        // application.name
  std::optional<std::string> identifier;  // application.id, else application.process.binary
  int32_t processID = 0;                  // 0: none that is a positive decimal
};

// `client` may be null: the sink input has no client, or it is not known.
Identity identityOf(const pa_proplist* input, const pa_proplist* client);

// The properties of the server's clients, by client index, as one listing gave them.
class Clients {
 public:
  void add(uint32_t index, const pa_proplist* properties);
  const pa_proplist* find(uint32_t index) const;

 private:
  struct Free {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
  };
  std::map<uint32_t, std::unique_ptr<pa_proplist, Free>> clients_;
};

}  // namespace playback_identity
