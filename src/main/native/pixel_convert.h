// The frame conversion: premultiplied RGBA or BGRA pixels to opaque straight RGBA, in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixel_convert {

// Byte order of a source pixel in memory; alpha is the fourth byte in both.
enum class PixelOrder { kRgba, kBgra };

// Rewrites `pixelCount` pixels of 4 bytes at `bytes` (any alignment) as R, G, B, 255 with the
// premultiplication by alpha undone. For alpha a from 1 to 254 each colour byte v becomes
// floor(v * 255 / a), and 255 where that exceeds 255 (a colour above its alpha is not a valid
// premultiplied value); for alpha 0 and 255 the colour bytes are kept. BGRA pixels have their
// first and third bytes exchanged. Cannot fail; runs on the calling thread.
void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order);

// One compiled form of the conversion, named by its instruction set: "avx2", "sse2", "neon", or
// "generic" where the compiler targets none of these.
struct Variant {
  const char* instructionSet;
  void (*convert)(uint8_t* bytes, size_t pixelCount, PixelOrder order);
};

// The forms in this build that this CPU can run, fastest first; unpremultiplyToRgba uses the
// first. Sets `count`. For the check program and the benchmark, which run each form.
const Variant* variants(size_t* count);

}  // namespace pixel_convert
