// Format negotiation of lumisip's Linux backend: the video formats that a client takes and how it
// offers them to a publisher, the format that a stream settles on, the buffers it asks for, and
// the names of what a publisher offers. Pure functions over PipeWire's format descriptions (SPA
// pods), any thread.
#pragma once

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumisip/pixel/pixel_convert.h"

namespace lumisip_linux {

// The largest frame side offered in negotiation.
constexpr uint32_t kMaxSide = 16384;

// A negotiated format that frames can be taken in: its layout, its name in the frame log line,
// its size and what the publisher said of its colours.
struct VideoFormat {
  pixel_convert::Layout layout;
  const char* logName;
  uint32_t width, height;
  bool premultiplied;
  std::optional<pixel_convert::YuvMatrix> matrix;  // nullopt where the publisher named none
  std::optional<pixel_convert::YuvRange> range;
};

// The EnumFormat that a client offers: raw video in every format it takes, cheapest to convert
// first, at any size up to kMaxSide and any rate the publisher has. Built in `builder`.
const spa_pod* clientOffer(spa_pod_builder& builder);

// The format that a stream's Format param settles on, or nullopt when it is none that frames can
// be taken in (not raw video, a format the client does not take, a size of 0 or over kMaxSide).
std::optional<VideoFormat> settledFormat(const spa_pod* param);

// The Buffers param that a client asks for once a format is settled: buffers in memory it can
// map (no DMA-BUF), enough that the publisher has one to draw in while the client holds two.
// Built in `builder`.
const spa_pod* bufferRequest(spa_pod_builder& builder);

// What a publisher offers, by name, gathered from its EnumFormat params.
struct Offer {
  std::vector<std::string> names;  // every format offered, in the offer's order, each once
  bool usable = false;             // one of them is one the client takes
};

// Adds the formats of one EnumFormat param of a publisher to `offer`: a raw format by PipeWire's
// name ("BGRx", "GRAY8"; with " (DMA-BUF)" where its buffers would be DMA-BUF, which the client
// does not map), any other video by its subtype ("mjpg", "h264").
void addOffered(const spa_pod* param, Offer& offer);

}  // namespace lumisip_linux
