#include "tools/still_pictures.h"

#include "codec/tervik/tvk_encoder.h"

namespace zav::tools {
namespace {

// 75% colour bars over a dark band, the picture shown while no decoder accepts a stream.
void draw_bars(std::vector<uint8_t>& uyvy, int width, int height) {
    // Y, U, V of white, yellow, cyan, green, magenta, red, blue at 75% (BT.709, video range).
    static const uint8_t bars[7][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                                       {63, 193, 204},  {51, 109, 212}, {28, 212, 120}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            uint8_t Y = 16, U = 128, V = 128;
            if (y < height * 2 / 3) {
                const int b = x * 7 / width;
                Y = bars[b][0];
                U = bars[b][1];
                V = bars[b][2];
            } else if (y < height * 3 / 4) {
                Y = 40;
            }
            uint8_t* p = uyvy.data() + (static_cast<size_t>(y) * width + x) * 2;
            p[0] = U;
            p[1] = Y;
            p[2] = V;
            p[3] = Y;
        }
    }
}

// A calm picture for receivers that cannot show the real video: a vertical ramp between two shades,
// with a light band across the middle. hdr selects a warmer pair of shades, so the two are told apart.
void draw_standby(std::vector<uint8_t>& uyvy, int width, int height, bool hdr) {
    const uint8_t U = hdr ? 100 : 150;
    const uint8_t V = hdr ? 160 : 110;
    for (int y = 0; y < height; ++y) {
        uint8_t Y = static_cast<uint8_t>(32 + y * 96 / height);
        if (y > height * 9 / 20 && y < height * 11 / 20) Y = 180;
        for (int x = 0; x < width; x += 2) {
            uint8_t* p = uyvy.data() + (static_cast<size_t>(y) * width + x) * 2;
            p[0] = U;
            p[1] = Y;
            p[2] = V;
            p[3] = Y;
        }
    }
}

void draw_standby_sdr(std::vector<uint8_t>& uyvy, int width, int height) { draw_standby(uyvy, width, height, false); }
void draw_standby_hdr(std::vector<uint8_t>& uyvy, int width, int height) { draw_standby(uyvy, width, height, true); }

const still_picture stills[] = {
    // Shown while no decoder accepts a stream.
    {"placeholder_picture", "recv/pictures/placeholder_picture.tvk", 1920, 1080, draw_bars},
    // Sent in place of video an older receiver cannot show.
    {"standby_picture_full", "send/pictures/standby_picture_full.tvk", 1920, 1080, draw_standby_sdr},
    {"standby_picture_proxy", "send/pictures/standby_picture_proxy.tvk", 640, 360, draw_standby_sdr},
    // Sent in place of high-dynamic-range video to an older receiver.
    {"hdr_standby_picture_full", "send/pictures/hdr_standby_picture_full.tvk", 1920, 1080, draw_standby_hdr},
    {"hdr_standby_picture_proxy", "send/pictures/hdr_standby_picture_proxy.tvk", 640, 360, draw_standby_hdr},
};

}  // namespace

std::span<const still_picture> still_pictures() { return stills; }

std::vector<uint8_t> code_still_picture(const still_picture& still) {
    std::vector<uint8_t> uyvy(static_cast<size_t>(still.width) * still.height * 2);
    still.draw(uyvy, still.width, still.height);
    tvk_encoder* e = tvk_encoder_create();
    std::vector<uint8_t> coded(uyvy.size() * 2);
    size_t size = 0;
    if (tvk_encoder_init(e, still.width, still.height, 96, 0, 0, tvk_source_uyvy, 2, 0, 0, nullptr)) {
        tvk_encoder_picture p{};
        p.width = still.width;
        p.height = still.height;
        p.planes[0] = uyvy.data();
        p.strides[0] = static_cast<uint32_t>(still.width * 2);
        size = tvk_encoder_encode_progressive(e, &p, coded.data(), coded.size());
    }
    tvk_encoder_destroy(e);
    coded.resize(size);
    return coded;
}

}  // namespace zav::tools
