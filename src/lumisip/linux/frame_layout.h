// Where a frame's planes lie in a PipeWire buffer: the rules by which the Linux frame service
// takes a buffer's data blocks and their chunks (offset, size, stride) for a frame of the
// negotiated layout and size, or drops the buffer. A pure function, so that a table of cases can
// check it (test/native/frame_layout_test.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lumisip/pixel/pixel_convert.h"

namespace frame_layout {

// One data block of a buffer, as read once from memory that the publisher may write at any time:
// whether it is mapped, the size of its memory, and its chunk.
struct Block {
  bool mapped;
  uint64_t maxsize;
  uint64_t offset, size;
  int64_t stride;
  bool corrupted;
};

// One plane of the frame: which block holds it, where its first row starts in the block's memory,
// and how far apart its rows are.
struct Plane {
  uint32_t block;
  uint64_t offset;
  uint64_t stride;
};

using Planes = std::array<Plane, 3>;

// The planes of a width x height frame of `layout` in the buffer's `count` blocks, or nullopt when
// the buffer does not hold exactly such a frame inside its memory:
// - one block per plane where the buffer has as many blocks as the layout has planes (or more),
//   else every plane in the first block;
// - a plane alone in its block has the chunk's stride, or where that is 0 (GStreamer's PipeWire
//   sink of PipeWire 0.3.65 writes 0) the chunk's size divided by the plane's rows; its chunk must
//   hold exactly that many rows of that stride, of at least the row's bytes;
// - the planes of 4:2:0 in one block follow GStreamer's layout (rows of every plane padded to a
//   multiple of 4 bytes, the Y plane's rows rounded up to an even count) where the chunk's stride
//   is 0 or GStreamer's, or else V4L2's (chroma rows half the stride for I420, the whole stride for
//   NV12, right after the Y plane's `height` rows); the chunk's size must be exactly the layout's;
// - a corrupted chunk, an unmapped block, a negative stride, or a chunk outside its block's memory
//   holds no frame.
// Any thread.
std::optional<Planes> locate(pixel_convert::Layout layout, uint32_t width, uint32_t height,
                             const Block* blocks, size_t count);

}  // namespace frame_layout
