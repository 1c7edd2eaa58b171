// Format negotiation of lumisip's Linux backend (see video_formats.h).

#include "lumisip/linux/video_formats.h"

#include <spa/debug/types.h>
#include <spa/param/format-types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>

#include <algorithm>

namespace lumisip_linux {
namespace {

using pixel_convert::Layout;

// The buffers asked of a publisher: the client holds the newest one and, while it converts, the
// one it lends out, and the publisher needs one to draw in; more keep it from waiting.
constexpr int kBuffers = 4, kMinBuffers = 3, kMaxBuffers = 16;

// The formats a client takes, in the order it offers them: the cheapest to convert first, as
// bench/pixel-convert.js ranks them at 1080p (3-byte RGB reads the fewest bytes; the 4-byte
// layouts cost about the same as each other, YUV as much or a little more). The frame log line
// names each by PipeWire's name, except RGBA and BGRA, which it names 70 and 80: the numbers that
// lumisip's log line gives those two formats on every platform.
struct TakenFormat {
  spa_video_format spa;
  Layout layout;
  const char* logName;
};
constexpr TakenFormat kTaken[] = {
    {SPA_VIDEO_FORMAT_RGB, Layout::kRgb, "RGB"},    {SPA_VIDEO_FORMAT_BGR, Layout::kBgr, "BGR"},
    {SPA_VIDEO_FORMAT_RGBA, Layout::kRgba, "70"},   {SPA_VIDEO_FORMAT_RGBx, Layout::kRgbx, "RGBx"},
    {SPA_VIDEO_FORMAT_BGRA, Layout::kBgra, "80"},   {SPA_VIDEO_FORMAT_BGRx, Layout::kBgrx, "BGRx"},
    {SPA_VIDEO_FORMAT_xBGR, Layout::kXbgr, "xBGR"}, {SPA_VIDEO_FORMAT_xRGB, Layout::kXrgb, "xRGB"},
    {SPA_VIDEO_FORMAT_NV12, Layout::kNv12, "NV12"}, {SPA_VIDEO_FORMAT_I420, Layout::kI420, "I420"},
    {SPA_VIDEO_FORMAT_YUY2, Layout::kYuy2, "YUY2"}, {SPA_VIDEO_FORMAT_UYVY, Layout::kUyvy, "UYVY"},
};

const TakenFormat* takenFormat(uint32_t spa) {
  for (const TakenFormat& format : kTaken) {
    if (format.spa == spa) return &format;
  }
  return nullptr;
}

}  // namespace

const spa_pod* clientOffer(spa_pod_builder& builder) {
  spa_rectangle size{320, 240}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
  spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&builder, kTaken[0].spa);  // the default
  for (const TakenFormat& format : kTaken) spa_pod_builder_id(&builder, format.spa);
  spa_pod_builder_pop(&builder, &choice);
  spa_pod_builder_add(
      &builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

std::optional<VideoFormat> settledFormat(const spa_pod* param) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw info{};
  if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 ||
      info.size.height == 0 || info.size.width > kMaxSide || info.size.height > kMaxSide) {
    return std::nullopt;
  }
  const TakenFormat* taken = takenFormat(info.format);
  if (!taken) return std::nullopt;
  VideoFormat format{taken->layout,
                     taken->logName,
                     info.size.width,
                     info.size.height,
                     (info.flags & SPA_VIDEO_FLAG_PREMULTIPLIED_ALPHA) != 0,
                     std::nullopt,
                     std::nullopt};
  if (info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT601) {
    format.matrix = pixel_convert::YuvMatrix::kBt601;
  }
  if (info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT709) {
    format.matrix = pixel_convert::YuvMatrix::kBt709;
  }
  if (info.color_range == SPA_VIDEO_COLOR_RANGE_16_235) {
    format.range = pixel_convert::YuvRange::kLimited;
  }
  if (info.color_range == SPA_VIDEO_COLOR_RANGE_0_255) {
    format.range = pixel_convert::YuvRange::kFull;
  }
  return format;
}

const spa_pod* bufferRequest(spa_pod_builder& builder) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
}

void addOffered(const spa_pod* param, Offer& offer) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video) {
    return;
  }
  auto add = [&offer](std::string name) {
    if (std::find(offer.names.begin(), offer.names.end(), name) == offer.names.end()) {
      offer.names.push_back(std::move(name));
    }
  };
  if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    const char* subtype = spa_debug_type_find_short_name(spa_type_media_subtype, mediaSubtype);
    add(subtype ? subtype : "video/" + std::to_string(mediaSubtype));
    return;
  }
  // Buffers with a modifier are DMA-BUF, which the client does not map.
  bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
  const spa_pod_prop* format = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_format);
  if (!format) return;
  uint32_t count = 0, choice = 0;
  const spa_pod* values = spa_pod_get_values(&format->value, &count, &choice);
  if (!values || SPA_POD_TYPE(values) != SPA_TYPE_Id) return;
  const uint32_t* ids = static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values));
  // An enumeration's first value is its default, which the alternatives after it repeat.
  for (uint32_t i = choice == SPA_CHOICE_Enum && count > 1 ? 1 : 0; i < count; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_video_format, ids[i]);
    std::string text = name ? name : std::to_string(ids[i]);
    if (dmabuf) text += " (DMA-BUF)";
    add(text);
    if (!dmabuf && takenFormat(ids[i])) offer.usable = true;
  }
}

}  // namespace lumisip_linux
