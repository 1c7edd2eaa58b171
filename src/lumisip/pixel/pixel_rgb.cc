// The RGB layouts to opaque RGBA: each pixel's colour bytes moved into R, G, B order and its
// fourth byte set to 255. Written once with the GCC/Clang vector extensions; compiled for the
// baseline instruction set (SSE2 on x86-64, NEON on arm64) and, on x86-64, for AVX2, where each
// shuffle within a 16-byte lane is one byte-shuffle instruction.

#include <cstring>

#include "lumisip/pixel/pixel_kernels.h"

namespace pixel_convert::kernels {
namespace {

#define PIXEL_INLINE inline __attribute__((always_inline))

typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));

// Where R, G and B are in a source pixel of kBytes bytes.
template <int kR, int kG, int kB, int kBytes>
struct Pick {
  static PIXEL_INLINE void pixel(const uint8_t* in, uint8_t* out) {
    out[0] = in[kR];
    out[1] = in[kG];
    out[2] = in[kB];
    out[3] = 255;
  }
};

// Four pixels of R, G, B, 255 from the 16 bytes at `in`, whose first four pixels are the
// source's; the bytes after them (3-byte layouts) are not used.
template <int kR, int kG, int kB, int kBytes>
PIXEL_INLINE void four(const U8x16& in, uint8_t* out) {
#define PIXEL_AT(i) kBytes *i + kR, kBytes *i + kG, kBytes *i + kB, 0
  U8x16 picked =
      __builtin_shufflevector(in, in, PIXEL_AT(0), PIXEL_AT(1), PIXEL_AT(2), PIXEL_AT(3));
#undef PIXEL_AT
  U32x4 opaque = (U32x4)picked | 0xFF000000u;
  std::memcpy(out, &opaque, 16);
}

// One row of `width` pixels. Four pixels at a time where the 16-byte load stays inside the row,
// the rest one by one.
template <int kR, int kG, int kB, int kBytes>
PIXEL_INLINE void row(const uint8_t* in, uint8_t* out, size_t width) {
  size_t x = 0;
  // The load at pixel x reads 16 bytes: inside the row while kBytes * x + 16 <= kBytes * width.
  size_t loadEnd = kBytes == 4 ? 4 : 6;
  for (; x + loadEnd <= width; x += 4) {
    U8x16 bytes;
    std::memcpy(&bytes, in + kBytes * x, 16);
    four<kR, kG, kB, kBytes>(bytes, out + 4 * x);
  }
  for (; x < width; ++x) Pick<kR, kG, kB, kBytes>::pixel(in + kBytes * x, out + 4 * x);
}

template <int kR, int kG, int kB, int kBytes>
PIXEL_INLINE void frame(const Source& source, uint8_t* destination) {
  for (size_t y = 0; y < source.height; ++y) {
    row<kR, kG, kB, kBytes>(source.planes[0] + y * source.strides[0],
                            destination + y * source.width * 4, source.width);
  }
}

PIXEL_INLINE void convertRgb(const Source& source, uint8_t* destination) {
  switch (source.layout) {
    case Layout::kRgba:
    case Layout::kRgbx:
      return frame<0, 1, 2, 4>(source, destination);
    case Layout::kBgra:
    case Layout::kBgrx:
      return frame<2, 1, 0, 4>(source, destination);
    case Layout::kXbgr:
      return frame<3, 2, 1, 4>(source, destination);
    case Layout::kXrgb:
      return frame<1, 2, 3, 4>(source, destination);
    case Layout::kRgb:
      return frame<0, 1, 2, 3>(source, destination);
    case Layout::kBgr:
      return frame<2, 1, 0, 3>(source, destination);
    default:
      return;
  }
}

}  // namespace

__attribute__((flatten)) void rgbBaseline(const Source& source, uint8_t* destination) {
  convertRgb(source, destination);
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) void rgbAvx2(const Source& source, uint8_t* destination) {
  convertRgb(source, destination);
}
#endif

}  // namespace pixel_convert::kernels
