// The frame conversions as plainly as they can be written: what the check programs hold each
// compiled form to, and what the libyuv benchmark measures both libraries' accuracy against.
#pragma once

#include <cmath>
#include <cstdint>

#include "lumisip/pixel/pixel_convert.h"

namespace pixel_reference {

// One premultiplied pixel, its colours in RGBA or BGRA order, as R, G, B, 255: one division by
// alpha per colour byte, then the clamp; alpha 0 and 255 keep the colours.
inline void unpremultiplied(const uint8_t* in, bool bgra, uint8_t* out) {
  uint8_t a = in[3];
  uint8_t c[3] = {in[0], in[1], in[2]};
  if (a != 0 && a != 255) {
    for (uint8_t& v : c) {
      unsigned q = v * 255u / a;
      v = static_cast<uint8_t>(q > 255 ? 255 : q);
    }
  }
  out[0] = bgra ? c[2] : c[0];
  out[1] = c[1];
  out[2] = bgra ? c[0] : c[2];
  out[3] = 255;
}

// A colour from 0 to 1 as the nearest byte, clamped to 0..255.
inline uint8_t clampRound(double value) {
  double scaled = std::floor(value * 255.0 + 0.5);
  return static_cast<uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
}

// The exact conversion of one sample triple, each colour rounded to nearest: R, G, B, 255.
inline void yuv(int Y, int U, int V, pixel_convert::YuvMatrix matrix, pixel_convert::YuvRange range,
                uint8_t* out) {
  double kr = matrix == pixel_convert::YuvMatrix::kBt601 ? 0.299 : 0.2126;
  double kb = matrix == pixel_convert::YuvMatrix::kBt601 ? 0.114 : 0.0722;
  double kg = 1 - kr - kb;
  bool limited = range == pixel_convert::YuvRange::kLimited;
  double y = limited ? (Y - 16) / 219.0 : Y / 255.0;
  double u = (U - 128) / (limited ? 224.0 : 255.0);
  double v = (V - 128) / (limited ? 224.0 : 255.0);
  out[0] = clampRound(y + 2 * (1 - kr) * v);
  out[1] = clampRound(y - 2 * (1 - kb) * kb / kg * u - 2 * (1 - kr) * kr / kg * v);
  out[2] = clampRound(y + 2 * (1 - kb) * u);
  out[3] = 255;
}

}  // namespace pixel_reference
