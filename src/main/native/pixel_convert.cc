// The frame conversion, written once with the GCC/Clang vector extensions so that the same source
// becomes SSE2 or AVX2 code on x86-64 and NEON code on arm64.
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
// needs the byte exchange of BGRA (an RGBA block is left as it is); any other block converts all
// its pixels. One test per 32 pixels, rather than per 4 or 8, keeps branch misses rare on frames
// with scattered translucent edges. The last, partial block goes through a local copy.
//
// GCC does not find the 16-bit high multiply, the unsigned minimum or the saturating narrowing in
// generic vector code, so those three come from a small table of operations per instruction set
// (`Ops`); everything else is generic. Each entry point is `flatten`, so that the kernel inlines
// into it with the entry's instruction set.

#include "pixel_convert.h"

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

// Helpers take and give 32-byte vectors by reference: passed by value, such a vector has another
// calling convention in AVX2 code than in baseline code, and the compilers warn about it.
typedef uint8_t U8x32 __attribute__((vector_size(32)));
typedef uint16_t U16x16 __attribute__((vector_size(32)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint32_t U32x16 __attribute__((vector_size(64)));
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

// The operations that differ per instruction set:
//   allOpaque(t): whether every fourth byte (each pixel's alpha) of t is 255;
//   mulHigh(q, a, b): q = (a * b) >> 16 per 16-bit lane;
//   min255(q): q = min(q, 255) per 16-bit lane;
//   narrow(out, a, b): the low bytes of 16-bit lanes that hold at most 255, as
//     out = a[0..7], b[0..7], a[8..15], b[8..15] (the order of the x86 pack instructions).
struct GenericOps {
  static inline bool allOpaque(const U8x32& t) {
    U64x4 all = (U64x4)t;
    return ((all[0] & all[1] & all[2] & all[3]) | 0x00FFFFFF00FFFFFFull) == ~0ull;
  }
  static inline void mulHigh(U16x16& q, const U16x16& a, const U16x16& b) {
    U32x16 wide = __builtin_convertvector(a, U32x16) * __builtin_convertvector(b, U32x16);
    q = __builtin_convertvector(wide >> 16, U16x16);
  }
  static inline void min255(U16x16& q) { q = q < 255 ? q : 255; }
  static inline void narrow(U8x32& out, const U16x16& a, const U16x16& b) {
    U8x32 x = (U8x32)a, y = (U8x32)b;
    out = __builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14, 32, 34, 36, 38, 40, 42, 44, 46,
                                  16, 18, 20, 22, 24, 26, 28, 30, 48, 50, 52, 54, 56, 58, 60, 62);
  }
};

#if defined(__x86_64__)
struct Sse2Ops {
  static inline bool allOpaque(const U8x32& t) {
    __m128i x[2];
    load(x, &t);
    __m128i both = _mm_or_si128(_mm_and_si128(x[0], x[1]), _mm_set1_epi32(0x00FFFFFF));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(both, _mm_set1_epi8(-1))) == 0xFFFF;
  }
  static inline void mulHigh(U16x16& q, const U16x16& a, const U16x16& b) {
    __m128i x[2], y[2];
    load(x, &a);
    load(y, &b);
    x[0] = _mm_mulhi_epu16(x[0], y[0]);
    x[1] = _mm_mulhi_epu16(x[1], y[1]);
    store(&q, x);
  }
  static inline void min255(U16x16& q) {
    // SSE2 has no unsigned 16-bit minimum: q - max(q - 255, 0), with a saturating subtraction.
    __m128i x[2];
    load(x, &q);
    const __m128i k255 = _mm_set1_epi16(255);
    x[0] = _mm_sub_epi16(x[0], _mm_subs_epu16(x[0], k255));
    x[1] = _mm_sub_epi16(x[1], _mm_subs_epu16(x[1], k255));
    store(&q, x);
  }
  static inline void narrow(U8x32& out, const U16x16& a, const U16x16& b) {
    __m128i x[2], y[2];
    load(x, &a);
    load(y, &b);
    x[0] = _mm_packus_epi16(x[0], y[0]);
    x[1] = _mm_packus_epi16(x[1], y[1]);
    store(&out, x);
  }
};

struct Avx2Ops {
  __attribute__((target("avx2"))) static inline bool allOpaque(const U8x32& t) {
    // Carry is set when no alpha bit is clear in t.
    return _mm256_testc_si256((__m256i)t, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
  }
  __attribute__((target("avx2"))) static inline void mulHigh(U16x16& q, const U16x16& a,
                                                             const U16x16& b) {
    q = (U16x16)_mm256_mulhi_epu16((__m256i)a, (__m256i)b);
  }
  __attribute__((target("avx2"))) static inline void min255(U16x16& q) {
    q = (U16x16)_mm256_min_epu16((__m256i)q, _mm256_set1_epi16(255));
  }
  __attribute__((target("avx2"))) static inline void narrow(U8x32& out, const U16x16& a,
                                                            const U16x16& b) {
    out = (U8x32)_mm256_packus_epi16((__m256i)a, (__m256i)b);
  }
};
#endif

// Eight pixels: widened to 16-bit lanes by halves of four 64-bit groups, in the order that
// `narrow` undoes (pixels 0, 1, 4, 5 and 2, 3, 6, 7), with BGRA's first and third bytes exchanged
// on the way; multiplied by their alphas' reciprocals; clamped; narrowed; alpha set to 255.
template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convert8(uint8_t* p, const U8x32& pixels) {
  constexpr int c0 = kOrder == PixelOrder::kBgra ? 2 : 0;
  constexpr int c2 = 2 - c0;
  const U8x32 zero = {};
  U16x16 first = (U16x16)__builtin_shufflevector(
      pixels, zero, c0, 32, 1, 32, c2, 32, 3, 32, c0 + 4, 32, 5, 32, c2 + 4, 32, 7, 32, c0 + 16, 32,
      17, 32, c2 + 16, 32, 19, 32, c0 + 20, 32, 21, 32, c2 + 20, 32, 23, 32);
  U16x16 second = (U16x16)__builtin_shufflevector(
      pixels, zero, c0 + 8, 32, 9, 32, c2 + 8, 32, 11, 32, c0 + 12, 32, 13, 32, c2 + 12, 32, 15, 32,
      c0 + 24, 32, 25, 32, c2 + 24, 32, 27, 32, c0 + 28, 32, 29, 32, c2 + 28, 32, 31, 32);

  U64x2 e[8];
  for (int i = 0; i < 8; i++) load(e[i], &kReciprocals.entry[p[4 * i + 3]]);
  U64x4 e04 = __builtin_shufflevector(e[0], e[4], 0, 1, 2, 3);
  U64x4 e15 = __builtin_shufflevector(e[1], e[5], 0, 1, 2, 3);
  U64x4 e26 = __builtin_shufflevector(e[2], e[6], 0, 1, 2, 3);
  U64x4 e37 = __builtin_shufflevector(e[3], e[7], 0, 1, 2, 3);
  U16x16 firstLow = (U16x16)__builtin_shufflevector(e04, e15, 0, 4, 2, 6);
  U16x16 firstHigh = (U16x16)__builtin_shufflevector(e04, e15, 1, 5, 3, 7);
  U16x16 secondLow = (U16x16)__builtin_shufflevector(e26, e37, 0, 4, 2, 6);
  U16x16 secondHigh = (U16x16)__builtin_shufflevector(e26, e37, 1, 5, 3, 7);

  U16x16 high;
  Ops::mulHigh(high, first, firstLow);
  first = first * firstHigh + high;
  Ops::min255(first);
  Ops::mulHigh(high, second, secondLow);
  second = second * secondHigh + high;
  Ops::min255(second);

  U8x32 out;
  Ops::narrow(out, first, second);
  out = (U8x32)((U32x8)out | 0xFF000000u);
  store(p, out);
}

// An opaque group of eight pixels: only BGRA changes, by the exchange of bytes 0 and 2.
template <PixelOrder kOrder>
PIXEL_INLINE void swap8(uint8_t* p, const U8x32& pixels) {
  if (kOrder == PixelOrder::kRgba) return;
  U8x32 out =
      __builtin_shufflevector(pixels, pixels, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                              18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31);
  store(p, out);
}

template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convertBlock(uint8_t* p) {
  // Four separate loads: an array of vectors makes GCC copy the block through the stack.
  U8x32 v0, v1, v2, v3;
  load(v0, p);
  load(v1, p + 32);
  load(v2, p + 64);
  load(v3, p + 96);
  if (Ops::allOpaque((v0 & v1) & (v2 & v3))) {
    swap8<kOrder>(p, v0);
    swap8<kOrder>(p + 32, v1);
    swap8<kOrder>(p + 64, v2);
    swap8<kOrder>(p + 96, v3);
  } else {
    convert8<Ops, kOrder>(p, v0);
    convert8<Ops, kOrder>(p + 32, v1);
    convert8<Ops, kOrder>(p + 64, v2);
    convert8<Ops, kOrder>(p + 96, v3);
  }
}

template <class Ops, PixelOrder kOrder>
PIXEL_INLINE void convertFrame(uint8_t* bytes, size_t pixelCount) {
  size_t whole = pixelCount / kBlockPixels * kBlockBytes;
  for (size_t offset = 0; offset < whole; offset += kBlockBytes) {
    convertBlock<Ops, kOrder>(bytes + offset);
  }
  size_t rest = pixelCount % kBlockPixels * 4;
  if (rest != 0) {
    uint8_t block[kBlockBytes] = {};
    std::memcpy(block, bytes + whole, rest);
    convertBlock<Ops, kOrder>(block);
    std::memcpy(bytes + whole, block, rest);
  }
}

template <class Ops>
PIXEL_INLINE void convertAny(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  if (order == PixelOrder::kBgra) {
    convertFrame<Ops, PixelOrder::kBgra>(bytes, pixelCount);
  } else {
    convertFrame<Ops, PixelOrder::kRgba>(bytes, pixelCount);
  }
}

#if defined(__x86_64__)
__attribute__((flatten)) void convertSse2(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  convertAny<Sse2Ops>(bytes, pixelCount, order);
}

__attribute__((target("avx2"), flatten)) void convertAvx2(uint8_t* bytes, size_t pixelCount,
                                                          PixelOrder order) {
  convertAny<Avx2Ops>(bytes, pixelCount, order);
}
#endif

// NEON's form; on x86-64 it is kept last, so that the check program covers the generic
// operations on every machine it runs on.
__attribute__((flatten)) void convertGeneric(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  convertAny<GenericOps>(bytes, pixelCount, order);
}

struct VariantList {
  Variant entry[3];
  size_t count;
};

VariantList detectVariants() {
  VariantList list{};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) list.entry[list.count++] = {"avx2", convertAvx2};
  list.entry[list.count++] = {"sse2", convertSse2};
  list.entry[list.count++] = {"generic", convertGeneric};
#elif defined(__ARM_NEON)
  list.entry[list.count++] = {"neon", convertGeneric};
#else
  list.entry[list.count++] = {"generic", convertGeneric};
#endif
  return list;
}

const VariantList& cpuVariants() {
  static const VariantList list = detectVariants();
  return list;
}

}  // namespace

void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  cpuVariants().entry[0].convert(bytes, pixelCount, order);
}

const Variant* variants(size_t* count) {
  *count = cpuVariants().count;
  return cpuVariants().entry;
}

}  // namespace pixel_convert
