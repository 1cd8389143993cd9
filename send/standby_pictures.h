// The stand-by pictures: still Tervik pictures (TVK2, progressive, quality 96) that replace video a
// receiver cannot show (pre-compressed HEVC for old software, high dynamic range for old versions),
// each at 1920x1080 for the full-quality stream and 640x360 for the proxy stream, in a normal and an
// HDR variant.
//
// The pictures are coded once by tools/make_tvk_stills and committed as files (send/pictures/), which
// the build turns into arrays; they are referenced in place, never copied, decoded or re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class packet_buffer;

namespace zav::reference::send {

// The coded picture of a variant.
std::span<const uint8_t> standby_picture_bytes(bool hdr, bool full);

// A new video message (one reference, the caller's) carrying the stored picture: frame header
// "TVK2", the picture's size, the given rate, aspect 16/9, quality 1 (full) or 0, key frame set,
// pre-compressed clear. Null when memory is short.
packet_buffer* make_standby_message(bool hdr, bool full, int32_t rate_numerator, int32_t rate_denominator);

}  // namespace zav::reference::send
