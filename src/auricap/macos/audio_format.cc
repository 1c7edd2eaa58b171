/*
 * Checks a stream's audio description against the one layout the driver passes on, and words a
 * description for reporting. The driver asks isChunkFormat about a stream's first buffer; on false
 * it sends describe's text to the audioDropped event. The two read the fields separately, so a
 * condition added to the check needs wording in describe too, or the report won't show the reason.
 */
#include "auricap/macos/audio_format.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace cs = capture_service;

namespace audio_format {

namespace {

constexpr double kChunkSampleRate = 48000;

bool has(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

// A format id as its four characters where they are printable, else in hexadecimal.
std::string formatName(uint32_t id) {
  char text[32];
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = (id >> shift) & 0xff;
    // One byte outside 0x20-0x7e settles it for the whole id: 0x61616320 gives 'aac ', 1 gives
    // 0x00000001.
    printable = printable && c >= 0x20 && c < 0x7f;
  }
  if (printable) {
    std::snprintf(text, sizeof text, "format '%c%c%c%c'", static_cast<char>(id >> 24),
                  static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id));
  } else {
    std::snprintf(text, sizeof text, "format 0x%08x", id);
  }
  return text;
}

}  // namespace

bool isChunkFormat(const cs::AudioStreamBasicDescription& d) {
  uint32_t flags = d.mFormatFlags;
  // The driver's passAudio reads accepted bytes as floats without converting, so loosening a
  // condition would pass on misread samples. The rate must match exactly.
  return d.mFormatID == cs::kFormatLinearPCM && d.mSampleRate == kChunkSampleRate &&
         d.mChannelsPerFrame == 1 && d.mBitsPerChannel == 32 &&
         has(flags, cs::kFormatFlagIsFloat) && !has(flags, cs::kFormatFlagIsBigEndian) &&
         has(flags, cs::kFormatFlagIsPacked);
  // Interleaving is not asked about: with one channel, interleaved and non-interleaved audio are
  // the same bytes in the same one buffer.
}

std::string describe(const cs::AudioStreamBasicDescription& d) {
  char number[64];
  std::snprintf(number, sizeof number, "%.10g Hz, %u channel%s", d.mSampleRate, d.mChannelsPerFrame,
                d.mChannelsPerFrame == 1 ? "" : "s");
  std::string text = number;
  uint32_t flags = d.mFormatFlags;
  // The bit depth and flags below are worded as PCM properties, so other formats end with their
  // id.
  if (d.mFormatID != cs::kFormatLinearPCM) return text + ", " + formatName(d.mFormatID);
  std::snprintf(number, sizeof number, ", %u-bit ", d.mBitsPerChannel);
  text += number;
  // Float takes precedence over the signed-integer flag; with neither set, samples count as
  // unsigned.
  if (has(flags, cs::kFormatFlagIsFloat)) {
    text += "float";
  } else {
    text += has(flags, cs::kFormatFlagIsSignedInteger) ? "signed integer" : "unsigned integer";
  }
  if (has(flags, cs::kFormatFlagIsBigEndian)) text += " big-endian";
  text += has(flags, cs::kFormatFlagIsPacked) ? ", packed" : ", not packed";
  text += has(flags, cs::kFormatFlagIsNonInterleaved) ? ", non-interleaved" : ", interleaved";
  return text;
}

}  // namespace audio_format
