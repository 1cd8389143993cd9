// The records an owner hands a sender: a video picture (uncompressed planes or compressed blocks), the
// pixel format of an uncompressed one, and an audio frame.
//
// The sender reads the memory the records point to only during the call (or, for compressed data
// sent without copying, while the keep-alive the owner passes alongside is held).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/packet_buffer.h"

namespace zav::reference {

// How the parts of an uncompressed picture are laid out. 9-15 are compressed kinds, which never
// reach the uncompressed path.
enum colorspace_type : int32_t {
    colorspace_uyvy = 0,  // UYVY, or UYVA with an 8-bit alpha plane as a second part
    colorspace_bgra = 1,
    colorspace_bgrx = 2,
    colorspace_rgba = 3,
    colorspace_rgbx = 4,
    colorspace_i420 = 5,  // Y, U, V
    colorspace_yv12 = 6,  // Y, V, U
    colorspace_nv12 = 7,  // Y, interleaved UV
    colorspace_p216 = 8,  // 16-bit Y, interleaved 16-bit UV, optional 16-bit alpha (PA16)
    colorspace_tvk0 = 9,
    colorspace_tvk2 = 10,
    colorspace_tvk7 = 11,
    colorspace_h264 = 12,
    colorspace_hevc = 13,
    colorspace_a264 = 14,
    colorspace_aevc = 15,
};

namespace send {

struct video_frame {
    // Uncompressed: one entry per plane, size = the plane's line stride in bytes. Compressed: the data
    // blocks, size = the block's byte count.
    std::vector<packet_part> parts;
    int32_t data_size = 0;  // compressed only: total bytes of the parts
    int32_t width = 0;
    int32_t height = 0;  // a field picture has the field's height
    int32_t frame_rate_n = 0;
    int32_t frame_rate_d = 0;
    int32_t frame_format = 0;  // 0 progressive, 1 first field, 2 second field, 3 interleaved
    float aspect = 0.0f;
    int64_t timecode = 0;   // 100 ns units
    int64_t timestamp = 0;  // 100 ns units
};

struct send_audio_frame {
    const void* data = nullptr;  // planar 32-bit float, one channel after another; or compressed bytes
    int32_t stride_or_size = 0;  // planar: bytes from one channel to the next; compressed: byte count
    int32_t samples = 0;         // per channel
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
};

}  // namespace send
}  // namespace zav::reference
