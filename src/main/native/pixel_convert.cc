#include "pixel_convert.h"

namespace pixel_convert {

void unpremultiplyToRgba(uint8_t* bytes, size_t pixelCount, PixelOrder order) {
  for (size_t i = 0; i < pixelCount; ++i) {
    uint8_t* p = bytes + 4 * i;
    unsigned a = p[3];
    if (a != 0 && a != 255) {
      for (int c = 0; c < 3; ++c) {
        unsigned q = p[c] * 255u / a;
        p[c] = static_cast<uint8_t>(q > 255 ? 255 : q);
      }
    }
    if (order == PixelOrder::kBgra) {
      uint8_t b = p[0];
      p[0] = p[2];
      p[2] = b;
    }
    p[3] = 255;
  }
}

}  // namespace pixel_convert
