// The undoing of premultiplied alpha, written once with the GCC/Clang vector extensions so that
// the same source becomes SSE2 or AVX2 code on x86-64 and NEON code on arm64; and the choice of
// conversion for each layout (the other layouts' kernels are in pixel_rgb.cc and pixel_yuv.cc).
//
// Division by alpha is a multiplication by an exact reciprocal. For alpha a in 1..254 let
// r = ceil(255 * 65536 / a); then floor(v * r / 65536) == floor(v * 255 / a) for every byte v.
// r exceeds 255 * 65536 / a by less than 1, so the product v * r / 65536 exceeds v * 255 / a by
// less than 255 / 65536, which is less than 1 / a; and v * 255 / a, a fraction with denominator
// a, is never within 1 / a below the next integer, so the floor cannot move. A colour above its
// alpha gives a quotient above 255, which the minimum with 255 clamps; that quotient stays below
// 65536, so 16-bit lanes hold it. r needs 24 bits, so it is kept as two 16-bit halves, h = r >> 16
// and l = r & 0xFFFF, and floor(v * r / 65536) = v * h + floor(v * l / 65536): a low and a high
// 16-bit multiply. Alpha 0 and 255 get h = 1, l = 0, which keeps the colour bytes, so the vector
// code has no special case. The check program compares every (colour, alpha) pair with the plain
// division.
//
// The frame is walked in blocks of 32 pixels in one pass: a block whose alphas are all 255 only
// needs the byte exchange of BGRA (an RGBA block is copied, or left as it is in place); any other
// block converts all its pixels. One test per 32 pixels, rather than per 4 or 8, keeps branch
// misses rare on frames with scattered translucent edges. The last, partial block goes through a
// local copy.
//
// The kernel (convertGroup, convertBlock, convertPixels) is written once over a small table of
// operations per instruction set (`Ops`): the register width, the shuffles, the opaque test, and
// three operations that GCC does not find in generic vector code on x86-64 (the 16-bit high
// multiply, the unsigned minimum, the saturating narrowing). SSE2 and NEON share the 16-byte
// shuffles; the NEON table is generic vector code throughout. AVX2 is chosen at run time, once,
// where the CPU has it; each entry point is `flatten`, so that the kernel inlines into it with the
// entry's instruction set.

#include "lumisip/pixel/pixel_convert.h"
#include "lumisip/pixel/pixel_kernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pixel_convert {
namespace {

// The kernel's own functions inline everywhere; the `Ops` members, which may need an instruction
// set that the kernel's templates lack, are plain inline and inline once the kernel sits inside
// an entry point of their instruction set.
#define PIXEL_INLINE inline __attribute__((always_inline))

// Helpers take and give vectors by reference: passed by value, a 32-byte vector has another
// calling convention in AVX2 code than in baseline code, and the compilers warn about it.
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint16_t U16x16 __attribute__((vector_size(32)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint64_t U64x2 __attribute__((vector_size(16)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));

constexpr size_t kBlockPixels = 32;
constexpr size_t kBlockBytes = kBlockPixels * 4;

// One alpha's reciprocal halves, each repeated over the four 16-bit lanes of a pixel.
struct alignas(16) Reciprocal {
  uint16_t low[4];
  uint16_t high[4];
};

struct ReciprocalTable {
  Reciprocal entry[256];
};

constexpr ReciprocalTable makeReciprocals() {
  ReciprocalTable table{};
  for (uint32_t a = 0; a < 256; a++) {
    uint32_t r = a == 0 ? 65536 : (255u * 65536u + a - 1) / a;  // 65536 for 0 and 255: times 1.
    for (int lane = 0; lane < 4; lane++) {
      table.entry[a].low[lane] = static_cast<uint16_t>(r & 0xFFFF);
      table.entry[a].high[lane] = static_cast<uint16_t>(r >> 16);
    }
  }
  return table;
}

constexpr ReciprocalTable kReciprocals = makeReciprocals();

template <typename V>
PIXEL_INLINE void load(V& v, const void* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
PIXEL_INLINE void store(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

PIXEL_INLINE const Reciprocal* reciprocalOf(const uint8_t* pixel) {
  return &kReciprocals.entry[pixel[3]];
}

// What the kernel needs from an instruction set. A group is the pixels of one register:
//   Bytes, Words, Lanes: the group as bytes, as 16-bit lanes (half the group), as 32-bit lanes;
//   allOpaque(t): whether every pixel's alpha (each fourth byte) of t is 255;
//   widen<order>(first, second, pixels): the group's bytes as 16-bit lanes, R, G, B, A per pixel
//     (BGRA's first and third bytes exchanged), split in the halves that `narrow` joins again;
//   reciprocals(firstLow, firstHigh, secondLow, secondHigh, p): the reciprocal halves of the
//     group's pixels at p, lane for lane with first and second;
//   mulHigh(q, a, b): q = (a * b) >> 16 per 16-bit lane;
//   min255(q): q = min(q, 255) per 16-bit lane;
//   narrow(out, first, second): the low bytes of 16-bit lanes that hold at most 255, in pixel
//     order;
//   swapRedBlue(pixels): the first and third byte of each pixel exchanged.
// GCC lowers a shuffle to single instructions only when the vector fits a register and its
// indices spell an instruction's pattern exactly, so each table shuffles at its own width and
// zero-extends with the exact interleaving pattern.

// 16-byte groups of four pixels: first = pixels 0 and 1, second = pixels 2 and 3.
struct Shuffles16 {
  typedef U8x16 Bytes;
  typedef U16x8 Words;
  typedef U32x4 Lanes;

  template <PixelOrder kOrder>
  static inline void widen(Words& first, Words& second, const Bytes& pixels) {
    const Bytes zero = {};
    first = (Words)__builtin_shufflevector(pixels, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21,
                                           6, 22, 7, 23);
    second = (Words)__builtin_shufflevector(pixels, zero, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13,
                                            29, 14, 30, 15, 31);
    if (kOrder == PixelOrder::kBgra) {
      first = __builtin_shufflevector(first, first, 2, 1, 0, 3, 6, 5, 4, 7);
      second = __builtin_shufflevector(second, second, 2, 1, 0, 3, 6, 5, 4, 7);
    }
  }

  static inline void reciprocals(Words& firstLow, Words& firstHigh, Words& secondLow,
                                 Words& secondHigh, const uint8_t* p) {
    U64x2 e0, e1, e2, e3;
    load(e0, reciprocalOf(p));
    load(e1, reciprocalOf(p + 4));
    load(e2, reciprocalOf(p + 8));
    load(e3, reciprocalOf(p + 12));
    firstLow = (Words)__builtin_shufflevector(e0, e1, 0, 2);
    firstHigh = (Words)__builtin_shufflevector(e0, e1, 1, 3);
    secondLow = (Words)__builtin_shufflevector(e2, e3, 0, 2);
    secondHigh = (Words)__builtin_shufflevector(e2, e3, 1, 3);
  }
};

// The portable table, on 16-byte vectors: NEON's, and on x86-64 a checked reference for it.
struct GenericOps : Shuffles16 {
  static inline bool allOpaque(const Bytes& t) {
    U64x2 both = (U64x2)t;
    return ((both[0] & both[1]) | 0x00FFFFFF00FFFFFFull) == ~0ull;
  }
  static inline void mulHigh(Words& q, const Words& a, const Words& b) {
    U32x8 wide = __builtin_convertvector(a, U32x8) * __builtin_convertvector(b, U32x8);
    q = __builtin_convertvector(wide >> 16, Words);
  }
  static inline void min255(Words& q) { q = q > 255 ? 255 : q; }  // GCC finds umin in this form.
  static inline void narrow(Bytes& out, const Words& first, const Words& second) {
    out = __builtin_shufflevector((Bytes)first, (Bytes)second, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18,
                                  20, 22, 24, 26, 28, 30);
  }
  static inline void swapRedBlue(Bytes& pixels) {
    pixels = __builtin_shufflevector(pixels, pixels, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13,
                                     12, 15);
  }
};

#if defined(__x86_64__)
struct Sse2Ops : Shuffles16 {
  static inline bool allOpaque(const Bytes& t) {
    __m128i alphas = _mm_or_si128((__m128i)t, _mm_set1_epi32(0x00FFFFFF));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(alphas, _mm_set1_epi8(-1))) == 0xFFFF;
  }
  static inline void mulHigh(Words& q, const Words& a, const Words& b) {
    q = (Words)_mm_mulhi_epu16((__m128i)a, (__m128i)b);
  }
  static inline void min255(Words& q) {
    // SSE2 has no unsigned 16-bit minimum: q - max(q - 255, 0), with a saturating subtraction.
    q -= (Words)_mm_subs_epu16((__m128i)q, _mm_set1_epi16(255));
  }
  static inline void narrow(Bytes& out, const Words& first, const Words& second) {
    out = (Bytes)_mm_packus_epi16((__m128i)first, (__m128i)second);
  }
  static inline void swapRedBlue(Bytes& pixels) {
    // SSE2 has no byte shuffle; shifts and masks move the two bytes instead.
    Lanes x = (Lanes)pixels;
    pixels = (Bytes)((x & 0xFF00FF00u) | ((x >> 16) & 0xFFu) | ((x & 0xFFu) << 16));
  }
};

// 32-byte groups of eight pixels. The AVX2 pack works within each 16-byte half, so the halves of
// the widened group are pixels 0, 1, 4, 5 (first) and 2, 3, 6, 7 (second).
struct Avx2Ops {
  typedef U8x32 Bytes;
  typedef U16x16 Words;
  typedef U32x8 Lanes;

  __attribute__((target("avx2"))) static inline bool allOpaque(const Bytes& t) {
    // Carry is set when no alpha bit is clear in t.
    return _mm256_testc_si256((__m256i)t, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
  }
  template <PixelOrder kOrder>
  __attribute__((target("avx2"))) static inline void widen(Words& first, Words& second,
                                                           const Bytes& pixels) {
    const Bytes zero = {};
    first = (Words)__builtin_shufflevector(pixels, zero, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37,
                                           6, 38, 7, 39, 16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21,
                                           53, 22, 54, 23, 55);
    second = (Words)__builtin_shufflevector(pixels, zero, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13,
                                            45, 14, 46, 15, 47, 24, 56, 25, 57, 26, 58, 27, 59, 28,
                                            60, 29, 61, 30, 62, 31, 63);
    if (kOrder == PixelOrder::kBgra) {
      first = __builtin_shufflevector(first, first, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13,
                                      12, 15);
      second = __builtin_shufflevector(second, second, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13,
                                       12, 15);
    }
  }
  __attribute__((target("avx2"))) static inline void reciprocals(Words& firstLow, Words& firstHigh,
                                                                 Words& secondLow,
                                                                 Words& secondHigh,
                                                                 const uint8_t* p) {
    U64x2 e[8];
    for (int i = 0; i < 8; i++) load(e[i], reciprocalOf(p + 4 * i));
    U64x4 e04 = __builtin_shufflevector(e[0], e[4], 0, 1, 2, 3);
    U64x4 e15 = __builtin_shufflevector(e[1], e[5], 0, 1, 2, 3);
    U64x4 e26 = __builtin_shufflevector(e[2], e[6], 0, 1, 2, 3);
    U64x4 e37 = __builtin_shufflevector(e[3], e[7], 0, 1, 2, 3);
    firstLow = (Words)__builtin_shufflevector(e04, e15, 0, 4, 2, 6);
    firstHigh = (Words)__builtin_shufflevector(e04, e15, 1, 5, 3, 7);
    secondLow = (Words)__builtin_shufflevector(e26, e37, 0, 4, 2, 6);
    secondHigh = (Words)__builtin_shufflevector(e26, e37, 1, 5, 3, 7);
  }
  __attribute__((target("avx2"))) static inline void mulHigh(Words& q, const Words& a,
                                                             const Words& b) {
    q = (Words)_mm256_mulhi_epu16((__m256i)a, (__m256i)b);
  }
  __attribute__((target("avx2"))) static inline void min255(Words& q) {
    q = (Words)_mm256_min_epu16((__m256i)q, _mm256_set1_epi16(255));
  }
  __attribute__((target("avx2"))) static inline void narrow(Bytes& out, const Words& first,
                                                            const Words& second) {
    out = (Bytes)_mm256_packus_epi16((__m256i)first, (__m256i)second);
  }
  __attribute__((target("avx2"))) static inline void swapRedBlue(Bytes& pixels) {
    pixels =
        __builtin_shufflevector(pixels, pixels, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12,
                                15, 18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31);
  }
};
#endif

// One group: widened to 16-bit lanes, multiplied by its alphas' reciprocals, clamped, narrowed,
// alpha set to 255. `in` and `out` are the same group, or groups that do not overlap.
template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convertGroup(const uint8_t* in, uint8_t* out) {
  typedef typename Ops::Bytes Bytes;
  typedef typename Ops::Words Words;
  typedef typename Ops::Lanes Lanes;
  Bytes pixels;
  load(pixels, in);
  Words first, second, firstLow, firstHigh, secondLow, secondHigh, high;
  Ops::template widen<kOrder>(first, second, pixels);
  Ops::reciprocals(firstLow, firstHigh, secondLow, secondHigh, in);
  Ops::mulHigh(high, first, firstLow);
  first = first * firstHigh + high;
  Ops::min255(first);
  Ops::mulHigh(high, second, secondLow);
  second = second * secondHigh + high;
  Ops::min255(second);
  Ops::narrow(pixels, first, second);
  pixels = (Bytes)((Lanes)pixels | 0xFF000000u);
  store(out, pixels);
}

// One block: the AND of all its bytes has every alpha 255 only if all its pixels are opaque.
// The groups are loaded again after the test rather than kept: they are in the L1 cache, and an
// array of vectors would make GCC copy the block through the stack. `in` and `out` are the same
// block (the conversion in place), or blocks that do not overlap.
template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convertBlock(const uint8_t* in, uint8_t* out) {
  typedef typename Ops::Bytes Bytes;
  constexpr size_t kGroupBytes = sizeof(Bytes);
  Bytes all;
  load(all, in);
  for (size_t offset = kGroupBytes; offset < kBlockBytes; offset += kGroupBytes) {
    Bytes group;
    load(group, in + offset);
    all &= group;
  }
  if (Ops::allOpaque(all)) {
    if (kOrder == PixelOrder::kRgba && in == out) return;
    for (size_t offset = 0; offset < kBlockBytes; offset += kGroupBytes) {
      Bytes group;
      load(group, in + offset);
      if (kOrder == PixelOrder::kBgra) Ops::swapRedBlue(group);
      store(out + offset, group);
    }
  } else {
    for (size_t offset = 0; offset < kBlockBytes; offset += kGroupBytes) {
      convertGroup<Ops, kOrder>(in + offset, out + offset);
    }
  }
}

template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convertPixels(const uint8_t* in, uint8_t* out, size_t pixelCount) {
  size_t whole = pixelCount / kBlockPixels * kBlockBytes;
  for (size_t offset = 0; offset < whole; offset += kBlockBytes) {
    convertBlock<Ops, kOrder>(in + offset, out + offset);
  }
  size_t rest = pixelCount % kBlockPixels * 4;
  if (rest != 0) {
    uint8_t block[kBlockBytes] = {};
    std::memcpy(block, in + whole, rest);
    convertBlock<Ops, kOrder>(block, block);
    std::memcpy(out + whole, block, rest);
  }
}

template <class Ops>
PIXEL_INLINE void convertAny(const uint8_t* in, uint8_t* out, size_t pixelCount, PixelOrder order) {
  if (order == PixelOrder::kBgra) {
    convertPixels<Ops, PixelOrder::kBgra>(in, out, pixelCount);
  } else {
    convertPixels<Ops, PixelOrder::kRgba>(in, out, pixelCount);
  }
}

// A whole source frame: premultiplied RGBA and BGRA row by row through the kernel above, the
// other layouts through pixel_rgb.cc and pixel_yuv.cc in the same instruction set.
template <class Ops>
PIXEL_INLINE void convertSource(const Source& source, uint8_t* destination,
                                void (*rgb)(const Source&, uint8_t*),
                                void (*yuv)(const Source&, uint8_t*)) {
  bool rgba = source.layout == Layout::kRgba;
  if (source.premultiplied && (rgba || source.layout == Layout::kBgra)) {
    PixelOrder order = rgba ? PixelOrder::kRgba : PixelOrder::kBgra;
    for (size_t row = 0; row < source.height; ++row) {
      convertAny<Ops>(source.planes[0] + row * source.strides[0],
                      destination + row * source.width * 4, source.width, order);
    }
  } else if (kernels::isYuv(source.layout)) {
    yuv(source, destination);
  } else {
    rgb(source, destination);
  }
}

#if defined(__x86_64__)
__attribute__((flatten)) void unpremultiplySse2(uint8_t* bytes, size_t pixelCount,
                                                PixelOrder order) {
  convertAny<Sse2Ops>(bytes, bytes, pixelCount, order);
}

__attribute__((flatten)) void convertSse2(const Source& source, uint8_t* destination) {
  convertSource<Sse2Ops>(source, destination, kernels::rgbBaseline, kernels::yuvBaseline);
}

__attribute__((target("avx2"), flatten)) void unpremultiplyAvx2(uint8_t* bytes, size_t pixelCount,
                                                                PixelOrder order) {
  convertAny<Avx2Ops>(bytes, bytes, pixelCount, order);
}

__attribute__((target("avx2"), flatten)) void convertAvx2(const Source& source,
                                                          uint8_t* destination) {
  convertSource<Avx2Ops>(source, destination, kernels::rgbAvx2, kernels::yuvAvx2);
}
#endif

// NEON's form; on x86-64 it is kept last, so that the check program covers the generic
// operations on every machine it runs on.
__attribute__((flatten)) void unpremultiplyGeneric(uint8_t* bytes, size_t pixelCount,
                                                   PixelOrder order) {
  convertAny<GenericOps>(bytes, bytes, pixelCount, order);
}

__attribute__((flatten)) void convertGeneric(const Source& source, uint8_t* destination) {
  convertSource<GenericOps>(source, destination, kernels::rgbBaseline, kernels::yuvBaseline);
}

struct VariantList {
  Variant entry[3];
  size_t count;
};

VariantList detectVariants() {
  VariantList list{};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    list.entry[list.count++] = {"avx2", unpremultiplyAvx2, convertAvx2};
  }
  list.entry[list.count++] = {"sse2", unpremultiplySse2, convertSse2};
  list.entry[list.count++] = {"generic", unpremultiplyGeneric, convertGeneric};
#elif defined(__ARM_NEON)
  list.entry[list.count++] = {"neon", unpremultiplyGeneric, convertGeneric};
#else
  list.entry[list.count++] = {"generic", unpremultiplyGeneric, convertGeneric};
#endif
  return list;
}

const VariantList& cpuVariants() {
  static const VariantList list = detectVariants();
  return list;
}

}  // namespace

void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  cpuVariants().entry[0].unpremultiply(bytes, pixelCount, order);
}

void convertToRgba(const Source& source, uint8_t* destination) {
  cpuVariants().entry[0].convert(source, destination);
}

const char* layoutName(Layout layout) {
  static const char* const names[kLayoutCount] = {"RGBA", "RGBx", "BGRA", "BGRx", "xBGR", "xRGB",
                                                  "RGB",  "BGR",  "NV12", "I420", "YUY2", "UYVY"};
  return names[static_cast<int>(layout)];
}

int planeCount(Layout layout) {
  switch (layout) {
    case Layout::kNv12:
      return 2;
    case Layout::kI420:
      return 3;
    default:
      return 1;
  }
}

PlaneSize planeSize(Layout layout, size_t width, size_t height, int plane) {
  size_t halfWidth = width / 2 + width % 2, halfHeight = height / 2 + height % 2;
  switch (layout) {
    case Layout::kRgb:
    case Layout::kBgr:
      return {height, width * 3};
    case Layout::kNv12:
      return plane == 0 ? PlaneSize{height, width} : PlaneSize{halfHeight, halfWidth * 2};
    case Layout::kI420:
      return plane == 0 ? PlaneSize{height, width} : PlaneSize{halfHeight, halfWidth};
    case Layout::kYuy2:
    case Layout::kUyvy:
      return {height, halfWidth * 4};
    default:
      return {height, width * 4};
  }
}

const Variant* variants(size_t* count) {
  *count = cpuVariants().count;
  return cpuVariants().entry;
}

}  // namespace pixel_convert
