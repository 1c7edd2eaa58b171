// The audio format that auricap hands on, and the words a stream's other format is logged in.

#include <gtest/gtest.h>

#include <string>

#include "auricap/macos/audio_format.h"

namespace {

namespace cs = capture_service;

constexpr uint32_t kFloat = cs::kFormatFlagIsFloat;
constexpr uint32_t kBigEndian = cs::kFormatFlagIsBigEndian;
constexpr uint32_t kSigned = cs::kFormatFlagIsSignedInteger;
constexpr uint32_t kPacked = cs::kFormatFlagIsPacked;
constexpr uint32_t kNonInterleaved = cs::kFormatFlagIsNonInterleaved;

// The chunks' format as the capture service describes it: mono float32 at 48 kHz, packed,
// non-interleaved.
cs::AudioStreamBasicDescription chunkFormat() {
  return {48000, cs::kFormatLinearPCM, kFloat | kPacked | kNonInterleaved, 4, 1, 4, 1, 32, 0};
}

template <typename Change>
cs::AudioStreamBasicDescription with(Change change) {
  cs::AudioStreamBasicDescription description = chunkFormat();
  change(description);
  return description;
}

using D = cs::AudioStreamBasicDescription;

TEST(AudioFormat, TheChunkFormatCheckAndItsWords) {
  struct Row {
    const char* what;
    D description;
    bool isChunkFormat;
    std::string described;
  };
  const Row rows[] = {
      {"the chunks' format", chunkFormat(), true,
       "48000 Hz, 1 channel, 32-bit float, packed, non-interleaved"},
      // With one channel, interleaved and non-interleaved audio are the same bytes.
      {"mono marked interleaved", with([](D& d) { d.mFormatFlags = kFloat | kPacked; }), true,
       "48000 Hz, 1 channel, 32-bit float, packed, interleaved"},
      {"another rate", with([](D& d) { d.mSampleRate = 44100; }), false,
       "44100 Hz, 1 channel, 32-bit float, packed, non-interleaved"},
      {"a rate with a fraction", with([](D& d) { d.mSampleRate = 47999.5; }), false,
       "47999.5 Hz, 1 channel, 32-bit float, packed, non-interleaved"},
      {"stereo", with([](D& d) {
         d.mChannelsPerFrame = 2;
         d.mFormatFlags = kFloat | kPacked;
         d.mBytesPerFrame = d.mBytesPerPacket = 8;
       }),
       false, "48000 Hz, 2 channels, 32-bit float, packed, interleaved"},
      {"16-bit integers", with([](D& d) {
         d.mFormatFlags = kSigned | kPacked | kNonInterleaved;
         d.mBitsPerChannel = 16;
       }),
       false, "48000 Hz, 1 channel, 16-bit signed integer, packed, non-interleaved"},
      {"unsigned integers of 32 bits",
       with([](D& d) { d.mFormatFlags = kPacked | kNonInterleaved; }), false,
       "48000 Hz, 1 channel, 32-bit unsigned integer, packed, non-interleaved"},
      {"64-bit floats", with([](D& d) { d.mBitsPerChannel = 64; }), false,
       "48000 Hz, 1 channel, 64-bit float, packed, non-interleaved"},
      {"big-endian",
       with([](D& d) { d.mFormatFlags = kFloat | kBigEndian | kPacked | kNonInterleaved; }), false,
       "48000 Hz, 1 channel, 32-bit float big-endian, packed, non-interleaved"},
      {"not packed", with([](D& d) { d.mFormatFlags = kFloat | kNonInterleaved; }), false,
       "48000 Hz, 1 channel, 32-bit float, not packed, non-interleaved"},
      {"another format by its four characters", with([](D& d) { d.mFormatID = 0x61616320; }), false,
       "48000 Hz, 1 channel, format 'aac '"},
      {"another format in hexadecimal", with([](D& d) { d.mFormatID = 7; }), false,
       "48000 Hz, 1 channel, format 0x00000007"},
      {"a format with one character that cannot be printed",
       with([](D& d) { d.mFormatID = 0x6C70637F; }), false,
       "48000 Hz, 1 channel, format 0x6c70637f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(audio_format::isChunkFormat(row.description), row.isChunkFormat);
    EXPECT_EQ(audio_format::describe(row.description), row.described);
  }
}

}  // namespace
