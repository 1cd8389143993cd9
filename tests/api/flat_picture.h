// A flat UYVY picture of one luma, and its synchronous send through the public calls: for the tests
// whose frames only need to flow and to be told apart by their luma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zav/zav.h"

namespace zav::testing {

inline std::vector<uint8_t> flat_uyvy_picture(int32_t width, int32_t height, int luma) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * 2 * height, 128);
    for (size_t i = 1; i < p.size(); i += 2) p[i] = static_cast<uint8_t>(luma);
    return p;
}

// At 30 frames/s, progressive, with a timecode the library makes.
inline void send_flat_picture(ZAVlib_send_handle_t s, int32_t width, int32_t height, int luma) {
    std::vector<uint8_t> data = flat_uyvy_picture(width, height, luma);
    ZAVlib_video_frame_v2_t f{};
    f.width = width;
    f.height = height;
    f.fourcc_code = ZAVlib_fourcc_UYVY;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = data.data();
    ZAVlib_send_send_video_v2(s, &f);
}

}  // namespace zav::testing
