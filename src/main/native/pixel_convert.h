// Premultiplied 8-bit pixels to straight, opaque RGBA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixel_convert {

enum class PixelOrder { kRgba, kBgra };

// Rewrites `pixelCount` pixels of 4 bytes in place as R, G, B, 255 with the premultiplication by
// alpha undone: a colour byte v of alpha a in 1..254 becomes min(255, v * 255 / a), rounded down;
// alpha 0 and 255 keep their colour bytes. BGRA pixels have their first and third bytes exchanged.
void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order);

}  // namespace pixel_convert
