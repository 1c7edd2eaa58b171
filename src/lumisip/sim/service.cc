// The stand-in frame service: a scriptable implementation of the macOS frame seam
// (frame_service.h) that records what the driver asks of it. Its state (simulator.h) is what the
// JavaScript control (controls.cc) scripts and reads.
//
// Like Syphon, the directory takes in server announcements only while the main thread's run loop
// runs (the JavaScript main thread's; a worker's run loop has nothing to take in); a client's
// validity follows its server at once. Its calls come from the JavaScript threads (the main
// thread and workers), the driver's and the control's alike, so one lock guards its state.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/system_log.h"
#include "lumisip/macos/frame_service.h"
#include "lumisip/pixel/pixel_convert.h"
#include "lumisip/sim/simulator.h"

namespace frame_sim {

std::recursive_mutex& gSimLock = *new std::recursive_mutex;
Simulator& sim = *new Simulator;
std::vector<RetirementObserver>& gRetirementObservers = *new std::vector<RetirementObserver>;

}  // namespace frame_sim

using frame_sim::gSimLock;
using frame_sim::Hold;
using frame_sim::sim;

namespace frame_service {

std::shared_ptr<Directory> sharedDirectory() {
  Hold hold(gSimLock);
  ++sim.directoryRequests;
  sim.directoryMade = true;
  static Directory directory;
  return std::shared_ptr<Directory>(&directory, [](Directory*) {});
}

std::vector<std::shared_ptr<ServerDescription>> servers(const Directory&) {
  Hold hold(gSimLock);
  return sim.known;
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

// The JavaScript main thread is the process's first thread, whose id is the process id.
bool isMainThread() { return gettid() == getpid(); }

// Off the main thread the run loop has no source to run: it takes nothing in and returns at once.
// On it, the directory takes in what waits, and every retirement of a server it knew is posted to
// the observers, as Syphon's directory posts it: on this thread, with no lock of its own held.
void runCallingThreadFor(double seconds) {
  std::vector<std::shared_ptr<ServerDescription>> retired;
  std::vector<frame_sim::RetirementObserver> observers;
  {
    Hold hold(gSimLock);
    sim.runLoopIntervals.push_back(seconds);
    if (!isMainThread()) return;
    if (sim.directoryMade) {
      for (const frame_sim::Announcement& change : sim.pending) {
        auto known = std::find(sim.known.begin(), sim.known.end(), change.description);
        if (change.retired && known != sim.known.end()) retired.push_back(change.description);
        if (known != sim.known.end()) sim.known.erase(known);
        if (!change.retired) sim.known.push_back(change.description);
      }
      sim.pending.clear();
    }
    observers = frame_sim::gRetirementObservers;
    sim.retirementsPosted += static_cast<int>(retired.size() * observers.size());
  }
  for (const auto& description : retired) {
    for (const auto& observer : observers) observer.retired(description);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<Observer> observeServerRetirements(
    std::function<void(const std::shared_ptr<ServerDescription>&)> retired) {
  Hold hold(gSimLock);
  static int nextObserver = 0;
  auto observer = std::shared_ptr<Observer>(new Observer{++nextObserver}, [](Observer* gone) {
    Hold hold(gSimLock);
    auto& observers = frame_sim::gRetirementObservers;
    observers.erase(std::remove_if(observers.begin(), observers.end(),
                                   [&](const auto& o) { return o.id == gone->id; }),
                    observers.end());
    delete gone;
  });
  frame_sim::gRetirementObservers.push_back({observer->id, std::move(retired)});
  return observer;
}

std::shared_ptr<Device> createSystemDefaultDevice() {
  Hold hold(gSimLock);
  if (sim.deviceFails) return nullptr;
  return std::shared_ptr<Device>(new Device{++sim.devicesMade}, [](Device* device) {
    Hold hold(gSimLock);
    ++sim.devicesReleased;
    delete device;
  });
}

std::shared_ptr<Client> makeClient(const std::shared_ptr<ServerDescription>& description,
                                   const std::shared_ptr<Device>& device,
                                   std::function<void()> newFrame) {
  Hold hold(gSimLock);
  if (sim.clientFails) return nullptr;
  auto client = std::shared_ptr<Client>(new Client, [](Client* c) {
    Hold hold(gSimLock);
    ++sim.clientsReleased;
    delete c;
  });
  client->id = ++sim.clientsMade;
  client->server = description->server;
  client->device = device->id;
  client->newFrame = std::move(newFrame);
  client->serverGone =
      std::none_of(sim.published.begin(), sim.published.end(),
                   [&](const frame_sim::Server& s) { return s.id == description->server; });
  sim.clients.push_back(client);
  return client;
}

void stopClient(Client& client) {
  Hold hold(gSimLock);
  if (!client.stopped) ++sim.clientsStopped;
  client.stopped = true;
  client.newest.reset();
}

bool clientIsValid(Client& client) {
  Hold hold(gSimLock);
  return !client.serverGone && client.unusableOffer.empty();
}

bool clientHasNewFrame(Client& client) {
  Hold hold(gSimLock);
  return client.newest != nullptr;
}

std::shared_ptr<Texture> clientNewFrameImage(Client& client) {
  Hold hold(gSimLock);
  if (!client.newest || client.textureUnavailable) return nullptr;
  ++sim.texturesGiven;
  auto texture = std::shared_ptr<Texture>(new Texture{std::move(client.newest)}, [](Texture* t) {
    Hold hold(gSimLock);
    ++sim.texturesReleased;
    delete t;
  });
  client.newest.reset();
  return texture;
}

uint64_t texturePixelFormat(const Texture& texture) { return texture.frame->pixelFormat; }
uint64_t textureWidth(const Texture& texture) { return texture.frame->width; }
uint64_t textureHeight(const Texture& texture) { return texture.frame->height; }

void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel) {
  Hold hold(gSimLock);
  ++sim.readBacks;
  sim.lastBytesPerRow = bytesPerRow;
  sim.lastRegion = region;
  sim.lastMipmapLevel = mipmapLevel;
  const FrameData& frame = *texture.frame;
  size_t rowBytes = region.width * 4;
  for (uint64_t row = 0; row < region.height; ++row) {
    uint8_t* out = destination + row * bytesPerRow;
    size_t offset = ((region.y + row) * frame.width + region.x) * 4;
    if (offset + rowBytes <= frame.bytes.size()) {
      std::memcpy(out, frame.bytes.data() + offset, rowBytes);
    } else {
      std::memset(out, 0, rowBytes);  // a frame published without bytes reads as zeros
    }
  }
}

std::optional<MappedFrame> textureMappedFrame(const Texture& texture) {
  Hold hold(gSimLock);
  const FrameData& frame = *texture.frame;
  if (!frame.mapping) return std::nullopt;
  ++sim.mappedFrames;
  const Mapping& m = *frame.mapping;
  MappedFrame mapped{m.layout, {}, {}, m.premultiplied, m.matrix, m.range};
  for (int plane = 0; plane < pixel_convert::planeCount(m.layout); ++plane) {
    mapped.planes[plane] = frame.bytes.data() + m.offsets[plane];
    mapped.strides[plane] = m.strides[plane];
  }
  return mapped;
}

std::vector<std::string> clientUnusableOffer(Client& client) {
  Hold hold(gSimLock);
  return client.unusableOffer;
}

}  // namespace frame_service

// Log lines are recorded for logLines() and written to standard error.
void system_log::writeLine(const std::string& line) {
  Hold hold(gSimLock);
  sim.logLines.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}
