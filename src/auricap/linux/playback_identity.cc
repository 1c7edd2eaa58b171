// Who plays a sink input; see playback_identity.h.

#include "auricap/linux/playback_identity.h"

namespace playback_identity {

namespace {

// A text property, or nullopt. pa_proplist_gets answers only for a value that is a terminated,
// valid UTF-8 text.
std::optional<std::string> text(const pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// A process id property; 0 when it is not a positive decimal that fits.
int32_t processId(const pa_proplist* properties, const char* key) {
  std::optional<std::string> value = text(properties, key);
  if (!value || value->empty() || value->size() > 10) return 0;
  int64_t number = 0;
  for (char digit : *value) {
    if (digit < '0' || digit > '9') return 0;
    number = number * 10 + (digit - '0');
  }
  return number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
}

template <typename T>
std::optional<T> either(std::optional<T> first, std::optional<T> second) {
  return first ? first : second;
}

}  // namespace

Identity identityOf(const pa_proplist* input, const pa_proplist* client) {
  Identity identity;
  identity.name =
      either(text(input, PA_PROP_APPLICATION_NAME), text(client, PA_PROP_APPLICATION_NAME));
  identity.identifier =
      either(either(text(input, PA_PROP_APPLICATION_ID), text(client, PA_PROP_APPLICATION_ID)),
             either(text(input, PA_PROP_APPLICATION_PROCESS_BINARY),
                    text(client, PA_PROP_APPLICATION_PROCESS_BINARY)));
  identity.processID = processId(input, PA_PROP_APPLICATION_PROCESS_ID);
  if (identity.processID == 0)
    identity.processID = processId(client, PA_PROP_APPLICATION_PROCESS_ID);
  if (identity.processID == 0) identity.processID = processId(client, "pipewire.sec.pid");
  return identity;
}

void Clients::add(uint32_t index, const pa_proplist* properties) {
  if (properties) clients_[index].reset(pa_proplist_copy(properties));
}

const pa_proplist* Clients::find(uint32_t index) const {
  auto found = clients_.find(index);
  return found == clients_.end() ? nullptr : found->second.get();
}

}  // namespace playback_identity
