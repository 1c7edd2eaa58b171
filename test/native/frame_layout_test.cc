// Where frame_layout::locate finds the planes of a frame in a PipeWire buffer, or that it drops
// the buffer: what the Linux frame service takes from publishers such as GStreamer's PipeWire sink
// (whose chunks say stride 0), the project's test publisher and V4L2 cameras.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumisip/linux/frame_layout.h"

using frame_layout::Block;
using frame_layout::Plane;
using frame_layout::Planes;
using pixel_convert::Layout;

namespace {

// Checks frame_layout::locate against a table in which each row gives a pixel layout, a frame size
// and the blocks of a buffer, with the planes expected or none when the buffer must be dropped.
// cases() builds the rows, using block() and chunk() to describe memory. The test passes each row
// to locate, then turns both the answer and the expectation into text with describe(), so that a
// mismatch prints readable planes. Rows share no state, so their order doesn't matter.
struct Case {
  const char* what;
  Layout layout;
  uint32_t width, height;
  std::vector<Block> blocks;
  // Each Plane is {block, offset, stride}: the index into `blocks`, the plane's start counted from
  // the start of that block's memory, and its bytes per row. The chunk's own offset is included,
  // so I420 in a chunk at 20 has planes at 20, 20 + 48 = 68 and 20 + 60 = 80.
  std::optional<std::vector<Plane>> planes;  // nullopt: the buffer is dropped
};

// A mapped block of `maxsize` bytes whose chunk is (offset, size, stride).
Block block(uint64_t maxsize, uint64_t offset, uint64_t size, int64_t stride) {
  return {true, maxsize, offset, size, stride, false};
}
// The chunk fills its block exactly, so a row built with this can't be dropped for reaching past
// its memory; rows about bounds or offsets use block().
Block chunk(uint64_t size, int64_t stride) { return block(size, 0, size, stride); }

const std::optional<std::vector<Plane>> kDropped;

std::vector<Case> cases() {
  // Size and stride match the first row, which is accepted, so only the changed flag can explain a
  // drop. The same goes for `unmapped`.
  Block corrupted = chunk(140, 28);
  corrupted.corrupted = true;
  Block unmapped = chunk(140, 28);
  unmapped.mapped = false;
  // Sizes are exact products. BGRx 7 wide has rows of 7 * 4 = 28 bytes, and 5 of them make 140.
  // I420 at 7x5 in one block, with stride 0, has 8 * 6 = 48 bytes of luma and two chroma planes of
  // 4 * 3 = 12, so 72. With a stride of 11 the 99 bytes add up, but half of 11 is no whole chroma
  // stride.
  return {
      // One plane of packed pixels.
      {"BGRx with its stride", Layout::kBgrx, 7, 5, {chunk(140, 28)}, {{{0, 0, 28}}}},
      {"BGRx with stride 0", Layout::kBgrx, 7, 5, {chunk(140, 0)}, {{{0, 0, 28}}}},
      {"RGB with stride 0, rows padded to 4 bytes",
       Layout::kRgb,
       7,
       5,
       {chunk(120, 0)},
       {{{0, 0, 24}}}},
      {"YUY2 with stride 0, rows padded to 4 bytes",
       Layout::kYuy2,
       7,
       5,
       {chunk(80, 0)},
       {{{0, 0, 16}}}},
      {"BGRA padded and offset", Layout::kBgra, 7, 5, {block(216, 16, 200, 40)}, {{{0, 16, 40}}}},
      {"BGRA padded, stride 0", Layout::kBgra, 7, 5, {block(216, 16, 200, 0)}, {{{0, 16, 40}}}},
      {"stride 0 and a size that is no whole number of rows",
       Layout::kBgrx,
       7,
       5,
       {chunk(139, 0)},
       kDropped},
      {"stride below the row's bytes", Layout::kBgrx, 7, 5, {chunk(120, 24)}, kDropped},
      {"stride 0 and rows shorter than the width", Layout::kBgrx, 7, 5, {chunk(120, 0)}, kDropped},
      {"one byte short", Layout::kBgrx, 7, 5, {block(140, 0, 139, 28)}, kDropped},
      {"a row too many (a frame of another size)", Layout::kBgrx, 7, 5, {chunk(168, 28)}, kDropped},
      {"a chunk past its memory", Layout::kBgrx, 7, 5, {block(140, 8, 140, 28)}, kDropped},
      {"a chunk offset past its memory", Layout::kBgrx, 7, 5, {block(140, 141, 0, 28)}, kDropped},
      {"a negative stride", Layout::kBgrx, 7, 5, {chunk(140, -28)}, kDropped},
      {"a corrupted chunk", Layout::kBgrx, 7, 5, {corrupted}, kDropped},
      {"an unmapped block", Layout::kBgrx, 7, 5, {unmapped}, kDropped},
      {"no blocks", Layout::kBgrx, 7, 5, {}, kDropped},
      {"no width", Layout::kBgrx, 0, 5, {chunk(0, 0)}, kDropped},
      // 4:2:0 in one block.
      {"I420 as GStreamer lays it out, stride 0",
       Layout::kI420,
       7,
       5,
       {chunk(72, 0)},
       {{{0, 0, 8}, {0, 48, 4}, {0, 60, 4}}}},
      {"I420 as GStreamer lays it out, with its stride",
       Layout::kI420,
       7,
       5,
       {chunk(72, 8)},
       {{{0, 0, 8}, {0, 48, 4}, {0, 60, 4}}}},
      {"I420 10 wide as GStreamer lays it out (chroma rows of 8)",
       Layout::kI420,
       10,
       2,
       {chunk(40, 0)},
       {{{0, 0, 12}, {0, 24, 8}, {0, 32, 8}}}},
      {"I420 as V4L2 lays it out",
       Layout::kI420,
       8,
       6,
       {chunk(90, 10)},
       {{{0, 0, 10}, {0, 60, 5}, {0, 75, 5}}}},
      {"I420 with an odd V4L2 stride", Layout::kI420, 8, 6, {chunk(99, 11)}, kDropped},
      {"I420 offset in its block",
       Layout::kI420,
       7,
       5,
       {block(100, 20, 72, 0)},
       {{{0, 20, 8}, {0, 68, 4}, {0, 80, 4}}}},
      {"NV12 as GStreamer lays it out, stride 0",
       Layout::kNv12,
       7,
       5,
       {chunk(72, 0)},
       {{{0, 0, 8}, {0, 48, 8}}}},
      {"NV12 at 1080p",
       Layout::kNv12,
       1920,
       1080,
       {chunk(1920 * 1620, 1920)},
       {{{0, 0, 1920}, {0, 1920 * 1080, 1920}}}},
      {"NV12 of an odd height as V4L2 lays it out",
       Layout::kNv12,
       6,
       5,
       {chunk(64, 8)},
       {{{0, 0, 8}, {0, 40, 8}}}},
      {"NV12 one byte short", Layout::kNv12, 7, 5, {block(72, 0, 71, 0)}, kDropped},
      {"I420 of another size", Layout::kI420, 7, 5, {chunk(96, 0)}, kDropped},
      // Planes in blocks of their own.
      {"I420 in three blocks",
       Layout::kI420,
       7,
       5,
       {chunk(40, 0), chunk(12, 0), chunk(12, 4)},
       {{{0, 0, 8}, {1, 0, 4}, {2, 0, 4}}}},
      {"NV12 in two blocks, offset",
       Layout::kNv12,
       7,
       5,
       {block(64, 4, 40, 8), chunk(24, 8)},
       {{{0, 4, 8}, {1, 0, 8}}}},
      {"I420 in three blocks, one too short",
       Layout::kI420,
       7,
       5,
       {chunk(40, 0), chunk(12, 0), chunk(9, 3)},
       kDropped},
      {"I420 in two blocks: all of it in the first",
       Layout::kI420,
       7,
       5,
       {chunk(72, 0), chunk(12, 4)},
       {{{0, 0, 8}, {0, 48, 4}, {0, 60, 4}}}},
  };
}

// Only the first `count` planes are printed, so entries that the layout doesn't use can't make a
// comparison fail.
std::string describe(const std::optional<Planes>& planes, int count) {
  if (!planes) return "dropped";
  std::string text;
  for (int i = 0; i < count; i++) {
    const Plane& p = (*planes)[i];
    text += "{" + std::to_string(p.block) + ", " + std::to_string(p.offset) + ", " +
            std::to_string(p.stride) + "} ";
  }
  return text;
}

TEST(FrameLayout, EachBufferIsTakenOrDroppedAsTheRulesSay) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // For the row without blocks, data() may be null; the count of 0 goes with it.
    std::optional<Planes> got =
        frame_layout::locate(c.layout, c.width, c.height, c.blocks.data(), c.blocks.size());
    int planes = pixel_convert::planeCount(c.layout);
    std::optional<Planes> want;
    if (c.planes) {
      want = Planes{};
      // Reads one entry for each plane of the layout, so a row that expects planes must list at
      // least that many; a shorter list would be read past its end.
      for (int i = 0; i < planes; i++) (*want)[i] = (*c.planes)[i];
    }
    // A failure here doesn't stop the loop, so the remaining rows are still checked.
    EXPECT_EQ(describe(got, planes), describe(want, planes));
  }
}

}  // namespace
