// A recording's samples in the format the server answered with, made into float32 on its scale.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "auricap/linux/sample_format.h"

namespace {

using sample_format::Format;

TEST(SampleFormat, EachFormatOnFloat32sScale) {
  // The same stereo frame, (-0.5, 0.25), in each format a server may answer with.
  struct Row {
    const char* what;
    Format format;
    size_t bytesPerSample;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"float32le", Format::kFloat32LE, 4, {0x00, 0x00, 0x00, 0xbf, 0x00, 0x00, 0x80, 0x3e}},
      {"float32be", Format::kFloat32BE, 4, {0xbf, 0x00, 0x00, 0x00, 0x3e, 0x80, 0x00, 0x00}},
      {"s16le", Format::kS16LE, 2, {0x00, 0xc0, 0x00, 0x20}},  // -16384, 8192
      {"s16be", Format::kS16BE, 2, {0xc0, 0x00, 0x20, 0x00}},
      {"s32le",
       Format::kS32LE,
       4,
       {0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x20}},  // -2^30, 2^29
      {"s32be", Format::kS32BE, 4, {0xc0, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(sample_format::readable(row.format, 48000, 2, 48000));
    EXPECT_EQ(sample_format::bytesOf(row.format), row.bytesPerSample);
    std::vector<float> out(row.bytes.size() / row.bytesPerSample, 99.0f);
    sample_format::toFloat(row.format, row.bytes.data(), out.size(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-0.5f, 0.25f}));
  }
  // Full scale stays within 1.0.
  const uint8_t fullScale[] = {0x00, 0x80, 0xff, 0x7f};
  float out[2];
  sample_format::toFloat(Format::kS16LE, fullScale, 2, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
}

TEST(SampleFormat, OtherFormatsRatesAndChannelCountsAreLeftOut) {
  // No resampling or remixing is done: u8, s24le and every other format is kOther.
  struct Row {
    const char* what;
    Format format;
    uint32_t rate, channels;
  };
  const Row rows[] = {
      {"another format", Format::kOther, 48000, 2},
      {"another rate", Format::kFloat32LE, 44100, 2},
      {"mono", Format::kFloat32LE, 48000, 1},
      {"s16le of another rate", Format::kS16LE, 44100, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(sample_format::readable(row.format, row.rate, row.channels, 48000));
  }
}

}  // namespace
