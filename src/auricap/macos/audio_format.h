// The audio format that auricap hands on, and a text naming any other format: a pure unit.
#pragma once

#include <string>

#include "auricap/macos/capture_service.h"

namespace audio_format {

// Whether the description is the format of the chunks: linear PCM at 48000 Hz, one channel,
// 32-bit float in the machine's (little-endian) order, packed; interleaved or not, which for one
// channel is the same layout.
bool isChunkFormat(const capture_service::AudioStreamBasicDescription& description);

// The format in words, e.g. "44100 Hz, 2 channels, 16-bit signed integer, packed, interleaved".
std::string describe(const capture_service::AudioStreamBasicDescription& description);

}  // namespace audio_format
