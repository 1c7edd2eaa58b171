// The kernels of pixel_rgb.cc and pixel_yuv.cc in each compiled form, for pixel_convert.cc, which
// picks one per layout and instruction set. Each writes a whole frame as convertToRgba does.
#pragma once

#include <cstdint>

#include "lumisip/pixel/pixel_convert.h"

namespace pixel_convert::kernels {

inline bool isYuv(Layout layout) {
  return layout == Layout::kNv12 || layout == Layout::kI420 || layout == Layout::kYuy2 ||
         layout == Layout::kUyvy;
}

// The RGB layouts, as straight colours: each pixel's bytes moved into R, G, B order, alpha 255.
void rgbBaseline(const Source& source, uint8_t* destination);
// The YUV layouts.
void yuvBaseline(const Source& source, uint8_t* destination);

#if defined(__x86_64__)
void rgbAvx2(const Source& source, uint8_t* destination);
void yuvAvx2(const Source& source, uint8_t* destination);
#endif

}  // namespace pixel_convert::kernels
