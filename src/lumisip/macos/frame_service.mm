// The frame service on macOS: Syphon's server directory and Metal clients, Metal's default device
// and texture read-back, and Foundation's run loop.
//
// Only translation: which calls are made, in which order and with which values is decided by the
// driver (driver.cc). Every function is called on a JavaScript thread; the blocks handed to
// Syphon and to the notification center run on the threads that makeClient and
// observeServerRetirements name, and only call the driver's function. The handles hold
// strong references under ARC, so dropping the last handle releases the platform object. Every
// call into the frameworks runs in an autorelease pool of its own, since the JavaScript thread of
// a plain Node process drains none: nothing is left behind per poll or per frame.

#import <Foundation/Foundation.h>
#import <Metal/Metal.h>
#import <Syphon/Syphon.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumisip/macos/frame_service.h"

// The handles' strong references and every release here rest on ARC.
#if !__has_feature(objc_arc)
#error "built with Objective-C ARC only (CLANG_ENABLE_OBJC_ARC)"
#endif

// The pixel formats that the driver reads back by number are these Metal formats.
static_assert(MTLPixelFormatRGBA8Unorm == 70, "RGBA8Unorm");
static_assert(MTLPixelFormatRGBA8Unorm_sRGB == 71, "RGBA8Unorm_sRGB");
static_assert(MTLPixelFormatBGRA8Unorm == 80, "BGRA8Unorm");
static_assert(MTLPixelFormatBGRA8Unorm_sRGB == 81, "BGRA8Unorm_sRGB");

namespace frame_service {

struct Directory {
  SyphonServerDirectory* object;
};
struct ServerDescription {
  NSDictionary* object;
};
struct Device {
  id<MTLDevice> object;
};
struct Client {
  SyphonMetalClient* object;
};
struct Observer {
  id<NSObject> token;
  ~Observer() { [[NSNotificationCenter defaultCenter] removeObserver:token]; }
};
struct Texture {
  id<MTLTexture> object;
};

namespace {

// The Syphon description key that stands behind the seam's key.
NSString* descriptionKey(DescriptionKey key) {
  switch (key) {
    case DescriptionKey::kName:
      return SyphonServerDescriptionNameKey;
    case DescriptionKey::kAppName:
      return SyphonServerDescriptionAppNameKey;
    case DescriptionKey::kUUID:
      return SyphonServerDescriptionUUIDKey;
  }
  return nil;
}

}  // namespace

// Asks Syphon for the process-wide directory, which it makes on the first request.
std::shared_ptr<Directory> sharedDirectory() {
  @autoreleasepool {
    return std::make_shared<Directory>(Directory{[SyphonServerDirectory sharedDirectory]});
  }
}

// Reads the directory's list of server descriptions once, in its own order.
std::vector<std::shared_ptr<ServerDescription>> servers(const Directory& directory) {
  @autoreleasepool {
    std::vector<std::shared_ptr<ServerDescription>> descriptions;
    for (NSDictionary* description in directory.object.servers) {
      descriptions.push_back(std::make_shared<ServerDescription>(ServerDescription{description}));
    }
    return descriptions;
  }
}

// Looks one key up in a description; a missing value, or one that is not a string, has no text.
std::optional<std::string> descriptionValue(const ServerDescription& description,
                                            DescriptionKey key) {
  @autoreleasepool {
    NSObject* value = description.object[descriptionKey(key)];
    if (![value isKindOfClass:[NSString class]]) return std::nullopt;
    const char* text = static_cast<NSString*>(value).UTF8String;
    if (!text) return std::nullopt;
    return std::string(text);
  }
}

// Whether the calling thread is the process's main thread, on whose run loop Syphon's directory
// takes in the distributed notifications of servers.
bool isMainThread() { return NSThread.isMainThread; }

// Runs the calling thread's run loop in its default mode until `seconds` from now. The add-on's
// lock is not held meanwhile: Syphon's directory guards its list of servers itself.
void runCallingThreadFor(double seconds) {
  @autoreleasepool {
    [[NSRunLoop currentRunLoop] runUntilDate:[NSDate dateWithTimeIntervalSinceNow:seconds]];
  }
}

// The system's default Metal device, or null on a machine without one.
std::shared_ptr<Device> createSystemDefaultDevice() {
  @autoreleasepool {
    id<MTLDevice> device = MTLCreateSystemDefaultDevice();
    if (!device) return nullptr;
    return std::make_shared<Device>(Device{device});
  }
}

// A Metal client of the described server, with no options, whose new-frame handler (run on a
// Syphon thread) calls `newFrame`.
std::shared_ptr<Client> makeClient(const std::shared_ptr<ServerDescription>& description,
                                   const std::shared_ptr<Device>& device,
                                   std::function<void()> newFrame) {
  @autoreleasepool {
    SyphonMetalClient* client =
        [[SyphonMetalClient alloc] initWithServerDescription:description->object
                                                      device:device->object
                                                     options:nil
                                             newFrameHandler:^(SyphonMetalClient*) {
                                               newFrame();
                                             }];
    if (!client) return nullptr;
    return std::make_shared<Client>(Client{client});
  }
}

// Observes SyphonServerRetireNotification on the default center, run on the posting thread (no
// queue); the notification's user info is the retired server's description.
std::shared_ptr<Observer> observeServerRetirements(
    std::function<void(const std::shared_ptr<ServerDescription>&)> retired) {
  @autoreleasepool {
    id<NSObject> token = [[NSNotificationCenter defaultCenter]
        addObserverForName:SyphonServerRetireNotification
                    object:nil
                     queue:nil
                usingBlock:^(NSNotification* notification) {
                  NSDictionary* description = notification.userInfo;
                  if (description)
                    retired(std::make_shared<ServerDescription>(ServerDescription{description}));
                }];
    return std::make_shared<Observer>(Observer{token});
  }
}

// Tells the client to stop receiving frames; its handle may be dropped right after.
void stopClient(Client& client) {
  @autoreleasepool {
    [client.object stop];
  }
}

// Whether the client still has a working connection to its server.
bool clientIsValid(Client& client) {
  @autoreleasepool {
    return client.object.isValid;
  }
}

// Whether the server has published a frame that this client has not given out.
bool clientHasNewFrame(Client& client) {
  @autoreleasepool {
    return client.object.hasNewFrame;
  }
}

// The newest frame: the client's current texture, which the client keeps as well; the handle is
// the caller's reference to it. The server may draw its next frame into the same surface meanwhile.
std::shared_ptr<Texture> clientNewFrameImage(Client& client) {
  @autoreleasepool {
    id<MTLTexture> texture = [client.object newFrameImage];
    if (!texture) return nullptr;
    return std::make_shared<Texture>(Texture{texture});
  }
}

// The texture's Metal pixel-format value.
uint64_t texturePixelFormat(const Texture& texture) { return texture.object.pixelFormat; }

// The texture's width in pixels.
uint64_t textureWidth(const Texture& texture) { return texture.object.width; }

// The texture's height in pixels.
uint64_t textureHeight(const Texture& texture) { return texture.object.height; }

// Copies a region of one mipmap level into memory, rows bytesPerRow apart, in the texture's own
// row order (an OpenGL server's bottom row first).
void textureGetBytes(const Texture& texture, uint8_t* destination, size_t bytesPerRow,
                     const Region& region, uint64_t mipmapLevel) {
  @autoreleasepool {
    [texture.object getBytes:destination
                 bytesPerRow:bytesPerRow
                  fromRegion:MTLRegionMake3D(region.x, region.y, region.z, region.width,
                                             region.height, region.depth)
                 mipmapLevel:mipmapLevel];
  }
}

// A Syphon frame is a texture on the GPU: its pixels reach memory only through getBytes.
std::optional<MappedFrame> textureMappedFrame(const Texture& texture) { return std::nullopt; }

// Every Syphon server publishes textures that can be read back; there is no offer to refuse.
std::vector<std::string> clientUnusableOffer(Client& client) { return {}; }

// The platform service adds no exports of its own.
void extendExports(Napi::Env env, Napi::Object exports) {}

}  // namespace frame_service
