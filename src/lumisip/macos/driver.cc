// The macOS backend: lumisip's backend (backend.h) over Syphon's and Metal's calls, as the seam
// frame_service.h mirrors them one to one. Portable C++: every call to Syphon and Metal, its order
// and the values passed are decided here, so that the stand-in of the seam (sim/) tests each step
// on any platform, and frame_service.mm only translates.
//
// Every function here runs on a JavaScript thread with the add-on's lock held, which also guards
// the driver's state below; awaitAnnouncements runs without it and touches none of that state.
// Syphon calls in twice: a client's new-frame handler (on a Syphon thread) tells the client's
// events of the frame, and the directory's retirement notification (on the main thread) tells the
// events of every client of the retired server that it cannot deliver any more.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumisip/backend.h"
#include "lumisip/macos/frame_service.h"

namespace fs = frame_service;

namespace lumisip_backend {
namespace {

// Guarded by the add-on's lock (every operation holds it).
// The directory of the last request: the framework's one process-wide object, which lives for the
// rest of the process anyway.
std::shared_ptr<fs::Directory> gDirectory;
// The device that every client is made on: made by the first connect that finds its server, kept
// until every client is closed.
std::shared_ptr<fs::Device> gDevice;

struct SyphonClient : Client {
  explicit SyphonClient(std::shared_ptr<fs::Client> made) : client(std::move(made)) {}
  std::shared_ptr<fs::Client> client;
};

// A client whose server's retirement its events hear of.
struct RetirementWatch {
  std::string uuid;
  const Client* client;
  std::shared_ptr<ClientEvents> events;
};

// gRetirementLock guards the watches below; the retirement observer runs without the add-on's
// lock, so it has a lock of its own, taken after the add-on's where both are held.
std::mutex gRetirementLock;
std::vector<RetirementWatch> gRetirementWatches;
// The observer of the directory's retirements, made with the first directory request or client
// and kept for the rest of the process; guarded by the add-on's lock.
std::shared_ptr<fs::Observer> gRetirementObserver;

// Runs on the thread that posts the retirement (the main thread): the retired server's clients
// cannot deliver any more. Their events are told after the lock is let go.
void serverRetired(const std::shared_ptr<fs::ServerDescription>& description) {
  std::optional<std::string> uuid = fs::descriptionValue(*description, fs::DescriptionKey::kUUID);
  if (!uuid) return;
  std::vector<std::shared_ptr<ClientEvents>> told;
  {
    std::lock_guard<std::mutex> hold(gRetirementLock);
    for (const RetirementWatch& watch : gRetirementWatches) {
      if (watch.uuid == *uuid) told.push_back(watch.events);
    }
  }
  for (const auto& events : told) events->clientUnusable();
}

void observeRetirements() {
  if (!gRetirementObserver) gRetirementObserver = fs::observeServerRetirements(serverRetired);
}

fs::Client& seamClient(Client& client) { return *static_cast<SyphonClient&>(client).client; }

// The pixel formats that are read back: RGBA8Unorm (70), its sRGB variant (71), BGRA8Unorm (80)
// and its sRGB variant (81). sRGB frames are taken as stored.
bool isAcceptedFormat(uint64_t format) {
  uint64_t offset = format - 70;
  return offset <= 11 && ((0xC03u >> offset) & 1u);
}

// The byte order of a read-back frame of an accepted format: BGRA for 80 and 81.
pixel_convert::PixelOrder readBackOrder(uint64_t format) {
  return (format & ~uint64_t{1}) == 80 ? pixel_convert::PixelOrder::kBgra
                                       : pixel_convert::PixelOrder::kRgba;
}

// A pixel-format value as the frame log line shows it: a Metal code (70, 80, ...) as its number; a
// format that Metal has no code for, which the seam gives as the four characters of its name,
// first character in the highest byte, as those characters without trailing spaces ("BGRx",
// "RGB", "I420").
std::string formatText(uint64_t format) {
  if (format < (uint64_t{1} << 24) || format > UINT32_MAX) return std::to_string(format);
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>(format >> shift & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::to_string(format);
    name += c;
  }
  name.erase(name.find_last_not_of(' ') + 1);
  return name.empty() ? std::to_string(format) : name;
}

// What a frame in the service's memory is converted from: its layout and rows, premultiplied only
// where the server says so (straight colours are kept), and BT.601 limited range where the server
// names no matrix or range, as cameras and players mean then.
pixel_convert::Source sourceOf(const fs::MappedFrame& mapped, uint64_t width, uint64_t height) {
  pixel_convert::Source source{};
  source.layout = mapped.layout;
  source.width = width;
  source.height = height;
  for (int plane = 0; plane < 3; ++plane) {
    source.planes[plane] = mapped.planes[plane];
    source.strides[plane] = mapped.strides[plane];
  }
  source.premultiplied = mapped.premultiplied;
  source.matrix = mapped.matrix.value_or(pixel_convert::YuvMatrix::kBt601);
  source.range = mapped.range.value_or(pixel_convert::YuvRange::kLimited);
  return source;
}

}  // namespace

void startDirectory() {
  gDirectory = fs::sharedDirectory();
  observeRetirements();
}

// Syphon's directory takes announcements in on the main thread's run loop only.
bool listsOnAnyThread() { return false; }

bool callingThreadTakesAnnouncements() { return fs::isMainThread(); }

void awaitAnnouncements(double seconds) { fs::runCallingThreadFor(seconds); }

std::vector<ServerInfo> servers() {
  std::vector<ServerInfo> listed;
  if (!gDirectory) return listed;
  for (const auto& description : fs::servers(*gDirectory)) {
    auto text = [&](fs::DescriptionKey key) {
      return fs::descriptionValue(*description, key).value_or(std::string());
    };
    listed.push_back({text(fs::DescriptionKey::kName), text(fs::DescriptionKey::kAppName),
                      text(fs::DescriptionKey::kUUID)});
  }
  return listed;
}

// The server is looked up in the directory by its UUID before the device is made, so a connect to
// no server makes none.
std::shared_ptr<Client> openClient(const std::string& uuid, std::shared_ptr<ClientEvents> events) {
  observeRetirements();
  std::shared_ptr<fs::ServerDescription> server;
  for (auto& description : fs::servers(*fs::sharedDirectory())) {
    if (fs::descriptionValue(*description, fs::DescriptionKey::kUUID) == uuid) {
      server = std::move(description);
      break;
    }
  }
  if (!server) return nullptr;
  if (!gDevice) gDevice = fs::createSystemDefaultDevice();
  if (!gDevice) return nullptr;
  std::shared_ptr<fs::Client> client =
      fs::makeClient(server, gDevice, [events] { events->frameArrived(); });
  if (!client) return nullptr;
  auto made = std::make_shared<SyphonClient>(std::move(client));
  std::lock_guard<std::mutex> hold(gRetirementLock);
  gRetirementWatches.push_back({uuid, made.get(), std::move(events)});
  return made;
}

void closeClient(Client& client) {
  fs::stopClient(seamClient(client));
  std::lock_guard<std::mutex> hold(gRetirementLock);
  gRetirementWatches.erase(
      std::remove_if(gRetirementWatches.begin(), gRetirementWatches.end(),
                     [&](const RetirementWatch& watch) { return watch.client == &client; }),
      gRetirementWatches.end());
}

void allClientsClosed() { gDevice.reset(); }

// Asks the client, in this order, whether it is valid, whether it has a new frame, and for that
// frame; then the texture's format, width and height. A frame where the service holds it is
// converted from there; a texture is read back only in an accepted format.
Poll takeNewestFrame(Client& handle) {
  fs::Client& client = seamClient(handle);
  Poll poll;
  if (!fs::clientIsValid(client)) {
    poll.what = Poll::What::kUnusable;
    poll.offered = fs::clientUnusableOffer(client);
    return poll;
  }
  if (!fs::clientHasNewFrame(client)) return poll;
  std::shared_ptr<fs::Texture> texture = fs::clientNewFrameImage(client);
  if (!texture) return poll;

  uint64_t format = fs::texturePixelFormat(*texture);
  uint64_t width = fs::textureWidth(*texture);
  uint64_t height = fs::textureHeight(*texture);
  poll.what = Poll::What::kFrame;
  Frame& frame = poll.frame;
  frame.width = width;
  frame.height = height;
  frame.format = formatText(format);
  if (std::optional<fs::MappedFrame> mapped = fs::textureMappedFrame(*texture)) {
    frame.bytes = Frame::Bytes::kMapped;
    frame.source = sourceOf(*mapped, width, height);
  } else if (isAcceptedFormat(format)) {
    frame.bytes = Frame::Bytes::kReadBack;
    frame.order = readBackOrder(format);
    // The whole base level, while `hold` keeps the texture.
    const fs::Texture* read = texture.get();
    frame.readBack = [read, width, height](uint8_t* destination, size_t bytesPerRow) {
      fs::textureGetBytes(*read, destination, bytesPerRow, fs::Region{0, 0, 0, width, height, 1},
                          0);
    };
  }
  frame.hold = std::move(texture);
  return poll;
}

void extendExports(Napi::Env env, Napi::Object exports) { fs::extendExports(env, exports); }

}  // namespace lumisip_backend
