// The questions the service asks the server about playback streams: every sink input with its
// client (one listing of each, whatever the number of streams), or one sink input. Every function
// runs on the loop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <vector>

#include "auricap/linux/playback_identity.h"
#include "auricap/linux/server_connection.h"

namespace playback_query {

struct Playback {
  uint32_t index;  // of the sink input
  playback_identity::Identity identity;
};

// The playbacks in the server's order, or the error. Called once, unless the query is cancelled.
using Done = std::function<void(const std::vector<Playback>* playbacks,
                                const server_connection::Error* error)>;

class Query : public server_connection::Listener {
 public:
  // Every sink input of the connection, with the properties of its client.
  static Query* listAll(pa_context* context, Done done);
  // One sink input; with its client's properties where it does not name its process. A sink
  // input that is gone by then gives no playback.
  static Query* lookUp(pa_context* context, uint32_t index, Done done);

  // Forgets the query: `done` is never called.
  void cancel();

  void connectionLost(const server_connection::Error& error) override;

 private:
  struct Input {
    uint32_t index;
    uint32_t client;
    pa_proplist* properties;
  };

  explicit Query(Done done);
  ~Query() override;
  void finish(const server_connection::Error* error);
  // The operation's last callback has come: it is let go of, and never cancelled.
  static void ended(pa_operation** slot);

  static void inputListed(pa_context* context, const pa_sink_input_info* info, int eol,
                          void* userdata);
  static void inputFound(pa_context* context, const pa_sink_input_info* info, int eol,
                         void* userdata);
  static void clientListed(pa_context* context, const pa_client_info* info, int eol,
                           void* userdata);

  Done done_;
  pa_operation* inputsAsked_ = nullptr;  // until its last callback
  pa_operation* clientsAsked_ = nullptr;
  std::vector<Input> inputs_;
  playback_identity::Clients clients_;
};

}  // namespace playback_query
