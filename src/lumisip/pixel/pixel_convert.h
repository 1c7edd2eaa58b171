// The frame conversions: a frame in any of the layouts that publishers use, to opaque RGBA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixel_convert {

// Byte order of a 4-byte source pixel in memory; alpha is the fourth byte in both.
enum class PixelOrder { kRgba, kBgra };

// Rewrites `pixelCount` pixels of 4 bytes at `bytes` (any alignment) as R, G, B, 255 with the
// premultiplication by alpha undone. For alpha a from 1 to 254 each colour byte v becomes
// floor(v * 255 / a), and 255 where that exceeds 255 (a colour above its alpha is not a valid
// premultiplied value); for alpha 0 and 255 the colour bytes are kept. BGRA pixels have their
// first and third bytes exchanged. Cannot fail; runs on the calling thread.
void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order);

// How a frame's pixels lie in memory, named as PipeWire and GStreamer name the formats: the
// letters spell the bytes of one pixel in memory order ("x" is a byte that means nothing).
enum class Layout : uint8_t {
  kRgba,
  kRgbx,
  kBgra,
  kBgrx,
  kXbgr,
  kXrgb,
  kRgb,   // 3 bytes a pixel
  kBgr,   // 3 bytes a pixel
  kNv12,  // 4:2:0: a plane of Y, then a plane of U, V pairs at half width and half height
  kI420,  // 4:2:0: planes of Y, U and V, the chroma planes at half width and half height
  kYuy2,  // 4:2:2: Y0, U, Y1, V for each two pixels
  kUyvy,  // 4:2:2: U, Y0, V, Y1 for each two pixels
};

constexpr int kLayoutCount = 12;

// The layout's name as PipeWire and GStreamer give it: "RGBA", "RGBx", ..., "NV12", "I420", "YUY2",
// "UYVY".
const char* layoutName(Layout layout);

// The YUV to RGB matrix and the range of the samples, as ITU-R BT.601 and BT.709 define them:
// limited range has Y from 16 to 235 and U, V from 16 to 240; full range uses 0 to 255.
enum class YuvMatrix { kBt601, kBt709 };
enum class YuvRange { kLimited, kFull };

// A frame to convert, where its planes lie. Every plane has its rows `strides` bytes apart (a
// stride is at least the bytes of one row); a chroma plane of 4:2:0 has (height + 1) / 2 rows of
// (width + 1) / 2 samples, and a 4:2:2 row holds (width + 1) / 2 pairs of pixels.
struct Source {
  Layout layout;
  size_t width, height;
  const uint8_t* planes[3];  // as many as planeCount(layout)
  size_t strides[3];
  bool premultiplied;  // kRgba, kBgra: the colours are scaled by alpha, and divided back
  YuvMatrix matrix;    // the YUV layouts
  YuvRange range;
};

// The number of planes of the layout: 2 for kNv12, 3 for kI420, 1 for the others.
int planeCount(Layout layout);

// The rows of one plane of a width x height frame of the layout, and the bytes of each row that
// hold samples: what a source's plane must hold, its rows `strides` apart (the last row may end
// after its `rowBytes`).
struct PlaneSize {
  size_t rows, rowBytes;
};
PlaneSize planeSize(Layout layout, size_t width, size_t height, int plane);

// Writes `source` to `destination` as width x height pixels R, G, B, 255 with rows packed
// (width * 4 bytes apart). The RGB layouts keep their colours, except that premultiplied kRgba and
// kBgra are divided by alpha as unpremultiplyToRgba does. The YUV layouts are converted with the
// source's matrix and range, each chroma sample standing for every pixel it covers (no
// interpolation), each colour rounded to the nearest of 0 to 255: within 1 of the exact value
// (the check program measures how often it is not the nearest). `destination` must not overlap
// the source. Cannot fail; runs on the calling thread.
void convertToRgba(const Source& source, uint8_t* destination);

// One compiled form of the conversions, named by its instruction set: "avx2", "sse2", "neon", or
// "generic" where the compiler targets none of these.
struct Variant {
  const char* instructionSet;
  void (*unpremultiply)(uint8_t* bytes, size_t pixelCount, PixelOrder order);
  void (*convert)(const Source& source, uint8_t* destination);
};

// The forms in this build that this CPU can run, fastest first; the entry points use the first.
// Sets `count`. For the check program and the benchmark, which run each form.
const Variant* variants(size_t* count);

}  // namespace pixel_convert
