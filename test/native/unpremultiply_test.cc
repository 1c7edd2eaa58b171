// The undoing of premultiplied alpha in place, pixel_convert::unpremultiplyToRgba, against a plain
// per-byte division, for every compiled form of it that this CPU can run and for the public entry
// point: every (colour, alpha) pair, hand-worked pixels, odd counts and alignments, and opaque
// blocks broken by one pixel. Deliberately wrong conversions must fail the same cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/pixel_reference.h"
#include "lumisip/pixel/pixel_convert.h"

using pixel_convert::PixelOrder;

namespace {

std::vector<uint8_t> reference(const std::vector<uint8_t>& in, PixelOrder order) {
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i + 4 <= in.size(); i += 4)
    pixel_reference::unpremultiplied(&in[i], order == PixelOrder::kBgra, &out[i]);
  return out;
}

const char* orderName(PixelOrder order) { return order == PixelOrder::kBgra ? "BGRA" : "RGBA"; }

// A conversion under check, and its name in messages.
struct Form {
  std::string name;
  void (*convert)(uint8_t* bytes, size_t pixelCount, PixelOrder order);
};

struct Checker {
  const Form* form = nullptr;
  bool quiet = false;  // Count mismatches without describing them.
  size_t cases = 0;
  size_t failures = 0;
  std::string report;  // the first mismatches, a line each

  template <typename... Args>
  void describe(const char* format, Args... args) {
    if (quiet || std::count(report.begin(), report.end(), '\n') >= 16) return;
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    report += line;
  }

  // Converts `pixels` with the form `offset` bytes past a 64-byte boundary, between at least 64
  // guard bytes on each side, and compares with `expected` (the reference result unless given).
  void run(const std::string& what, const std::vector<uint8_t>& pixels, PixelOrder order,
           size_t offset = 0, const std::vector<uint8_t>* expected = nullptr) {
    cases++;
    const std::vector<uint8_t> want = expected ? *expected : reference(pixels, order);
    constexpr size_t kGuard = 64;
    constexpr uint8_t kGuardByte = 0xA5;
    std::vector<uint8_t> buffer(kGuard + 64 + offset + pixels.size() + kGuard, kGuardByte);
    uint8_t* base = buffer.data();
    size_t start = kGuard + (64 - reinterpret_cast<uintptr_t>(base + kGuard) % 64) % 64 + offset;
    if (!pixels.empty()) std::memcpy(base + start, pixels.data(), pixels.size());
    form->convert(base + start, pixels.size() / 4, order);

    size_t shown = 0;
    for (size_t i = 0; i < pixels.size(); i++) {
      if (base[start + i] == want[i]) continue;
      if (shown++ < 4) {
        size_t p = i / 4 * 4;
        describe(
            "MISMATCH [%s] %s, %s, offset %zu: pixel %zu input %u,%u,%u,%u gives "
            "%u,%u,%u,%u, expected %u,%u,%u,%u\n",
            form->name.c_str(), what.c_str(), orderName(order), offset, p / 4, pixels[p],
            pixels[p + 1], pixels[p + 2], pixels[p + 3], base[start + p], base[start + p + 1],
            base[start + p + 2], base[start + p + 3], want[p], want[p + 1], want[p + 2],
            want[p + 3]);
      }
    }
    for (size_t i = 0; i < buffer.size(); i++) {
      if (i >= start && i < start + pixels.size()) continue;
      if (buffer[i] != kGuardByte) {
        describe("MISMATCH [%s] %s, %s, offset %zu: wrote byte %zd outside the frame\n",
                 form->name.c_str(), what.c_str(), orderName(order), offset,
                 static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(start));
        shown++;
        break;
      }
    }
    // Again in an allocation of exactly the frame's size, where AddressSanitizer sees any access
    // past either end, reads included.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[pixels.size()]);
    if (!pixels.empty()) std::memcpy(exact.get(), pixels.data(), pixels.size());
    form->convert(exact.get(), pixels.size() / 4, order);
    if (!pixels.empty() && std::memcmp(exact.get(), want.data(), want.size()) != 0) {
      describe("MISMATCH [%s] %s, %s: differs in an allocation of its own size\n",
               form->name.c_str(), what.c_str(), orderName(order));
      shown++;
    }
    if (shown) failures++;
  }
};

constexpr PixelOrder kOrders[] = {PixelOrder::kRgba, PixelOrder::kBgra};

// Every (colour, alpha) pair in each of the three colour positions: pixel v + 256 a holds v, v +
// 85 and v + 170 (modulo 256) in its colour bytes, so each position sees all 256 values under
// every alpha; runs of 256 pixels share an alpha, so alpha 255 also takes the opaque path.
void allPairs(Checker& check) {
  std::vector<uint8_t> frame(65536 * 4);
  for (unsigned a = 0; a < 256; a++) {
    for (unsigned v = 0; v < 256; v++) {
      uint8_t* p = &frame[(a * 256 + v) * 4];
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v + 85);
      p[2] = static_cast<uint8_t>(v + 170);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  for (PixelOrder order : kOrders) check.run("all colour/alpha pairs", frame, order);
}

struct Worked {
  PixelOrder order;
  uint8_t in[4];
  uint8_t out[4];
};

// Hand-worked pixels; the last two have a colour above their alpha and are clamped.
constexpr Worked kWorked[] = {
    {PixelOrder::kRgba, {128, 64, 0, 128}, {255, 127, 0, 255}},
    {PixelOrder::kBgra, {0, 64, 128, 128}, {255, 127, 0, 255}},
    {PixelOrder::kBgra, {100, 50, 25, 200}, {31, 63, 127, 255}},
    {PixelOrder::kRgba, {254, 127, 0, 254}, {255, 127, 0, 255}},
    {PixelOrder::kRgba, {1, 1, 1, 1}, {255, 255, 255, 255}},
    {PixelOrder::kRgba, {10, 20, 30, 0}, {10, 20, 30, 255}},
    {PixelOrder::kBgra, {10, 20, 30, 0}, {30, 20, 10, 255}},
    {PixelOrder::kBgra, {10, 20, 30, 255}, {30, 20, 10, 255}},
    {PixelOrder::kRgba, {200, 0, 0, 100}, {255, 0, 0, 255}},
    {PixelOrder::kRgba, {130, 0, 0, 128}, {255, 0, 0, 255}},
};

// Each worked pixel as a 1 x 1 frame, and all of them in one frame of a single order.
void workedPixels(Checker& check) {
  for (const Worked& w : kWorked) {
    std::vector<uint8_t> in(w.in, w.in + 4);
    std::vector<uint8_t> out(w.out, w.out + 4);
    char what[64];
    std::snprintf(what, sizeof what, "1x1 worked pixel %u,%u,%u,%u", w.in[0], w.in[1], w.in[2],
                  w.in[3]);
    check.run(what, in, w.order, 0, &out);
  }
  for (PixelOrder order : kOrders) {
    std::vector<uint8_t> in, out;
    for (const Worked& w : kWorked) {
      if (w.order != order) continue;
      in.insert(in.end(), w.in, w.in + 4);
      out.insert(out.end(), w.out, w.out + 4);
    }
    check.run("worked pixels in one frame", in, order, 0, &out);
  }
}

// A pixel drawn from what frames hold: opaque, fully transparent, valid translucent, or (rarely)
// a colour above its alpha.
void randomPixel(std::mt19937& rng, uint8_t* p) {
  unsigned kind = rng() % 8;
  unsigned a = kind < 3 ? 255 : kind == 3 ? 0 : 1 + rng() % 254;
  for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(kind == 7 ? rng() : rng() % (a + 1));
  p[3] = static_cast<uint8_t>(a);
}

std::vector<uint8_t> randomFrame(std::mt19937& rng, size_t pixelCount) {
  std::vector<uint8_t> frame(pixelCount * 4);
  for (size_t i = 0; i < pixelCount; i++) randomPixel(rng, &frame[i * 4]);
  return frame;
}

// Pixel counts around the block and vector sizes, at every byte offset from an aligned start.
void countsAndOffsets(Checker& check) {
  std::mt19937 rng(12345);
  const size_t counts[] = {0,  1,  2,  3,  4,  5,  7,  8,   9,   15,  16,   17,   31,  32,
                           33, 47, 63, 64, 65, 95, 97, 127, 129, 641, 1023, 1025, 4099};
  for (size_t count : counts) {
    std::vector<uint8_t> frame = randomFrame(rng, count);
    for (size_t offset = 0; offset < 8; offset++) {
      for (PixelOrder order : kOrders) {
        check.run("random frame of " + std::to_string(count) + " pixels", frame, order, offset);
      }
    }
  }
  // Opaque frames with tails, where only the byte exchange (or nothing) may happen.
  for (size_t count : {1, 31, 33, 100}) {
    std::vector<uint8_t> frame(count * 4);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = i % 4 == 3 ? 255 : rng();
    for (PixelOrder order : kOrders) {
      check.run("opaque frame of " + std::to_string(count) + " pixels", frame, order, 3);
    }
  }
  // A null frame of no pixels is left alone.
  for (PixelOrder order : kOrders) check.form->convert(nullptr, 0, order);
}

// Opaque frames of three blocks' length broken by one translucent pixel, at every position, so
// that each place inside a block (and the first and last block) must leave the fast path.
void brokenOpaqueBlocks(Checker& check) {
  std::mt19937 rng(777);
  constexpr size_t kPixels = 96;
  std::vector<uint8_t> opaque(kPixels * 4);
  for (size_t i = 0; i < opaque.size(); i++) opaque[i] = i % 4 == 3 ? 255 : rng();
  // A valid translucent pixel, a transparent one, one with a colour above its alpha, and one
  // whose alpha differs from 255 only in its lowest bit.
  const uint8_t breakers[][4] = {
      {90, 20, 200, 201}, {9, 8, 7, 0}, {250, 3, 130, 128}, {254, 127, 0, 254}};
  for (const uint8_t* breaker : breakers) {
    for (size_t at = 0; at < kPixels; at++) {
      std::vector<uint8_t> frame = opaque;
      std::memcpy(&frame[at * 4], breaker, 4);
      for (PixelOrder order : kOrders) {
        check.run("opaque blocks broken at pixel " + std::to_string(at), frame, order, at % 5);
      }
    }
  }
}

// Wrong conversions that a weak check could take for right ones.
void convertWith(uint8_t* bytes, size_t pixelCount, PixelOrder order,
                 unsigned (*divide)(unsigned v, unsigned a)) {
  for (size_t i = 0; i < pixelCount; i++) {
    uint8_t* p = bytes + 4 * i;
    unsigned a = p[3];
    if (a != 0 && a != 255) {
      for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(divide(p[c], a));
    }
    if (order == PixelOrder::kBgra) std::swap(p[0], p[2]);
    p[3] = 255;
  }
}

unsigned clamped(unsigned v, unsigned a) {
  unsigned q = v * 255 / a;
  return q > 255 ? 255 : q;
}
unsigned wrapping(unsigned v, unsigned a) { return v * 255 / a % 256; }
unsigned nearlyOpaqueKept(unsigned v, unsigned a) { return a == 254 ? v : clamped(v, a); }
unsigned reciprocalRoundedDown(unsigned v, unsigned a) {
  unsigned q = v * (255u * 65536u / a) >> 16;
  return q > 255 ? 255 : q;
}
unsigned roundedToNearest(unsigned v, unsigned a) {
  unsigned q = (v * 255 + a / 2) / a;
  return q > 255 ? 255 : q;
}

const Form kFaulty[] = {
    {"ColourAboveAlphaWrapsModulo256",
     [](uint8_t* b, size_t n, PixelOrder o) { convertWith(b, n, o, wrapping); }},
    {"ReciprocalRoundedDown",
     [](uint8_t* b, size_t n, PixelOrder o) { convertWith(b, n, o, reciprocalRoundedDown); }},
    {"QuotientRoundedToNearest",
     [](uint8_t* b, size_t n, PixelOrder o) { convertWith(b, n, o, roundedToNearest); }},
    {"Alpha254TakenForOpaque",
     [](uint8_t* b, size_t n, PixelOrder o) { convertWith(b, n, o, nearlyOpaqueKept); }},
    {"BgraLeftUnswapped",
     [](uint8_t* b, size_t n, PixelOrder) { convertWith(b, n, PixelOrder::kRgba, clamped); }},
};

void checkAll(Checker& check) {
  allPairs(check);
  workedPixels(check);
  countsAndOffsets(check);
  brokenOpaqueBlocks(check);
}

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

// The compiled forms that this CPU runs, fastest first, then the public entry point.
std::vector<Form> compiledForms() {
  size_t count = 0;
  const pixel_convert::Variant* compiled = pixel_convert::variants(&count);
  std::vector<Form> forms;
  for (size_t i = 0; i < count; i++)
    forms.push_back({compiled[i].instructionSet, compiled[i].unpremultiply});
  forms.push_back({"unpremultiplyToRgba", pixel_convert::unpremultiplyToRgba});
  return forms;
}

std::string nameOf(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

TEST(PixelForms, ThisCpuRunsAtLeastOneCompiledForm) {
  size_t count = 0;
  pixel_convert::variants(&count);
  EXPECT_GE(count, 1u);
}

class Unpremultiply : public ::testing::TestWithParam<Form> {
 protected:
  void check(void (*cases)(Checker&)) {
    Checker checker;
    checker.form = &GetParam();
    cases(checker);
    EXPECT_GT(checker.cases, 0u);
    EXPECT_EQ(checker.failures, 0u)
        << checker.failures << " of " << checker.cases << " cases mismatched\n"
        << checker.report;
  }
};

TEST_P(Unpremultiply, EveryColourAlphaPair) { check(allPairs); }
TEST_P(Unpremultiply, WorkedPixels) { check(workedPixels); }
TEST_P(Unpremultiply, CountsAndOffsets) { check(countsAndOffsets); }
TEST_P(Unpremultiply, BrokenOpaqueBlocks) { check(brokenOpaqueBlocks); }

INSTANTIATE_TEST_SUITE_P(Forms, Unpremultiply, ::testing::ValuesIn(compiledForms()), nameOf);

// The same cases catch each wrong conversion.
class UnpremultiplyCheck : public ::testing::TestWithParam<Form> {};

TEST_P(UnpremultiplyCheck, CatchesAFaultyForm) {
  Checker checker;
  checker.form = &GetParam();
  checker.quiet = true;
  checkAll(checker);
  EXPECT_GT(checker.failures, 0u) << "none of " << checker.cases << " cases mismatched";
}

INSTANTIATE_TEST_SUITE_P(Faulty, UnpremultiplyCheck, ::testing::ValuesIn(kFaulty), nameOf);

}  // namespace
