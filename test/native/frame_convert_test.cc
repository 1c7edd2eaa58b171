// pixel_convert::convertToRgba, the conversion of a frame in any layout to opaque RGBA, against
// plain references, for every compiled form that this CPU can run and for the public entry point:
// - premultiplied RGBA and BGRA: every (colour, alpha) pair, exactly as the plain division gives;
// - YUV, for each matrix and range: every (Y, U, V) triple, through the eight-pixel path and the
//   one-pixel path; no byte may be more than 1 from the exact value rounded to nearest, and the
//   number of bytes that are not that nearest value is recorded;
// - frames of every layout at sizes around the vector widths, odd sizes included, with padded
//   rows, each plane in an allocation of exactly its size and the destination between guard
//   bytes: the RGB layouts exactly as a pick of each pixel's bytes gives; the four YUV layouts of
//   the same samples byte for byte alike, and within 1 of the reference.
// Deliberately wrong conversions must fail the same cases but the triples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "../support/pixel_reference.h"
#include "lumisip/pixel/pixel_convert.h"

using pixel_convert::Layout;
using pixel_convert::layoutName;
using pixel_convert::Source;
using pixel_convert::YuvMatrix;
using pixel_convert::YuvRange;

namespace {

// ---- References ------------------------------------------------------------------------------

// pixel_reference::yuv of every triple of one colorimetry, R, G, B at ((U * 256 + V) * 256 + Y) *
// 3; computed once and kept, since every form is checked against it.
const uint8_t* referenceTable(YuvMatrix matrix, YuvRange range) {
  static std::vector<uint8_t> tables[2][2];
  std::vector<uint8_t>& table = tables[matrix == YuvMatrix::kBt709][range == YuvRange::kFull];
  if (table.empty()) {
    table.resize(size_t{3} << 24);
    for (int triple = 0; triple < (1 << 24); triple++) {
      uint8_t out[4];
      pixel_reference::yuv(triple & 255, triple >> 16, (triple >> 8) & 255, matrix, range, out);
      std::memcpy(&table[size_t{3} * triple], out, 3);
    }
  }
  return table.data();
}

// Where R, G and B are in a pixel of an RGB layout, and its size.
struct Pick {
  int r, g, b, bytes;
};

Pick pickOf(Layout layout) {
  switch (layout) {
    case Layout::kRgba:
    case Layout::kRgbx:
      return {0, 1, 2, 4};
    case Layout::kBgra:
    case Layout::kBgrx:
      return {2, 1, 0, 4};
    case Layout::kXbgr:
      return {3, 2, 1, 4};
    case Layout::kXrgb:
      return {1, 2, 3, 4};
    case Layout::kRgb:
      return {0, 1, 2, 3};
    case Layout::kBgr:
      return {2, 1, 0, 3};
    default:
      return {0, 0, 0, 0};
  }
}

std::string colorimetryName(YuvMatrix matrix, YuvRange range) {
  return std::string(matrix == YuvMatrix::kBt601 ? "BT.601" : "BT.709") +
         (range == YuvRange::kLimited ? " limited" : " full");
}

// ---- Frames in memory ------------------------------------------------------------------------

// A source frame whose planes are allocations of exactly their size: `rows` rows `stride` bytes
// apart, the last of them only `rowBytes` long, so that AddressSanitizer sees a read past either
// end. Padding bytes hold noise.
struct Frame {
  std::vector<std::unique_ptr<uint8_t[]>> planes;
  Source source{};

  // A plane of noise, or of `fill` bytes where `rng` is null.
  uint8_t* addPlane(size_t rows, size_t rowBytes, size_t stride, std::mt19937* rng,
                    uint8_t fill = 0x5a) {
    size_t size = rows == 0 ? 0 : stride * (rows - 1) + rowBytes;
    planes.emplace_back(new uint8_t[size ? size : 1]);
    uint8_t* plane = planes.back().get();
    if (!rng) std::memset(plane, fill, size);
    for (size_t i = 0; rng && i < size; ++i) plane[i] = static_cast<uint8_t>((*rng)());
    int index = static_cast<int>(planes.size()) - 1;
    source.planes[index] = plane;
    source.strides[index] = stride;
    return plane;
  }
};

// Converts `source` into a destination between guard bytes, which `out` then holds; false, with a
// line in `report` (unless null), when a byte outside the frame's width * height * 4 was written.
bool convertGuarded(void (*convert)(const Source&, uint8_t*), const Source& source,
                    std::vector<uint8_t>& out, std::string* report, const std::string& what) {
  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0xA5;
  size_t size = source.width * source.height * 4;
  std::vector<uint8_t> buffer(kGuard + size + kGuard, kGuardByte);
  convert(source, buffer.data() + kGuard);
  bool inside = true;
  for (size_t i = 0; i < kGuard; ++i) {
    inside &= buffer[i] == kGuardByte && buffer[kGuard + size + i] == kGuardByte;
  }
  if (!inside && report) *report += "MISMATCH " + what + ": wrote outside the frame\n";
  buffer.erase(buffer.begin() + kGuard + size, buffer.end());
  buffer.erase(buffer.begin(), buffer.begin() + kGuard);
  out = std::move(buffer);
  return inside;
}

// ---- The checker -----------------------------------------------------------------------------

struct Form {
  std::string name;
  void (*convert)(const Source& source, uint8_t* destination);
};

struct Checker {
  const Form* form = nullptr;
  bool quiet = false;  // Count mismatches without describing them.
  size_t cases = 0;
  size_t failures = 0;
  size_t shown = 0;
  std::string report;  // the first mismatches, a line each

  // Where convertGuarded describes a write outside the frame.
  std::string* guardReport() { return quiet ? nullptr : &report; }

  void fail(const char* format, const std::string& what, size_t pixel, const uint8_t* got,
            const uint8_t* want) {
    if (quiet || shown++ >= 8) return;
    char line[512];
    std::snprintf(line, sizeof line, format, form->name.c_str(), what.c_str(), pixel, got[0],
                  got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
    report += line;
  }

  // Counts a case; `ok` is whether it passed.
  void record(bool ok) {
    cases++;
    if (!ok) failures++;
  }
};

const char kExactMismatch[] =
    "MISMATCH [%s] %s: pixel %zu gives %u,%u,%u,%u, expected %u,%u,%u,%u\n";
const char kFarMismatch[] =
    "MISMATCH [%s] %s: pixel %zu gives %u,%u,%u,%u, more than 1 from %u,%u,%u,%u\n";

// Every (colour, alpha) pair in each colour position of premultiplied RGBA and BGRA, converted
// from a source with padded rows.
void premultipliedPairs(Checker& check) {
  std::mt19937 rng(99);
  for (Layout layout : {Layout::kRgba, Layout::kBgra}) {
    Frame frame;
    frame.source = Source{layout, 256, 256, {}, {}, true, YuvMatrix::kBt601, YuvRange::kLimited};
    uint8_t* plane = frame.addPlane(256, 1024, 1024 + 20, &rng);
    for (unsigned a = 0; a < 256; a++) {
      for (unsigned v = 0; v < 256; v++) {
        uint8_t* p = plane + a * (1024 + 20) + v * 4;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v + 85);
        p[2] = static_cast<uint8_t>(v + 170);
        p[3] = static_cast<uint8_t>(a);
      }
    }
    std::string what = std::string("premultiplied ") + layoutName(layout) + " colour/alpha pairs";
    std::vector<uint8_t> out;
    bool ok = convertGuarded(check.form->convert, frame.source, out, check.guardReport(), what);
    for (size_t i = 0; i < 65536; i++) {
      uint8_t want[4];
      pixel_reference::unpremultiplied(plane + (i / 256) * (1024 + 20) + (i % 256) * 4,
                                       layout == Layout::kBgra, want);
      if (std::memcmp(&out[i * 4], want, 4) != 0) {
        check.fail(kExactMismatch, what, i, &out[i * 4], want);
        ok = false;
      }
    }
    check.record(ok);
  }
}

// Every (Y, U, V) triple of one colorimetry, as YUY2 frames of one U each, whose rows of pairs
// share V and hold Y in order: rows of 256 pixels (the eight-pixel path), and rows of 7 (the
// one-pixel path). Records one case per path; adds the bytes of the eight-pixel path that are not
// the nearest value to `notNearest`.
void allTriples(Checker& check, YuvMatrix matrix, YuvRange range, size_t* notNearest) {
  const uint8_t* table = referenceTable(matrix, range);
  for (size_t width : {256, 7}) {
    size_t rowsPerV = (256 + width - 1) / width;
    size_t height = rowsPerV * 256;
    size_t rowBytes = (width + 1) / 2 * 4;
    std::string what =
        colorimetryName(matrix, range) + " triples, rows of " + std::to_string(width);
    bool ok = true;
    std::vector<uint8_t> out;
    for (int U = 0; U < 256; U++) {
      Frame frame;
      frame.source = Source{Layout::kYuy2, width, height, {}, {}, false, matrix, range};
      uint8_t* row = frame.addPlane(height, rowBytes, rowBytes, nullptr);
      for (int V = 0; V < 256; V++) {
        for (size_t Y = 0; Y < rowsPerV * width; Y += width, row += rowBytes) {
          for (size_t x = 0; x < width; x++)
            row[x / 2 * 4 + (x % 2) * 2] = static_cast<uint8_t>(Y + x);
          for (size_t pair = 0; pair < width; pair += 2) {
            row[pair * 2 + 1] = static_cast<uint8_t>(U);
            row[pair * 2 + 3] = static_cast<uint8_t>(V);
          }
        }
      }
      ok &= convertGuarded(check.form->convert, frame.source, out, check.guardReport(), what);
      // The pixels of one V are 256 in a row, then those past Y = 255 of the last row.
      for (int V = 0; V < 256; V++) {
        const uint8_t* want = table + (U * 256 + V) * 256 * 3;
        const uint8_t* got = out.data() + V * rowsPerV * width * 4;
        unsigned far = 0, differing = 0;
        for (size_t Y = 0; Y < 256; Y++) {
          for (int c = 0; c < 3; c++) {
            unsigned difference = got[Y * 4 + c] - want[Y * 3 + c] + 1u;  // 0, 1 or 2 when near
            far |= difference > 2;
            differing += difference != 1;
          }
          far |= got[Y * 4 + 3] != 255;
        }
        if (width == 256) *notNearest += differing;
        for (size_t Y = 0; far && Y < 256; Y++) {
          uint8_t expected[4] = {want[Y * 3], want[Y * 3 + 1], want[Y * 3 + 2], 255};
          const uint8_t* pixel = got + Y * 4;
          bool near = pixel[3] == 255;
          for (int c = 0; c < 3; c++) near &= std::abs(pixel[c] - expected[c]) <= 1;
          if (!near) check.fail(kFarMismatch, what, V * rowsPerV * width + Y, pixel, expected);
        }
        ok &= !far;
      }
    }
    check.record(ok);
  }
}

// A random frame of `layout`, rows `pad` bytes longer than they need be.
Frame rgbFrame(Layout layout, size_t width, size_t height, size_t pad, bool premultiplied,
               std::mt19937& rng) {
  Frame frame;
  frame.source =
      Source{layout, width, height, {}, {}, premultiplied, YuvMatrix::kBt601, YuvRange::kLimited};
  size_t rowBytes = width * pickOf(layout).bytes;
  frame.addPlane(height, rowBytes, rowBytes + pad, &rng);
  return frame;
}

// The same random 4:2:0 samples in each YUV layout, rows `pad` bytes longer than they need be;
// the 4:2:2 layouts repeat each chroma row. Bytes that stand for no sample are noise.
std::vector<Frame> yuvFrames(size_t width, size_t height, size_t pad, YuvMatrix matrix,
                             YuvRange range, std::mt19937& rng, std::vector<uint8_t>* reference) {
  size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> Y(width * height), U(cw * ch), V(cw * ch);
  for (uint8_t& s : Y) s = static_cast<uint8_t>(rng());
  for (uint8_t& s : U) s = static_cast<uint8_t>(rng());
  for (uint8_t& s : V) s = static_cast<uint8_t>(rng());
  reference->resize(width * height * 4);
  for (size_t y = 0; y < height; y++) {
    for (size_t x = 0; x < width; x++) {
      size_t c = y / 2 * cw + x / 2;
      pixel_reference::yuv(Y[y * width + x], U[c], V[c], matrix, range,
                           &(*reference)[(y * width + x) * 4]);
    }
  }
  std::vector<Frame> frames;
  for (Layout layout : {Layout::kI420, Layout::kNv12, Layout::kYuy2, Layout::kUyvy}) {
    Frame frame;
    frame.source = Source{layout, width, height, {}, {}, false, matrix, range};
    if (layout == Layout::kI420 || layout == Layout::kNv12) {
      uint8_t* luma = frame.addPlane(height, width, width + pad, &rng);
      for (size_t y = 0; y < height; y++)
        std::memcpy(luma + y * (width + pad), &Y[y * width], width);
      if (layout == Layout::kI420) {
        uint8_t* u = frame.addPlane(ch, cw, cw + pad / 2, &rng);
        uint8_t* v = frame.addPlane(ch, cw, cw + pad / 2, &rng);
        for (size_t y = 0; y < ch; y++) {
          std::memcpy(u + y * (cw + pad / 2), &U[y * cw], cw);
          std::memcpy(v + y * (cw + pad / 2), &V[y * cw], cw);
        }
      } else {
        uint8_t* uv = frame.addPlane(ch, cw * 2, cw * 2 + pad, &rng);
        for (size_t y = 0; y < ch; y++) {
          for (size_t x = 0; x < cw; x++) {
            uv[y * (cw * 2 + pad) + 2 * x] = U[y * cw + x];
            uv[y * (cw * 2 + pad) + 2 * x + 1] = V[y * cw + x];
          }
        }
      }
    } else {
      bool yuy2 = layout == Layout::kYuy2;
      uint8_t* packed = frame.addPlane(height, cw * 4, cw * 4 + pad, &rng);
      for (size_t y = 0; y < height; y++) {
        uint8_t* row = packed + y * (cw * 4 + pad);
        for (size_t x = 0; x < width; x++) row[x / 2 * 4 + (x % 2) * 2 + !yuy2] = Y[y * width + x];
        for (size_t x = 0; x < cw; x++) {
          row[x * 4 + (yuy2 ? 1 : 0)] = U[y / 2 * cw + x];
          row[x * 4 + (yuy2 ? 3 : 2)] = V[y / 2 * cw + x];
        }
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

const size_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 33, 64, 100};
const size_t kHeights[] = {1, 2, 3, 5, 8};

// Every RGB layout, straight and (RGBA, BGRA) premultiplied, at each size and padding.
void rgbLayouts(Checker& check) {
  std::mt19937 rng(31);
  for (int l = 0; l < static_cast<int>(Layout::kNv12); l++) {
    Layout layout = static_cast<Layout>(l);
    for (bool premultiplied : {false, true}) {
      if (premultiplied && layout != Layout::kRgba && layout != Layout::kBgra) continue;
      for (size_t width : kWidths) {
        for (size_t height : kHeights) {
          for (size_t pad : {0, 4, 13}) {
            Frame frame = rgbFrame(layout, width, height, pad, premultiplied, rng);
            std::string what = std::string(premultiplied ? "premultiplied " : "") +
                               layoutName(layout) + " " + std::to_string(width) + "x" +
                               std::to_string(height) + " pad " + std::to_string(pad);
            std::vector<uint8_t> out;
            bool ok =
                convertGuarded(check.form->convert, frame.source, out, check.guardReport(), what);
            Pick pick = pickOf(layout);
            for (size_t y = 0; y < height; y++) {
              for (size_t x = 0; x < width; x++) {
                const uint8_t* in =
                    frame.source.planes[0] + y * frame.source.strides[0] + x * pick.bytes;
                uint8_t want[4] = {in[pick.r], in[pick.g], in[pick.b], 255};
                if (premultiplied)
                  pixel_reference::unpremultiplied(in, layout == Layout::kBgra, want);
                const uint8_t* got = &out[(y * width + x) * 4];
                if (std::memcmp(got, want, 4) != 0) {
                  check.fail(kExactMismatch, what, y * width + x, got, want);
                  ok = false;
                }
              }
            }
            check.record(ok);
          }
        }
      }
    }
  }
}

// The four YUV layouts of the same samples, at each size and padding, under every colorimetry.
void yuvLayouts(Checker& check) {
  std::mt19937 rng(47);
  for (YuvMatrix matrix : {YuvMatrix::kBt601, YuvMatrix::kBt709}) {
    for (YuvRange range : {YuvRange::kLimited, YuvRange::kFull}) {
      for (size_t width : kWidths) {
        for (size_t height : kHeights) {
          for (size_t pad : {0, 6}) {
            std::vector<uint8_t> reference;
            std::vector<Frame> frames =
                yuvFrames(width, height, pad, matrix, range, rng, &reference);
            std::vector<uint8_t> first;
            for (size_t f = 0; f < frames.size(); f++) {
              const Source& source = frames[f].source;
              std::string what = std::string(layoutName(source.layout)) + " " +
                                 colorimetryName(matrix, range) + " " + std::to_string(width) +
                                 "x" + std::to_string(height) + " pad " + std::to_string(pad);
              std::vector<uint8_t> out;
              bool ok = convertGuarded(check.form->convert, source, out, check.guardReport(), what);
              for (size_t i = 0; i < width * height; i++) {
                for (int c = 0; c < 4; c++) {
                  if (std::abs(out[i * 4 + c] - reference[i * 4 + c]) > 1) {
                    check.fail(kFarMismatch, what, i, &out[i * 4], &reference[i * 4]);
                    ok = false;
                    break;
                  }
                }
                if (f > 0 && std::memcmp(&out[i * 4], &first[i * 4], 4) != 0) {
                  check.fail(
                      "MISMATCH [%s] %s: pixel %zu gives %u,%u,%u,%u, but I420 gives "
                      "%u,%u,%u,%u\n",
                      what, i, &out[i * 4], &first[i * 4]);
                  ok = false;
                }
              }
              if (f == 0) first = out;
              check.record(ok);
            }
          }
        }
      }
    }
  }
}

constexpr YuvMatrix kMatrices[] = {YuvMatrix::kBt601, YuvMatrix::kBt709};
constexpr YuvRange kRanges[] = {YuvRange::kLimited, YuvRange::kFull};

// Runs every case but the (Y, U, V) triples.
void checkFrames(Checker& check) {
  premultipliedPairs(check);
  rgbLayouts(check);
  yuvLayouts(check);
}

// ---- Wrong conversions that the check must catch ----------------------------------------------

void convertEntry(const Source& s, uint8_t* d) { pixel_convert::convertToRgba(s, d); }

const Form kFaulty[] = {
    {"PremultipliedRgbaKeptStraight",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       t.premultiplied = false;
       convertEntry(t, d);
     }},
    {"StraightRgbaDividedByAlpha",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       t.premultiplied = s.layout == Layout::kRgba || s.layout == Layout::kBgra;
       convertEntry(t, d);
     }},
    {"XrgbReadAsRgbx",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       if (t.layout == Layout::kXrgb) t.layout = Layout::kRgbx;
       convertEntry(t, d);
     }},
    {"Bt709TakenForBt601",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       t.matrix = YuvMatrix::kBt709;
       convertEntry(t, d);
     }},
    {"FullRangeTakenForLimited",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       t.range = YuvRange::kFull;
       convertEntry(t, d);
     }},
    {"UAndVExchanged",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       if (t.layout == Layout::kI420) std::swap(t.planes[1], t.planes[2]);
       if (t.layout == Layout::kYuy2) t.layout = Layout::kUyvy;  // reads Y as chroma: caught too
       convertEntry(t, d);
     }},
    {"AChromaRowOf420ForEveryRow",
     [](const Source& s, uint8_t* d) {
       Source t = s;
       if (t.layout != Layout::kI420 && t.layout != Layout::kNv12) return convertEntry(t, d);
       // Row by row, each with chroma row y instead of y / 2 (where the plane has it).
       size_t rows = (t.height + 1) / 2;
       for (size_t y = 0; y < t.height; y++) {
         Source line = s;
         line.height = 1;
         line.planes[0] = s.planes[0] + y * s.strides[0];
         for (int p = 1; p < 3; p++)
           line.planes[p] = s.planes[p] + (y < rows ? y : y / 2) * s.strides[p];
         convertEntry(line, d + y * s.width * 4);
       }
     }},
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

std::string nameOf(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

// The compiled forms that this CPU runs, fastest first, then the public entry point.
std::vector<Form> compiledForms() {
  size_t count = 0;
  const pixel_convert::Variant* compiled = pixel_convert::variants(&count);
  std::vector<Form> forms;
  for (size_t i = 0; i < count; i++)
    forms.push_back({compiled[i].instructionSet, compiled[i].convert});
  forms.push_back({"convertToRgba", convertEntry});
  return forms;
}

class ConvertToRgba : public ::testing::TestWithParam<Form> {
 protected:
  void check(void (*cases)(Checker&)) {
    Checker checker;
    checker.form = &GetParam();
    cases(checker);
    expectPassed(checker);
  }
  static void expectPassed(const Checker& checker) {
    EXPECT_GT(checker.cases, 0u);
    EXPECT_EQ(checker.failures, 0u)
        << checker.failures << " of " << checker.cases << " cases mismatched\n"
        << checker.report;
  }
};

TEST_P(ConvertToRgba, PremultipliedColourAlphaPairs) { check(premultipliedPairs); }
TEST_P(ConvertToRgba, RgbLayouts) { check(rgbLayouts); }
TEST_P(ConvertToRgba, YuvLayouts) { check(yuvLayouts); }

TEST_P(ConvertToRgba, EveryYuvTripleWithin1) {
  // Under AddressSanitizer, which is there for the frames' bounds, the triples (arithmetic that
  // the sanitizers add nothing to) run for the first form only, which is the fastest.
#if defined(__SANITIZE_ADDRESS__)
  if (GetParam().name != compiledForms().front().name)
    GTEST_SKIP() << "the triples run for the first form only under AddressSanitizer";
#endif
  for (YuvMatrix matrix : kMatrices) {
    for (YuvRange range : kRanges) {
      const std::string colorimetry = colorimetryName(matrix, range);
      SCOPED_TRACE(colorimetry);
      Checker checker;
      checker.form = &GetParam();
      size_t notNearest = 0;
      allTriples(checker, matrix, range, &notNearest);
      expectPassed(checker);
      // How many YUV bytes of the eight-pixel path are not the nearest value.
      RecordProperty(colorimetry + " bytes 1 from the nearest value",
                     std::to_string(notNearest) + " of " + std::to_string(3 << 24));
      std::printf("%s: %s: %zu of %d bytes are 1 from the nearest value\n", GetParam().name.c_str(),
                  colorimetry.c_str(), notNearest, 3 << 24);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ConvertToRgba, ::testing::ValuesIn(compiledForms()), nameOf);

// The frames of every layout catch each wrong conversion; the triples would only take longer.
class ConvertCheck : public ::testing::TestWithParam<Form> {};

TEST_P(ConvertCheck, CatchesAFaultyForm) {
  Checker checker;
  checker.form = &GetParam();
  checker.quiet = true;
  checkFrames(checker);
  EXPECT_GT(checker.failures, 0u) << "none of " << checker.cases << " cases mismatched";
}

INSTANTIATE_TEST_SUITE_P(Faulty, ConvertCheck, ::testing::ValuesIn(kFaulty), nameOf);

}  // namespace
