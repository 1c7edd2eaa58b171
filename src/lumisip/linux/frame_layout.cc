// Where a frame's planes lie in a PipeWire buffer (see frame_layout.h).

#include "lumisip/linux/frame_layout.h"

namespace frame_layout {
namespace {

using pixel_convert::Layout;

constexpr uint64_t roundUp4(uint64_t n) { return (n + 3) / 4 * 4; }
constexpr uint64_t roundUp2(uint64_t n) { return (n + 1) / 2 * 2; }

// Whether the chunk lies inside its block's memory.
bool inside(const Block& block) {
  return block.mapped && !block.corrupted && block.stride >= 0 && block.offset <= block.maxsize &&
         block.size <= block.maxsize - block.offset;
}

// A plane alone in its block: `rows` rows of the chunk's stride (or the size's share of it), each
// at least `rowBytes` long, exactly filling the chunk.
std::optional<Plane> alone(const Block& block, uint32_t index, uint64_t rows, uint64_t rowBytes) {
  if (!inside(block) || rows == 0) return std::nullopt;
  uint64_t stride = static_cast<uint64_t>(block.stride);
  if (stride == 0) {
    if (block.size % rows != 0) return std::nullopt;
    stride = block.size / rows;
  }
  if (stride < rowBytes || block.size != stride * rows) return std::nullopt;
  return Plane{index, block.offset, stride};
}

// The planes of 4:2:0 laid out one after another in one block: the Y plane's stride and rows,
// then the chroma planes' stride and rows. Its total size, in `size`.
Planes followEachOther(Layout layout, uint64_t offset, uint64_t lumaStride, uint64_t lumaRows,
                       uint64_t chromaStride, uint64_t chromaRows, uint64_t* size) {
  Planes planes{};
  planes[0] = {0, offset, lumaStride};
  planes[1] = {0, offset + lumaStride * lumaRows, chromaStride};
  uint64_t end = planes[1].offset + chromaStride * chromaRows;
  if (layout == Layout::kI420) {
    planes[2] = {0, end, chromaStride};
    end += chromaStride * chromaRows;
  }
  *size = end - offset;
  return planes;
}

// The planes of 4:2:0 in one block, as GStreamer or V4L2 lay them out (see frame_layout.h).
std::optional<Planes> inOneBlock(Layout layout, uint64_t width, uint64_t height,
                                 const Block& block) {
  if (!inside(block)) return std::nullopt;
  bool i420 = layout == Layout::kI420;
  uint64_t stride = static_cast<uint64_t>(block.stride);
  uint64_t size = 0;
  // GStreamer's.
  uint64_t gstLuma = roundUp4(width);
  uint64_t gstChroma = i420 ? roundUp4(roundUp2(width) / 2) : gstLuma;
  if (stride == 0 || stride == gstLuma) {
    Planes planes = followEachOther(layout, block.offset, gstLuma, roundUp2(height), gstChroma,
                                    roundUp2(height) / 2, &size);
    if (size == block.size) return planes;
  }
  // V4L2's.
  if (stride >= width && (!i420 || stride % 2 == 0)) {
    uint64_t chromaStride = i420 ? stride / 2 : stride;
    if (chromaStride >= pixel_convert::planeSize(layout, width, height, 1).rowBytes) {
      Planes planes = followEachOther(layout, block.offset, stride, height, chromaStride,
                                      (height + 1) / 2, &size);
      if (size == block.size) return planes;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Planes> locate(Layout layout, uint32_t width, uint32_t height, const Block* blocks,
                             size_t count) {
  if (count == 0 || width == 0 || height == 0) return std::nullopt;
  int planeCount = pixel_convert::planeCount(layout);
  if (planeCount == 1 || count >= static_cast<size_t>(planeCount)) {
    Planes planes{};
    for (int plane = 0; plane < planeCount; ++plane) {
      pixel_convert::PlaneSize size = pixel_convert::planeSize(layout, width, height, plane);
      std::optional<Plane> found =
          alone(blocks[plane], static_cast<uint32_t>(plane), size.rows, size.rowBytes);
      if (!found) return std::nullopt;
      planes[plane] = *found;
    }
    return planes;
  }
  return inOneBlock(layout, width, height, blocks[0]);
}

}  // namespace frame_layout
