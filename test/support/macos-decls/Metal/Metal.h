// Metal, as far as the platform files use it: the default device, a texture's format and size,
// and reading a region of a texture back into memory. All of it came with macOS 10.11.
#pragma once

#import <Foundation/Foundation.h>
#import <os/availability.h>

// The four pixel formats that the frame add-on accepts.
typedef enum MACOS_AVAILABLE(10.11) MTLPixelFormat : NSUInteger {
  MTLPixelFormatRGBA8Unorm MACOS_AVAILABLE(10.11) = 70,
  MTLPixelFormatRGBA8Unorm_sRGB MACOS_AVAILABLE(10.11) = 71,
  MTLPixelFormatBGRA8Unorm MACOS_AVAILABLE(10.11) = 80,
  MTLPixelFormatBGRA8Unorm_sRGB MACOS_AVAILABLE(10.11) = 81,
} MTLPixelFormat MACOS_AVAILABLE(10.11);

typedef struct {
  NSUInteger x, y, z;
} MTLOrigin;

typedef struct {
  NSUInteger width, height, depth;
} MTLSize;

typedef struct {
  MTLOrigin origin;
  MTLSize size;
} MTLRegion;

MTLRegion MTLRegionMake3D(NSUInteger x, NSUInteger y, NSUInteger z, NSUInteger width,
                          NSUInteger height, NSUInteger depth) MACOS_AVAILABLE(10.11);

#pragma clang assume_nonnull begin

MACOS_AVAILABLE(10.11)
@protocol MTLDevice <NSObject>
@end

MACOS_AVAILABLE(10.11)
@protocol MTLTexture <NSObject>
@property(readonly) MTLPixelFormat pixelFormat MACOS_AVAILABLE(10.11);
@property(readonly) NSUInteger width MACOS_AVAILABLE(10.11);
@property(readonly) NSUInteger height MACOS_AVAILABLE(10.11);
- (void)getBytes:(void*)pixelBytes
     bytesPerRow:(NSUInteger)bytesPerRow
      fromRegion:(MTLRegion)region
     mipmapLevel:(NSUInteger)level MACOS_AVAILABLE(10.11);
@end

// Follows the create rule: the caller owns the returned device. Apple's documentation asks that
// a macOS application that calls it also link CoreGraphics.
_Nullable id<MTLDevice> MTLCreateSystemDefaultDevice(void) __attribute__((ns_returns_retained))
MACOS_AVAILABLE(10.11);

#pragma clang assume_nonnull end
