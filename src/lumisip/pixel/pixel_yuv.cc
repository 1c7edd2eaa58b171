// The YUV layouts to opaque RGBA, with the BT.601 or BT.709 matrix on limited- or full-range
// samples. Written once with the GCC/Clang vector extensions on 32-bit lanes; compiled for the
// baseline instruction set (SSE2 on x86-64, NEON on arm64) and, on x86-64, for AVX2.
//
// With Y, U, V the samples, limited range has y = (Y - 16) / 219 and u, v = (U - 128) / 224,
// (V - 128) / 224; full range has y = Y / 255 and u, v = (U - 128) / 255, (V - 128) / 255. With the
// matrix's Kr and Kb (BT.601: 0.299, 0.114; BT.709: 0.2126, 0.0722) and Kg = 1 - Kr - Kb,
//   R = y + 2 (1 - Kr) v,   B = y + 2 (1 - Kb) u,
//   G = y - 2 (1 - Kb) Kb / Kg u - 2 (1 - Kr) Kr / Kg v,
// and each of R, G, B times 255, rounded to the nearest integer and clamped to 0..255, is the
// byte. Here every factor (255 / 219 and the chroma factors times 255 / 224, or the full-range
// ones) is a fixed-point integer with 20 fractional bits, rounded to nearest; each byte is the
// sum of the products plus one half, shifted down. The factors' rounding moves a sum by less than
// 0.003, so a byte differs from the exact rounding only where the exact value lies that close to
// a half; the check program counts those over every (Y, U, V) and finds none more than 1 away.
// The largest sum, 255 / 219 * 239 + 2.02 * 128 (before the shift), needs 30 bits.
//
// Each chroma sample stands for every pixel it covers: the 2 x 2 pixels of 4:2:0, the pair of
// 4:2:2. Eight pixels are converted at a time, one per 32-bit lane: the samples are gathered at
// one per pixel in 16-byte vectors (byte shuffles), widened to lanes, and the lanes' results put
// together as R | G << 8 | B << 16 | 255 << 24, which stored in order are the pixels in order. The
// last few pixels of a row go one by one, by the same arithmetic.

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lumisip/pixel/pixel_kernels.h"

namespace pixel_convert::kernels {
namespace {

#define PIXEL_INLINE inline __attribute__((always_inline))

typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint64_t U64x2 __attribute__((vector_size(16)));

constexpr int kShift = 20;
constexpr int32_t kHalf = 1 << (kShift - 1);

struct Coefficients {
  int32_t y, yOffset, rv, gu, gv, bu;
};

constexpr int32_t fixed(double factor) {
  return static_cast<int32_t>(factor * (1 << kShift) + 0.5);
}

constexpr Coefficients makeCoefficients(double kr, double kb, YuvRange range) {
  bool limited = range == YuvRange::kLimited;
  double luma = limited ? 255.0 / 219.0 : 1.0;
  double chroma = limited ? 255.0 / 224.0 : 1.0;
  double kg = 1.0 - kr - kb;
  return {fixed(luma),
          limited ? 16 : 0,
          fixed(2 * (1 - kr) * chroma),
          fixed(2 * (1 - kb) * kb / kg * chroma),
          fixed(2 * (1 - kr) * kr / kg * chroma),
          fixed(2 * (1 - kb) * chroma)};
}

// By matrix, then range.
constexpr Coefficients kCoefficients[2][2] = {
    {makeCoefficients(0.299, 0.114, YuvRange::kLimited),
     makeCoefficients(0.299, 0.114, YuvRange::kFull)},
    {makeCoefficients(0.2126, 0.0722, YuvRange::kLimited),
     makeCoefficients(0.2126, 0.0722, YuvRange::kFull)},
};

PIXEL_INLINE uint8_t clampByte(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

PIXEL_INLINE void onePixel(int Y, int U, int V, const Coefficients& c, uint8_t* out) {
  int32_t y = (Y - c.yOffset) * c.y + kHalf;
  int32_t u = U - 128, v = V - 128;
  out[0] = clampByte((y + v * c.rv) >> kShift);
  out[1] = clampByte((y - u * c.gu - v * c.gv) >> kShift);
  out[2] = clampByte((y + u * c.bu) >> kShift);
  out[3] = 255;
}

// Vectors go by reference: passed by value, a 32-byte vector has another calling convention in
// AVX2 code than in baseline code.
// Vectors go by reference: passed by value, a 32-byte vector has another calling convention in
// AVX2 code than in baseline code.
PIXEL_INLINE void clamp(I32x8& value) {
  value = value < 0 ? 0 : value;
  value = value > 255 ? 255 : value;
}

// Widening the first eight bytes of a vector to 32-bit lanes, which GCC does not find a single
// instruction for in generic vector code: on AVX2 one zero-extending move, elsewhere lane by lane.
struct GenericWiden {
  static PIXEL_INLINE void widen(I32x8& out, const U8x16& bytes) {
    out = __builtin_convertvector(__builtin_shufflevector(bytes, bytes, 0, 1, 2, 3, 4, 5, 6, 7),
                                  I32x8);
  }
};

#if defined(__x86_64__)
struct Avx2Widen {
  __attribute__((target("avx2"))) static inline void widen(I32x8& out, const U8x16& bytes) {
    out = (I32x8)_mm256_cvtepu8_epi32((__m128i)bytes);
  }
};
#endif

// Eight pixels from the first eight bytes of Y, U and V, one sample of each per pixel: every
// lane's R, G and B, then the four bytes of its pixel, R lowest, so that the lanes stored in order
// are the pixels in order.
template <class Ops>
PIXEL_INLINE void eightPixels(const U8x16& Y, const U8x16& U, const U8x16& V, const Coefficients& c,
                              uint8_t* out) {
  I32x8 y, u, v;
  Ops::widen(y, Y);
  Ops::widen(u, U);
  Ops::widen(v, V);
  y = (y - c.yOffset) * c.y + kHalf;
  u -= 128;
  v -= 128;
  I32x8 r = (y + v * c.rv) >> kShift;
  I32x8 g = (y - u * c.gu - v * c.gv) >> kShift;
  I32x8 b = (y + u * c.bu) >> kShift;
  clamp(r);
  clamp(g);
  clamp(b);
  I32x8 pixels = r | g << 8 | b << 16 | static_cast<int32_t>(0xFF000000u);
  std::memcpy(out, &pixels, 32);
}

// `kCount` bytes at p (4, 8 or 16) in the first bytes of a vector, the rest zero: loaded as one
// integer where fewer than 16, which GCC moves into a vector register in one instruction.
template <size_t kCount>
PIXEL_INLINE U8x16 loadFirst(const uint8_t* p) {
  if (kCount == 16) {
    U8x16 v;
    std::memcpy(&v, p, 16);
    return v;
  }
  if (kCount == 8) {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    return (U8x16)U64x2{bits, 0};
  }
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  return (U8x16)U32x4{bits, 0, 0, 0};
}

// The samplers: where the samples of pixel x of a row are. `eight` gives pixels x to x + 7
// (x even) in the first eight bytes of Y, U and V; `one` gives pixel x.

// 4:2:0 with separate U and V planes.
struct I420Row {
  const uint8_t *y, *u, *v;
  PIXEL_INLINE void eight(size_t x, U8x16& Y, U8x16& U, U8x16& V) const {
    Y = loadFirst<8>(y + x);
    U8x16 u4 = loadFirst<4>(u + x / 2), v4 = loadFirst<4>(v + x / 2);
    U = __builtin_shufflevector(u4, u4, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    V = __builtin_shufflevector(v4, v4, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  }
  PIXEL_INLINE void one(size_t x, int& Y, int& U, int& V) const {
    Y = y[x];
    U = u[x / 2];
    V = v[x / 2];
  }
};

// 4:2:0 with U, V pairs in one plane.
struct Nv12Row {
  const uint8_t *y, *uv;
  PIXEL_INLINE void eight(size_t x, U8x16& Y, U8x16& U, U8x16& V) const {
    Y = loadFirst<8>(y + x);
    U8x16 pairs = loadFirst<8>(uv + x);
    U = __builtin_shufflevector(pairs, pairs, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    V = __builtin_shufflevector(pairs, pairs, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
  }
  PIXEL_INLINE void one(size_t x, int& Y, int& U, int& V) const {
    Y = y[x];
    U = uv[x / 2 * 2];
    V = uv[x / 2 * 2 + 1];
  }
};

// 4:2:2 packed, with the byte positions of Y0, U, Y1 and V in each group of four.
template <int kY0, int kU, int kY1, int kV>
struct PackedRow {
  const uint8_t* p;
  PIXEL_INLINE void eight(size_t x, U8x16& Y, U8x16& U, U8x16& V) const {
    U8x16 b = loadFirst<16>(p + 2 * x);
#define PIXEL_PAIRS(a, b) a, b, 4 + a, 4 + b, 8 + a, 8 + b, 12 + a, 12 + b
    Y = __builtin_shufflevector(b, b, PIXEL_PAIRS(kY0, kY1), PIXEL_PAIRS(kY0, kY1));
    U = __builtin_shufflevector(b, b, PIXEL_PAIRS(kU, kU), PIXEL_PAIRS(kU, kU));
    V = __builtin_shufflevector(b, b, PIXEL_PAIRS(kV, kV), PIXEL_PAIRS(kV, kV));
#undef PIXEL_PAIRS
  }
  PIXEL_INLINE void one(size_t x, int& Y, int& U, int& V) const {
    const uint8_t* group = p + x / 2 * 4;
    Y = group[x % 2 ? kY1 : kY0];
    U = group[kU];
    V = group[kV];
  }
};

template <class Ops, class Row>
PIXEL_INLINE void convertRow(const Row& row, size_t width, const Coefficients& c, uint8_t* out) {
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    U8x16 Y, U, V;
    row.eight(x, Y, U, V);
    eightPixels<Ops>(Y, U, V, c, out + 4 * x);
  }
  for (; x < width; ++x) {
    int Y, U, V;
    row.one(x, Y, U, V);
    onePixel(Y, U, V, c, out + 4 * x);
  }
}

template <class Ops>
PIXEL_INLINE void convertYuv(const Source& s, uint8_t* destination) {
  const Coefficients& c = kCoefficients[s.matrix == YuvMatrix::kBt709][s.range == YuvRange::kFull];
  for (size_t line = 0; line < s.height; ++line) {
    uint8_t* out = destination + line * s.width * 4;
    const uint8_t* first = s.planes[0] + line * s.strides[0];
    switch (s.layout) {
      case Layout::kI420:
        convertRow<Ops>(I420Row{first, s.planes[1] + line / 2 * s.strides[1],
                                s.planes[2] + line / 2 * s.strides[2]},
                        s.width, c, out);
        break;
      case Layout::kNv12:
        convertRow<Ops>(Nv12Row{first, s.planes[1] + line / 2 * s.strides[1]}, s.width, c, out);
        break;
      case Layout::kYuy2:
        convertRow<Ops>(PackedRow<0, 1, 2, 3>{first}, s.width, c, out);
        break;
      case Layout::kUyvy:
        convertRow<Ops>(PackedRow<1, 0, 3, 2>{first}, s.width, c, out);
        break;
      default:
        return;
    }
  }
}

}  // namespace

__attribute__((flatten)) void yuvBaseline(const Source& source, uint8_t* destination) {
  convertYuv<GenericWiden>(source, destination);
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) void yuvAvx2(const Source& source, uint8_t* destination) {
  convertYuv<Avx2Widen>(source, destination);
}
#endif

}  // namespace pixel_convert::kernels
