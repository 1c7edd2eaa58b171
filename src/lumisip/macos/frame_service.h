// The seam between lumisip's macOS backend and the frameworks it runs on: Syphon, Metal and
// Foundation's run loop.
//
// Each operation mirrors one platform call; the driver (driver.cc) decides the order of the
// calls, every value passed and every text reported. Two implementations exist: frame_service.mm,
// which only translates each operation into its call, and sim/ (the scriptable stand-in, in test
// builds), which also answers the two operations at the end that no Syphon frame needs. Every
// operation is called on a JavaScript thread (the main thread or a worker's) with the add-on's
// lock held, so no two run at once, except runCallingThreadFor, which is called without it: other
// operations may run on other threads while it waits. An implementation calls into the driver only
// through the two functions the driver hands it: a client's new-frame handler (makeClient) and the
// observer of server retirements (observeServerRetirements), each on the thread named there.
//
// Platform objects are reference-counted: the handles below are shared pointers to types that
// each implementation defines for itself, so dropping the last handle releases the object.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumisip/pixel/pixel_convert.h"

namespace frame_service {

struct Directory;          // the process-wide server directory
struct ServerDescription;  // one server, as the directory describes it
struct Device;             // the GPU device that clients share
struct Client;             // a connection to one server
struct Observer;           // an observer of notifications, removed when its handle goes
// One frame, readable while its handle lives. On macOS it is the Syphon client's current texture,
// which the client keeps too and the server may draw its next frame into; in the stand-in, the
// published data, which nothing writes again.
struct Texture;

enum class DescriptionKey { kName, kAppName, kUUID };

// The directory, made on the first request; it lives for the rest of the process.
std::shared_ptr<Directory> sharedDirectory();

// The directory's server descriptions, in its own order.
std::vector<std::shared_ptr<ServerDescription>> servers(const Directory& directory);

// The description's text under `key`, or nullopt when it has no value there.
std::optional<std::string> descriptionValue(const ServerDescription& description,
                                            DescriptionKey key);

// Whether the calling thread is the main thread, the one on whose run loop the directory takes in
// server announcements (Syphon's arrive there).
bool isMainThread();

// Runs the calling thread's run loop for `seconds`, so that the directory can take in the server
// announcements that wait on it. Called without the add-on's lock (see above), and on the main
// thread only.
void runCallingThreadFor(double seconds);

// The system's default device, or null when the machine has none.
std::shared_ptr<Device> createSystemDefaultDevice();

// A client of the described server on `device`, with no options, whose new-frame handler calls
// `newFrame` each time the server publishes a frame (on macOS on a thread of Syphon's; in the
// stand-in on the JavaScript thread that publishes, with the stand-in's lock held); null when it
// cannot be made.
std::shared_ptr<Client> makeClient(const std::shared_ptr<ServerDescription>& description,
                                   const std::shared_ptr<Device>& device,
                                   std::function<void()> newFrame);

// Observes the directory's server retirements (SyphonServerRetireNotification, posted on the
// default notification center with the retired server's description as its user info): `retired`
// gets that description, on the thread that posts it, which is the main thread as its run loop
// takes the retirement in. The observer is removed when the handle is dropped.
std::shared_ptr<Observer> observeServerRetirements(
    std::function<void(const std::shared_ptr<ServerDescription>&)> retired);

void stopClient(Client& client);
bool clientIsValid(Client& client);
// True while the server has published a frame that this client has not given out.
bool clientHasNewFrame(Client& client);
// The newest frame, given out once; null when there is none to give.
std::shared_ptr<Texture> clientNewFrameImage(Client& client);

uint64_t texturePixelFormat(const Texture& texture);
uint64_t textureWidth(const Texture& texture);
uint64_t textureHeight(const Texture& texture);

struct Region {
  uint64_t x, y, z;
  uint64_t width, height, depth;
};

// Copies the region of the mipmap level into `destination`, rows `bytesPerRow` apart in the
// texture's own row order, each pixel's bytes in its own channel order. Every byte of the region's
// rows is written. The texture's first row is the top one for a server that draws with Metal, the
// bottom one for a server that draws with OpenGL (its origin is at the bottom of the surface).
void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel);

// A frame's pixels where the service holds them, as the server published them, with what the
// server said of them; valid while the texture's handle lives. Only the stand-in has such frames
// (it stands in for a server whose frames need no read-back, so that the driver's conversion from
// memory is tested too).
struct MappedFrame {
  pixel_convert::Layout layout;
  const uint8_t* planes[3];  // pixel_convert::planeCount(layout) of them, each rows `strides` apart
  size_t strides[3];
  bool premultiplied;  // the server flagged the colours as scaled by alpha
  std::optional<pixel_convert::YuvMatrix> matrix;  // nullopt where the server gave none
  std::optional<pixel_convert::YuvRange> range;
};

// The frame's pixels in the service's own memory, for a conversion straight from them; nullopt
// where they can only be copied out with textureGetBytes (always on macOS: Syphon's textures live
// on the GPU).
std::optional<MappedFrame> textureMappedFrame(const Texture& texture);

// The formats that the client's server offers, by name, when none of them is one that the client
// can take: the client then never has a frame and is not valid. Empty while a format can be
// agreed on or the offer is not known yet, and always on macOS, where every Syphon frame is a
// texture that can be read back (the stand-in scripts such offers).
std::vector<std::string> clientUnusableOffer(Client& client);

// Adds the implementation's own exports; only the stand-in has any.
void extendExports(Napi::Env env, Napi::Object exports);

}  // namespace frame_service
