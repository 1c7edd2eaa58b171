// The directory of lumisip's Linux backend (see directory.h): a connection to the daemon whose
// registry lists the publishers, what `servers` answers, and the questions to publishers about
// what they offer.
//
// The registry's events arrive on the PipeWire thread at any time; the listing that `servers`
// answers changes only where the add-on lets the directory take them in (the end of
// awaitAnnouncements, and the first request), so that one listing and the connects after it see
// the same servers.

#include "lumisip/linux/directory.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "lumisip/backend.h"
#include "lumisip/linux/pipewire_loop.h"
#include "lumisip/linux/video_formats.h"

namespace lumisip_linux {
namespace {

// How long the first request of the directory waits for the daemon's list of objects.
constexpr auto kFirstListingWait = std::chrono::seconds(1);

struct Publisher {
  uint32_t node;
  uint64_t serial;
  std::optional<std::string> name, nodeApp;
  std::optional<uint32_t> clientId;
};

// A question to a publisher's node about the formats it offers, on the directory's connection:
// its EnumFormat params, complete when the sync after the request comes back.
struct OfferQuestion {
  pw_proxy* node = nullptr;
  spa_hook listener{};
  int syncSeq = -1;
  Offer offer;
};

// A watch that the directory follows, and its question while one is out.
struct Followed {
  PublisherWatch* watch;
  std::unique_ptr<OfferQuestion> question;
};

// One server of the listing: the publisher's serial and its description.
struct Listed {
  uint64_t serial;
  lumisip_backend::ServerInfo info;
};

// Guarded by the thread loop's lock: the PipeWire thread holds it while it runs any callback,
// and a JavaScript thread takes it around every use. `started` is set once, by the first request,
// on a JavaScript thread with the add-on's lock held.
struct Directory {
  pw_core* core = nullptr;  // the directory's connection, or null while there is none
  pw_registry* registry = nullptr;
  spa_hook coreListener{}, registryListener{};
  bool connectionLost = false;
  int syncSeq = -1;
  bool synced = false;
  uint32_t cookie = 0;          // the daemon's random cookie, part of every uuid
  std::vector<Publisher> live;  // the daemon's publishers now, in registry order
  std::unordered_map<uint32_t, std::string> clientApps;  // client global id -> application.name
  std::vector<Followed> followed;
  std::vector<Listed> listing;  // what `servers` answers

  std::atomic<bool> started{false};
};

// The directory of the process, never destroyed: the PipeWire thread may use it until the
// process exits. Any thread.
Directory& directory() {
  static Directory& made = *new Directory;
  return made;
}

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

// ---- What a publisher offers -------------------------------------------------------------------

// Runs on the PipeWire thread. Adds the formats of one EnumFormat of the publisher to the
// question's answer.
void onOfferedFormat(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                     const spa_pod* param) {
  if (id == SPA_PARAM_EnumFormat) addOffered(param, static_cast<OfferQuestion*>(data)->offer);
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

// With the thread loop's lock held: drops the watch's question, if one is out.
void dropQuestion(Followed& followed) {
  if (!followed.question) return;
  spa_hook_remove(&followed.question->listener);
  pw_proxy_destroy(followed.question->node);
  followed.question.reset();
}

// Runs on the PipeWire thread, once the publisher has sent all its EnumFormats: a client of a
// publisher none of whose formats it takes is told so.
void finishQuestion(Followed& followed) {
  const Offer& offer = followed.question->offer;
  if (!offer.usable && !offer.names.empty()) followed.watch->offerUnusable(offer.names);
  dropQuestion(followed);
}

// With the thread loop's lock held: asks the publisher's node, on the directory's connection, for
// the formats it offers; the answer is complete when the sync after the request comes back.
void askOffer(Directory& directory, Followed& followed, uint32_t node) {
  if (!directory.registry || !directory.core) return;
  auto question = std::make_unique<OfferQuestion>();
  question->node = static_cast<pw_proxy*>(
      pw_registry_bind(directory.registry, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (!question->node) return;
  pw_proxy_add_object_listener(question->node, &question->listener, &offerEvents(), question.get());
  pw_node_enum_params(reinterpret_cast<pw_node*>(question->node), 0, SPA_PARAM_EnumFormat, 0,
                      UINT32_MAX, nullptr);
  question->syncSeq = pw_core_sync(directory.core, PW_ID_CORE, 0);
  followed.question = std::move(question);
}

// ---- The directory's connection -----------------------------------------------------------------

// Runs on the PipeWire thread.
void onRegistryGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                      uint32_t version, const spa_dict* props) {
  Directory& directory = *static_cast<Directory*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    if (auto app = dictValue(props, PW_KEY_APP_NAME)) directory.clientApps[id] = *app;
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
  directory.live.push_back({id, *serial, name, dictValue(props, PW_KEY_APP_NAME), clientId});
}

// Runs on the PipeWire thread.
void onRegistryGlobalRemove(void* data, uint32_t id) {
  Directory& directory = *static_cast<Directory*>(data);
  directory.clientApps.erase(id);
  auto gone = std::find_if(directory.live.begin(), directory.live.end(),
                           [id](const Publisher& publisher) { return publisher.node == id; });
  if (gone == directory.live.end()) return;
  for (Followed& followed : directory.followed) {
    if (followed.watch->serial() == gone->serial) {
      followed.watch->publisherGone();
      dropQuestion(followed);
    }
  }
  directory.live.erase(gone);
}

// Runs on the PipeWire thread.
void onDirectoryInfo(void* data, const pw_core_info* info) {
  static_cast<Directory*>(data)->cookie = info->cookie;
}

// Runs on the PipeWire thread.
void onDirectoryDone(void* data, uint32_t id, int seq) {
  Directory& directory = *static_cast<Directory*>(data);
  if (id != PW_ID_CORE) return;
  if (seq == directory.syncSeq) {
    directory.synced = true;
    pw_thread_loop_signal(pipewire()->loop, false);
  }
  for (Followed& followed : directory.followed) {
    if (followed.question && followed.question->syncSeq == seq) finishQuestion(followed);
  }
}

// Runs on the PipeWire thread.
void onDirectoryError(void* data, uint32_t id, int seq, int res, const char* message) {
  Directory& directory = *static_cast<Directory*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  // The daemon has gone, and its publishers with it; the clients learn it from their own
  // connection. This one is replaced on the next listing.
  directory.connectionLost = true;
  directory.live.clear();
  directory.clientApps.clear();
  pw_thread_loop_signal(pipewire()->loop, false);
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
void connectDirectory(PipeWire& pipewire, Directory& directory) {
  if (directory.core) {
    for (Followed& followed : directory.followed) dropQuestion(followed);
    spa_hook_remove(&directory.registryListener);
    spa_hook_remove(&directory.coreListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(directory.registry));
    pw_core_disconnect(directory.core);
    directory.core = nullptr;
    directory.registry = nullptr;
  }
  directory.connectionLost = false;
  directory.synced = false;
  directory.live.clear();
  directory.clientApps.clear();
  directory.core = pw_context_connect(pipewire.context, nullptr, 0);
  if (!directory.core) return;
  pw_core_add_listener(directory.core, &directory.coreListener, &directoryCoreEvents(), &directory);
  directory.registry = pw_core_get_registry(directory.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(directory.registry, &directory.registryListener, &registryEvents(),
                           &directory);
  directory.syncSeq = pw_core_sync(directory.core, PW_ID_CORE, 0);
}

// With the thread loop's lock held: the listing takes in what the registry holds now. A server's
// uuid is the daemon's cookie with the publisher's serial, so that it names this one publisher of
// this one daemon.
void takeListing(Directory& directory) {
  directory.listing.clear();
  for (const Publisher& publisher : directory.live) {
    Listed listed{publisher.serial, {}};
    listed.info.name = publisher.name.value_or(std::string());
    std::optional<std::string> appName = publisher.nodeApp;
    if (!appName && publisher.clientId) {
      auto app = directory.clientApps.find(*publisher.clientId);
      if (app != directory.clientApps.end()) appName = app->second;
    }
    listed.info.appName = appName.value_or(std::string());
    char uuid[48];
    std::snprintf(uuid, sizeof uuid, "pipewire-%08x-%llu", directory.cookie,
                  static_cast<unsigned long long>(publisher.serial));
    listed.info.uuid = uuid;
    directory.listing.push_back(std::move(listed));
  }
}

}  // namespace

std::optional<uint64_t> publisherSerial(const std::string& uuid) {
  lumisip_backend::startDirectory();
  PipeWire* loop = pipewire();
  if (!loop) return std::nullopt;
  Directory& known = directory();
  LoopLock hold(*loop);
  for (const Listed& listed : known.listing) {
    if (listed.info.uuid == uuid) return listed.serial;
  }
  return std::nullopt;
}

bool follow(PublisherWatch& watch) {
  Directory& known = directory();
  auto publisher = std::find_if(known.live.begin(), known.live.end(),
                                [&](const Publisher& p) { return p.serial == watch.serial(); });
  if (publisher == known.live.end()) return false;
  known.followed.push_back({&watch, nullptr});
  askOffer(known, known.followed.back(), publisher->node);
  return true;
}

void unfollow(PublisherWatch& watch) {
  auto& followed = directory().followed;
  for (auto entry = followed.begin(); entry != followed.end(); ++entry) {
    if (entry->watch != &watch) continue;
    dropQuestion(*entry);
    followed.erase(entry);
    return;
  }
}

}  // namespace lumisip_linux

// ---- The directory's operations of backend.h ----------------------------------------------------

namespace lumisip_backend {

using lumisip_linux::Directory;
using lumisip_linux::LoopLock;
using lumisip_linux::PipeWire;

// The first request takes in the daemon's objects: the registry lists them all before the answer
// to a sync arrives.
void startDirectory() {
  PipeWire* pipewire = lumisip_linux::pipewire();
  Directory& directory = lumisip_linux::directory();
  if (!pipewire || directory.started) return;
  directory.started = true;
  LoopLock hold(*pipewire);
  lumisip_linux::connectDirectory(*pipewire, directory);
  if (directory.core) {
    timespec deadline;
    pw_thread_loop_get_time(
        pipewire->loop, &deadline,
        std::chrono::duration_cast<std::chrono::nanoseconds>(lumisip_linux::kFirstListingWait)
            .count());
    while (!directory.synced && !directory.connectionLost &&
           pw_thread_loop_timed_wait_full(pipewire->loop, &deadline) == 0) {
    }
  }
  lumisip_linux::takeListing(directory);
}

// The registry's events arrive on the PipeWire thread, whichever thread lists.
bool callingThreadTakesAnnouncements() { return true; }

// Everything the directory keeps is guarded by the thread loop's lock, whichever thread asks.
bool listsOnAnyThread() { return true; }

// The registry's events arrive on the PipeWire thread all the time; the directory takes them in
// at the end of the interval, so that what `servers` answers changes only here. A connection that
// the daemon dropped (it has restarted) is made anew first. Without the add-on's lock: everything
// it touches but `started` is guarded by the thread loop's lock.
void awaitAnnouncements(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  PipeWire* pipewire = lumisip_linux::pipewire();
  Directory& directory = lumisip_linux::directory();
  if (pipewire && directory.started) {
    LoopLock hold(*pipewire);
    if (!directory.core || directory.connectionLost) {
      lumisip_linux::connectDirectory(*pipewire, directory);
    }
  }
  std::this_thread::sleep_until(until);
  if (pipewire && directory.started) {
    LoopLock hold(*pipewire);
    lumisip_linux::takeListing(directory);
  }
}

std::vector<ServerInfo> servers() {
  PipeWire* pipewire = lumisip_linux::pipewire();
  if (!pipewire) return {};
  Directory& directory = lumisip_linux::directory();
  LoopLock hold(*pipewire);
  std::vector<ServerInfo> listed;
  for (const lumisip_linux::Listed& server : directory.listing) listed.push_back(server.info);
  return listed;
}

}  // namespace lumisip_backend
