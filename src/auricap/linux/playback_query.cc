// The questions about playback streams; see playback_query.h. A query owns itself: it is freed
// once it has called `done`, or when it is cancelled.

#include "auricap/linux/playback_query.h"

#include <utility>

namespace playback_query {

Query::Query(Done done) : done_(std::move(done)) { server_connection::addListener(this); }

Query::~Query() {
  server_connection::removeListener(this);
  // A slot is non-null only until its operation's last callback. The operation carries this query
  // as its userdata, so one left running would call back into freed memory.
  for (pa_operation* operation : {inputsAsked_, clientsAsked_}) {
    if (!operation) continue;
    pa_operation_cancel(operation);  // its callback never runs
    pa_operation_unref(operation);
  }
  // Each Input holds a raw pointer to its own copy of the properties, freed here whether the query
  // finished or was cancelled.
  for (Input& input : inputs_) pa_proplist_free(input.properties);
}

void Query::ended(pa_operation** slot) {
  // The null slot is what tells the other callback that this answer is in, and keeps the
  // destructor from cancelling an operation that is over.
  if (*slot) pa_operation_unref(*slot);
  *slot = nullptr;
}

Query* Query::listAll(pa_context* context, Done done) {
  auto* query = new Query(std::move(done));
  // Both listings are under way at once and may end in either order; the one that ends last
  // reports.
  query->inputsAsked_ = pa_context_get_sink_input_info_list(context, inputListed, query);
  query->clientsAsked_ = pa_context_get_client_info_list(context, clientListed, query);
  if (!query->inputsAsked_ || !query->clientsAsked_) {
    server_connection::Error error = server_connection::libraryError(pa_context_errno(context));
    query->finish(&error);
  }
  return query;
}

Query* Query::lookUp(pa_context* context, uint32_t index, Done done) {
  auto* query = new Query(std::move(done));
  query->inputsAsked_ = pa_context_get_sink_input_info(context, index, inputFound, query);
  if (!query->inputsAsked_) {
    server_connection::Error error = server_connection::libraryError(pa_context_errno(context));
    query->finish(&error);
  }
  return query;
}

void Query::cancel() { delete this; }

void Query::connectionLost(const server_connection::Error& error) { finish(&error); }

// Reports what was gathered, or the error, and frees the query.
void Query::finish(const server_connection::Error* error) {
  // The playbacks live only for the call of done_. A client index that was not listed finds null,
  // which leaves the identity to the input's own properties. The query is gone on return, so
  // callers touch no member afterwards.
  if (error) {
    done_(nullptr, error);
  } else {
    std::vector<Playback> playbacks;
    playbacks.reserve(inputs_.size());
    for (const Input& input : inputs_) {
      playbacks.push_back({input.index, playback_identity::identityOf(
                                            input.properties, clients_.find(input.client))});
    }
    done_(&playbacks, nullptr);
  }
  delete this;
}

void Query::inputListed(pa_context* context, const pa_sink_input_info* info, int eol,
                        void* userdata) {
  auto* self = static_cast<Query*>(userdata);
  if (eol == 0) {
    // libpulse keeps info valid only during this callback, hence the copy.
    self->inputs_.push_back({info->index, info->client, pa_proplist_copy(info->proplist)});
    return;
  }
  ended(&self->inputsAsked_);
  if (eol < 0) {
    server_connection::Error error = server_connection::libraryError(pa_context_errno(context));
    // The client listing may still be running; the destructor cancels it.
    return self->finish(&error);
  }
  if (!self->clientsAsked_) self->finish(nullptr);
}

// A listing of clients that fails leaves the inputs without their clients' properties.
void Query::clientListed(pa_context*, const pa_client_info* info, int eol, void* userdata) {
  auto* self = static_cast<Query*>(userdata);
  if (eol == 0) {
    self->clients_.add(info->index, info->proplist);
    return;
  }
  ended(&self->clientsAsked_);
  // After a lookUp, inputsAsked_ is already null here, so the single client's answer always
  // finishes the query.
  if (!self->inputsAsked_) self->finish(nullptr);
}

void Query::inputFound(pa_context* context, const pa_sink_input_info* info, int eol,
                       void* userdata) {
  auto* self = static_cast<Query*>(userdata);
  if (eol == 0) {
    self->inputs_.push_back({info->index, info->client, pa_proplist_copy(info->proplist)});
    return;
  }
  ended(&self->inputsAsked_);
  // An error here is a sink input that is gone already: no playback.
  if (eol < 0) {
    for (Input& input : self->inputs_) pa_proplist_free(input.properties);
    // Emptied after the frees so that the destructor does not free the same lists again.
    self->inputs_.clear();
  }
  // The client is asked for only when the input gives no usable process id: "4321" finishes at
  // once, while a missing one or "43x" parses to 0 and costs a second request. If that request
  // cannot be made, the input is reported with what it has.
  if (self->inputs_.size() == 1 && self->inputs_[0].client != PA_INVALID_INDEX &&
      playback_identity::identityOf(self->inputs_[0].properties, nullptr).processID == 0) {
    self->clientsAsked_ =
        pa_context_get_client_info(context, self->inputs_[0].client, clientListed, self);
    if (self->clientsAsked_) return;
  }
  self->finish(nullptr);
}

}  // namespace playback_query
