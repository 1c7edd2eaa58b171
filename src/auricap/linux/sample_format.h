// The sample formats a recording may arrive in, made into float32 samples. We ask for float32le;
// a server may answer with another format, whose samples must not be handed over on their own
// scale (16-bit samples taken as they are would be 90 dB too loud). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sample_format {

// The formats that can be converted; kOther stands for every other.
enum class Format { kFloat32LE, kFloat32BE, kS16LE, kS16BE, kS32LE, kS32BE, kOther };

inline size_t bytesOf(Format format) {
  return format == Format::kS16LE || format == Format::kS16BE ? 2 : 4;
}

// Whether a recording in that format, rate and channel count can be read as stereo float32 at
// `rate`: as it comes (float32le) or converted.
inline bool readable(Format format, uint32_t rate, uint32_t channels, uint32_t wantedRate) {
  return format != Format::kOther && rate == wantedRate && channels == 2;
}

// `count` samples of a readable format, as floats with full scale at 1.0.
inline void toFloat(Format format, const uint8_t* in, size_t count, float* out) {
  if (format == Format::kFloat32LE) {
    std::memcpy(out, in, count * sizeof(float));
    return;
  }
  const size_t bytes = bytesOf(format);
  const bool little = format == Format::kS16LE || format == Format::kS32LE;
  for (size_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    for (size_t b = 0; b < bytes; ++b) {
      uint32_t byte = in[i * bytes + (little ? b : bytes - 1 - b)];
      value |= byte << (8 * b);
    }
    switch (format) {
      case Format::kFloat32BE:
        std::memcpy(&out[i], &value, sizeof value);
        break;
      case Format::kS16LE:
      case Format::kS16BE:
        out[i] = static_cast<float>(static_cast<int16_t>(value)) / 32768.0f;
        break;
      default:
        out[i] = static_cast<float>(static_cast<int32_t>(value)) / 2147483648.0f;
        break;
    }
  }
}

}  // namespace sample_format
