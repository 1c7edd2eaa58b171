// Metal, as far as the platform files use it: the default device, a texture's format and size,
// and reading a region of a texture back into memory.
#pragma once

#import <Foundation/Foundation.h>

// The four pixel formats that the frame add-on accepts.
typedef enum MTLPixelFormat : NSUInteger {
  MTLPixelFormatRGBA8Unorm = 70,
  MTLPixelFormatRGBA8Unorm_sRGB = 71,
  MTLPixelFormatBGRA8Unorm = 80,
  MTLPixelFormatBGRA8Unorm_sRGB = 81,
} MTLPixelFormat;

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
                          NSUInteger height, NSUInteger depth);

#pragma clang assume_nonnull begin

@protocol MTLDevice <NSObject>
@end

@protocol MTLTexture <NSObject>
@property(readonly) MTLPixelFormat pixelFormat;
@property(readonly) NSUInteger width;
@property(readonly) NSUInteger height;
- (void)getBytes:(void*)pixelBytes
     bytesPerRow:(NSUInteger)bytesPerRow
      fromRegion:(MTLRegion)region
     mipmapLevel:(NSUInteger)level;
@end

// Follows the create rule: the caller owns the returned device.
_Nullable id<MTLDevice> MTLCreateSystemDefaultDevice(void) __attribute__((ns_returns_retained));

#pragma clang assume_nonnull end
