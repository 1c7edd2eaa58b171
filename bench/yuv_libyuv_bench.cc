// The project's YUV conversion (pixel_convert::convertToRgba) set against libyuv's, the library
// that would do the same job, on this machine in this run:
// - how far each is from the exact conversion (each colour rounded to nearest), over every
//   (Y, U, V) triple of each matrix and range that libyuv has constants for;
// - how long each takes over a 1920 x 1080 frame of I420, NV12, YUY2 and UYVY to RGBA (libyuv
//   has YUY2 and UYVY to ARGB only, in BT.601 limited range, so a byte shuffle to RGBA follows).
// Prints one line per figure, `<figure>: <value>`: an accuracy as text, a time or a ratio as a
// number. The times are one round's, each the median of repetitions in which the two conversions
// take turns; bench/yuv-libyuv.js runs it over several rounds.
// Usage: yuv_libyuv_bench [repetitions] [--first baseline|subject] [--no-accuracy]
//   --first: which of each repetition's two runs comes first, libyuv's (baseline, the default) or
//     the project's (subject);
//   --no-accuracy: the times only (the accuracy figures are the same in every run).

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../test/support/pixel_reference.h"
#include "lumisip/pixel/pixel_convert.h"
#include "support/timing.h"

using pixel_convert::Layout;
using pixel_convert::Source;
using pixel_convert::YuvMatrix;
using pixel_convert::YuvRange;

namespace {

struct Errors {
  int largest[3] = {0, 0, 0};  // per colour byte
  long beyondOne = 0;          // bytes more than 1 from exact
};

void tally(Errors& errors, const uint8_t* got, const uint8_t* want) {
  for (int c = 0; c < 3; c++) {
    int difference = std::abs(got[c] - want[c]);
    errors.largest[c] = std::max(errors.largest[c], difference);
    errors.beyondOne += difference > 1;
  }
}

void accuracy() {
  // Every triple once: a 4096 x 4096 frame of 4:4:4 for libyuv (whose 4:2:0 rows do the same
  // arithmetic), and YUY2 rows of one (U, V) each for the project's conversion.
  constexpr int kSide = 4096;
  std::vector<uint8_t> Y(kSide * kSide), U(kSide * kSide), V(kSide * kSide);
  for (int i = 0; i < kSide * kSide; i++) {
    Y[i] = static_cast<uint8_t>(i);
    U[i] = static_cast<uint8_t>(i >> 8);
    V[i] = static_cast<uint8_t>(i >> 16);
  }
  std::vector<uint8_t> out(size_t{kSide} * kSide * 4), yuy2(256 * 2 * 65536);
  for (int row = 0; row < 65536; row++) {
    for (int x = 0; x < 256; x++) {
      uint8_t* group = &yuy2[(size_t{256} * 2 * row) + x / 2 * 4];
      group[(x % 2) * 2] = static_cast<uint8_t>(x);
      group[1] = static_cast<uint8_t>(row);
      group[3] = static_cast<uint8_t>(row >> 8);
    }
  }
  // libyuv writes B, G, R, A from its ARGB functions; the "Yvu" constants with U and V exchanged
  // make them write R, G, B, A, as its own ABGR functions do.
  const libyuv::YuvConstants* constants[2][2] = {
      {&libyuv::kYvuI601Constants, &libyuv::kYvuJPEGConstants},
      {&libyuv::kYvuH709Constants, &libyuv::kYvuF709Constants}};
  for (int bt709 = 0; bt709 < 2; bt709++) {
    for (int full = 0; full < 2; full++) {
      const char* name = bt709 ? (full ? "BT.709 full" : "BT.709 limited")
                               : (full ? "BT.601 full" : "BT.601 limited");
      YuvMatrix matrix = bt709 ? YuvMatrix::kBt709 : YuvMatrix::kBt601;
      YuvRange range = full ? YuvRange::kFull : YuvRange::kLimited;
      libyuv::I444ToARGBMatrix(Y.data(), kSide, V.data(), kSide, U.data(), kSide, out.data(),
                               kSide * 4, constants[bt709][full], kSide, kSide);
      Errors theirs, ours;
      for (int i = 0; i < kSide * kSide; i++) {
        uint8_t want[4];
        pixel_reference::yuv(Y[i], U[i], V[i], matrix, range, want);
        tally(theirs, &out[size_t{4} * i], want);
      }
      Source source{Layout::kYuy2, 256, 65536, {yuy2.data()}, {512}, false, matrix, range};
      pixel_convert::convertToRgba(source, out.data());
      for (int row = 0; row < 65536; row++) {
        for (int x = 0; x < 256; x++) {
          uint8_t want[4];
          pixel_reference::yuv(x, row & 255, row >> 8, matrix, range, want);
          tally(ours, &out[(size_t{256} * row + x) * 4], want);
        }
      }
      for (auto [who, errors] : {std::pair{"libyuv", &theirs}, std::pair{"own", &ours}}) {
        std::printf(
            "%s %s largest difference from exact R/G/B: %d/%d/%d (%ld bytes more than 1 off)\n",
            who, name, errors->largest[0], errors->largest[1], errors->largest[2],
            errors->beyondOne);
      }
    }
  }
}

double milliseconds(void (*run)(void*)) {
  auto begin = std::chrono::steady_clock::now();
  run(nullptr);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

struct Frame {
  int width = 1920, height = 1080;
  std::vector<uint8_t> y, u, v, uv, packed, rgba, argb;
};

void speed(int repetitions, bool theirsFirst) {
  static Frame f;
  std::mt19937 rng(3);
  auto fill = [&](std::vector<uint8_t>& plane, size_t size) {
    plane.resize(size);
    for (uint8_t& b : plane) b = static_cast<uint8_t>(rng());
  };
  size_t pixels = size_t{1920} * 1080;
  fill(f.y, pixels);
  fill(f.u, pixels / 4);
  fill(f.v, pixels / 4);
  fill(f.uv, pixels / 2);
  fill(f.packed, pixels * 2);
  f.rgba.resize(pixels * 4);
  f.argb.resize(pixels * 4);
  struct Row {
    const char* name;
    void (*own)(void*);
    void (*theirs)(void*);
  };
  const Row rows[] = {
      {"I420",
       [](void*) {
         Source s{Layout::kI420,
                  1920,
                  1080,
                  {f.y.data(), f.u.data(), f.v.data()},
                  {1920, 960, 960},
                  false,
                  YuvMatrix::kBt601,
                  YuvRange::kLimited};
         pixel_convert::convertToRgba(s, f.rgba.data());
       },
       [](void*) {
         libyuv::I420ToARGBMatrix(f.y.data(), 1920, f.v.data(), 960, f.u.data(), 960, f.rgba.data(),
                                  1920 * 4, &libyuv::kYvuI601Constants, 1920, 1080);
       }},
      {"NV12",
       [](void*) {
         Source s{Layout::kNv12,
                  1920,
                  1080,
                  {f.y.data(), f.uv.data()},
                  {1920, 1920},
                  false,
                  YuvMatrix::kBt601,
                  YuvRange::kLimited};
         pixel_convert::convertToRgba(s, f.rgba.data());
       },
       [](void*) {
         libyuv::NV21ToARGBMatrix(f.y.data(), 1920, f.uv.data(), 1920, f.rgba.data(), 1920 * 4,
                                  &libyuv::kYvuI601Constants, 1920, 1080);
       }},
      {"YUY2",
       [](void*) {
         Source s{
             Layout::kYuy2,     1920, 1080, {f.packed.data()}, {3840}, false, YuvMatrix::kBt601,
             YuvRange::kLimited};
         pixel_convert::convertToRgba(s, f.rgba.data());
       },
       [](void*) {
         libyuv::YUY2ToARGB(f.packed.data(), 3840, f.argb.data(), 1920 * 4, 1920, 1080);
         libyuv::ARGBToABGR(f.argb.data(), 1920 * 4, f.rgba.data(), 1920 * 4, 1920, 1080);
       }},
      {"UYVY",
       [](void*) {
         Source s{
             Layout::kUyvy,     1920, 1080, {f.packed.data()}, {3840}, false, YuvMatrix::kBt601,
             YuvRange::kLimited};
         pixel_convert::convertToRgba(s, f.rgba.data());
       },
       [](void*) {
         libyuv::UYVYToARGB(f.packed.data(), 3840, f.argb.data(), 1920 * 4, 1920, 1080);
         libyuv::ARGBToABGR(f.argb.data(), 1920 * 4, f.rgba.data(), 1920 * 4, 1920, 1080);
       }},
  };
  for (const Row& row : rows) {
    auto [theirsMs, ownMs] =
        timing::interleavedMedians([&] { return milliseconds(row.theirs); },
                                   [&] { return milliseconds(row.own); }, repetitions, theirsFirst);
    std::printf("1080p %s to RGBA, own / libyuv time: %.2f\n", row.name, ownMs / theirsMs);
    std::printf("1080p %s to RGBA ms, own: %.2f\n", row.name, ownMs);
    std::printf("1080p %s to RGBA ms, libyuv: %.2f\n", row.name, theirsMs);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 31;
  bool theirsFirst = true, withAccuracy = true;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--no-accuracy") == 0) {
      withAccuracy = false;
    } else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) {
      const char* first = argv[++i];
      if (std::strcmp(first, "baseline") != 0 && std::strcmp(first, "subject") != 0) {
        std::fprintf(stderr, "--first takes baseline or subject\n");
        return 2;
      }
      theirsFirst = std::strcmp(first, "baseline") == 0;
    } else {
      repetitions = std::max(1, std::atoi(argv[i]));
    }
  }
  if (withAccuracy) accuracy();
  speed(repetitions, theirsFirst);
  return 0;
}
