// One round of the throughput of pixel_convert::unpremultiplyToRgba against memcpy of the same
// frame into a reused buffer, both timed in this run on this thread; then of convertToRgba from
// each layout at 1080p ("1080p <layout> straight to RGBA: <ratio>", RGBA and BGRA taken as
// straight), which ranks the layouts by cost. Prints "isa: <instruction set>" and then one line
// "<figure>: <ratio>" per frame size, content and source order, where ratio = conversion
// throughput / memcpy throughput (the memcpy time over the conversion time), from the medians of
// interleaved repetitions, on one core (pinned on Linux). bench/pixel-convert.js runs it over
// several rounds and prints each figure's median and range.
// Usage: pixel_convert_bench [repetitions] [--first baseline|subject] [--verbose] [--isa NAME]
//   --first: which of each repetition's two runs comes first, memcpy (baseline, the default) or
//     the conversion (subject);
//   --verbose also writes both throughputs to standard error;
//   --isa times another compiled form than the one the CPU is given (e.g. sse2 on an AVX2 CPU).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "lumisip/pixel/pixel_convert.h"
#include "support/timing.h"

using pixel_convert::PixelOrder;

namespace {

enum class Content { kOpaque, kRandom, kMixed };

void translucentPixel(std::mt19937& rng, uint8_t* p) {
  unsigned a = 1 + rng() % 254;
  for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(rng() % (a + 1));
  p[3] = static_cast<uint8_t>(a);
}

// Opaque: every alpha 255. Random: every pixel translucent, alpha 1..254, colours valid for it.
// Mixed: rows of opaque runs (0 to 72 pixels, 36 on average) broken by translucent runs of 1 to
// 7 pixels, like the anti-aliased edges of shapes: about 90 % opaque.
std::vector<uint8_t> makeFrame(size_t width, size_t height, Content content) {
  std::mt19937 rng(2024);
  std::vector<uint8_t> frame(width * height * 4);
  for (size_t i = 0; i < width * height; i++) {
    uint8_t* p = &frame[i * 4];
    p[0] = static_cast<uint8_t>(rng());
    p[1] = static_cast<uint8_t>(rng());
    p[2] = static_cast<uint8_t>(rng());
    p[3] = 255;
    if (content == Content::kRandom) translucentPixel(rng, p);
  }
  if (content == Content::kMixed) {
    for (size_t y = 0; y < height; y++) {
      size_t x = rng() % 73;
      while (x < width) {
        size_t run = 1 + rng() % 7;
        for (size_t i = x; i < std::min(width, x + run); i++) {
          translucentPixel(rng, &frame[(y * width + i) * 4]);
        }
        x += run + rng() % 73;
      }
    }
  }
  return frame;
}

// Keeps the compiler from dropping a copy whose destination is never read.
void touch(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// memcpy time / conversion time, each the median of `repetitions` runs, interleaved, the memcpy
// first in each repetition where `copyFirst`. Both start from the same cache state: the
// conversion works in place, so each run first restores its frame from the source (untimed),
// which also brings source and frame into the cache; the memcpy run is preceded by the same copy,
// untimed, so that its source and destination are as warm.
double ratio(const pixel_convert::Variant& form, const std::vector<uint8_t>& frame,
             PixelOrder order, int repetitions, bool copyFirst, bool verbose) {
  size_t bytes = frame.size();
  std::vector<uint8_t> work(bytes), copy(bytes);
  auto convertRun = [&] {
    std::memcpy(work.data(), frame.data(), bytes);
    touch(work.data());
    auto start = std::chrono::steady_clock::now();
    form.unpremultiply(work.data(), bytes / 4, order);
    touch(work.data());
    return timing::secondsSince(start);
  };
  auto copyRun = [&] {
    std::memcpy(copy.data(), frame.data(), bytes);
    touch(copy.data());
    auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), frame.data(), bytes);
    touch(copy.data());
    return timing::secondsSince(start);
  };
  auto [copyMedian, convertMedian] =
      timing::interleavedMedians(copyRun, convertRun, repetitions, copyFirst);
  if (verbose) {
    std::fprintf(stderr, "  memcpy %.1f GB/s, conversion %.1f GB/s\n", bytes / copyMedian / 1e9,
                 bytes / convertMedian / 1e9);
  }
  return copyMedian / convertMedian;
}

// memcpy of a 1080p RGBA frame's bytes / the conversion of a 1080p frame of `layout` from rows in
// a buffer of its own to packed RGBA, each the median of `repetitions` interleaved runs: how the
// layouts rank by cost, which is the order in which a client offers them.
double layoutRatio(const pixel_convert::Variant& form, pixel_convert::Layout layout,
                   int repetitions, bool copyFirst) {
  constexpr size_t kWidth = 1920, kHeight = 1080;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> planes;
  pixel_convert::Source source{layout,
                               kWidth,
                               kHeight,
                               {},
                               {},
                               false,
                               pixel_convert::YuvMatrix::kBt601,
                               pixel_convert::YuvRange::kLimited};
  for (int plane = 0; plane < pixel_convert::planeCount(layout); plane++) {
    pixel_convert::PlaneSize size = pixel_convert::planeSize(layout, kWidth, kHeight, plane);
    planes.emplace_back(size.rows * size.rowBytes);
    for (uint8_t& b : planes.back()) b = static_cast<uint8_t>(rng());
    source.planes[plane] = planes.back().data();
    source.strides[plane] = size.rowBytes;
  }
  std::vector<uint8_t> out(kWidth * kHeight * 4), copy(kWidth * kHeight * 4);
  auto convertRun = [&] {
    auto start = std::chrono::steady_clock::now();
    form.convert(source, out.data());
    touch(out.data());
    return timing::secondsSince(start);
  };
  auto copyRun = [&] {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), out.data(), out.size());
    touch(copy.data());
    return timing::secondsSince(start);
  };
  auto [copyMedian, convertMedian] =
      timing::interleavedMedians(copyRun, convertRun, repetitions, copyFirst);
  return copyMedian / convertMedian;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 21;
  bool verbose = false;
  bool copyFirst = true;
  const char* isa = nullptr;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--isa") == 0 && i + 1 < argc) {
      isa = argv[++i];
    } else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) {
      const char* first = argv[++i];
      if (std::strcmp(first, "baseline") != 0 && std::strcmp(first, "subject") != 0) {
        std::fprintf(stderr, "--first takes baseline or subject\n");
        return 2;
      }
      copyFirst = std::strcmp(first, "baseline") == 0;
    } else {
      repetitions = std::max(1, std::atoi(argv[i]));
    }
  }
  size_t count = 0;
  const pixel_convert::Variant* variants = pixel_convert::variants(&count);
  const pixel_convert::Variant* form = &variants[0];
  for (size_t i = 0; isa && i < count; i++) {
    if (std::strcmp(variants[i].instructionSet, isa) == 0) form = &variants[i];
  }
  if (isa && std::strcmp(form->instructionSet, isa) != 0) {
    std::fprintf(stderr, "no form \"%s\" on this CPU\n", isa);
    return 2;
  }
#if defined(__linux__)
  // One core throughout: the one this thread is on now.
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
#endif
  std::printf("isa: %s\n", form->instructionSet);
  struct Size {
    const char* name;
    size_t width, height;
  };
  const Size sizes[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
  struct Kind {
    const char* name;
    Content content;
  };
  const Kind kinds[] = {
      {"opaque", Content::kOpaque}, {"random", Content::kRandom}, {"mixed", Content::kMixed}};
  for (const Size& size : sizes) {
    for (const Kind& kind : kinds) {
      std::vector<uint8_t> frame = makeFrame(size.width, size.height, kind.content);
      for (PixelOrder order : {PixelOrder::kBgra, PixelOrder::kRgba}) {
        std::printf("%s %s %s: %.2f\n", size.name, kind.name,
                    order == PixelOrder::kBgra ? "bgra" : "rgba",
                    ratio(*form, frame, order, repetitions, copyFirst, verbose));
        std::fflush(stdout);
      }
    }
  }
  for (int index = 0; index < pixel_convert::kLayoutCount; index++) {
    auto layout = static_cast<pixel_convert::Layout>(index);
    std::printf("1080p %s straight to RGBA: %.2f\n", pixel_convert::layoutName(layout),
                layoutRatio(*form, layout, repetitions, copyFirst));
    std::fflush(stdout);
  }
  return 0;
}
