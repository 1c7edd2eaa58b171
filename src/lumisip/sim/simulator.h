// The stand-in of the macOS frame seam (frame_service.h): the state that its service
// (service.cc), its JavaScript control (controls.cc) and the control's benchmark baseline
// (read_back_bench.cc) share. The control calls are documented in test/support/simulator.md.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumisip/macos/frame_service.h"
#include "lumisip/pixel/pixel_convert.h"

namespace frame_service {

struct Directory {};

struct ServerDescription {
  int server;
  std::optional<std::string> name, appName, uuid;
};

struct Device {
  int id;
};

// Where a frame's pixels lie in its bytes, for a frame that the service hands out in place.
struct Mapping {
  pixel_convert::Layout layout;
  size_t offsets[3], strides[3];
  bool premultiplied;
  std::optional<pixel_convert::YuvMatrix> matrix;
  std::optional<pixel_convert::YuvRange> range;
};

// Frame bytes are shared by every client's texture of one publication.
struct FrameData {
  uint64_t pixelFormat, width, height;
  // Without a mapping, rows of width * 4 bytes to read back, or empty: the frame reads as zeros.
  std::vector<uint8_t> bytes;
  std::optional<Mapping> mapping;
};

struct Texture {
  std::shared_ptr<const FrameData> frame;
};

struct Client {
  int id;
  int server;
  int device;
  bool stopped = false;
  bool serverGone = false;
  std::shared_ptr<const FrameData> newest;  // published and not given out
  bool textureUnavailable = false;          // newFrameImage gives nothing
  std::vector<std::string> unusableOffer;   // the server's formats, none of them usable
  std::function<void()> newFrame;           // the new-frame handler
};

struct Observer {
  int id;
};

}  // namespace frame_service

namespace frame_sim {

namespace fs = frame_service;

struct Server {
  int id;
  std::shared_ptr<fs::ServerDescription> description;
  std::shared_ptr<const fs::FrameData> lastFrame;
};

// A change that waits on the run loop until the directory takes it in.
struct Announcement {
  bool retired;
  std::shared_ptr<fs::ServerDescription> description;
};

struct Simulator {
  // Script.
  bool deviceFails = false;
  bool clientFails = false;
  // The directory and its servers.
  bool directoryMade = false;
  int directoryRequests = 0;
  std::vector<std::shared_ptr<fs::ServerDescription>> known;  // what the directory has taken in
  std::vector<Announcement> pending;
  std::vector<Server> published;
  int nextServer = 0;
  std::vector<double> runLoopIntervals;
  // Records.
  int devicesMade = 0;
  int devicesReleased = 0;
  int clientsMade = 0;
  int clientsStopped = 0;
  int clientsReleased = 0;
  int texturesGiven = 0;
  int texturesReleased = 0;
  int readBacks = 0;     // textureGetBytes calls
  int mappedFrames = 0;  // textureMappedFrame calls that gave the frame in place
  size_t lastBytesPerRow = 0;
  fs::Region lastRegion{};
  uint64_t lastMipmapLevel = 0;
  std::vector<std::weak_ptr<fs::Client>> clients;
  std::vector<std::string> logLines;
  int retirementsPosted = 0;  // retirement notifications, counted per observer told
};

// The observers of server retirements, by id; kept apart from `sim`, since reset() leaves them be
// (the driver's observer lives for the process).
struct RetirementObserver {
  int id;
  std::function<void(const std::shared_ptr<fs::ServerDescription>&)> retired;
};
extern std::vector<RetirementObserver>& gRetirementObservers;

// gSimLock guards `sim` and every client's fields: every service operation and every control call
// holds it throughout (the deleters of devices, clients and textures too). Descriptions and frame
// data do not change once published, and are read without it. Recursive, since control calls use
// service operations.
extern std::recursive_mutex& gSimLock;
using Hold = std::lock_guard<std::recursive_mutex>;
extern Simulator& sim;

// The control call readBackAndConvert (read_back_bench.cc), a benchmark's baseline.
Napi::Value ReadBackAndConvert(const Napi::CallbackInfo& info);

// The published server with this id, or null; with gSimLock held.
Server* findServer(Napi::Value id);

}  // namespace frame_sim
