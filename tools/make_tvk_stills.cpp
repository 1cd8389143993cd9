// Writes the still pictures the library carries as Tervik bitstreams, each as a committed C++ array:
//   make_tvk_stills <output directory>
// Each still is drawn here, coded by our encoder (plain form, quality 96) and written to
// <output directory>/<name>.cpp defining `<name>` and `<name>_size` in zav::reference::stills.
// Run by hand when a picture changes; neither the library nor the tests build or run it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/tervik/tvk_encoder.h"

namespace {

struct still {
    const char* name;
    const char* purpose;
    int width, height;
    void (*draw)(std::vector<uint8_t>& uyvy, int width, int height);
};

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

const still stills[] = {
    {"placeholder_picture", "shown while no decoder accepts a stream", 1920, 1080, draw_bars},
    {"standby_picture_full", "sent in place of video an older receiver cannot show", 1920, 1080, draw_standby_sdr},
    {"standby_picture_proxy", "sent in place of video an older receiver cannot show", 640, 360, draw_standby_sdr},
    {"hdr_standby_picture_full", "sent in place of high-dynamic-range video to an older receiver", 1920, 1080,
     draw_standby_hdr},
    {"hdr_standby_picture_proxy", "sent in place of high-dynamic-range video to an older receiver", 640, 360,
     draw_standby_hdr},
};

bool write_still(const still& s, const std::string& directory) {
    std::vector<uint8_t> uyvy(static_cast<size_t>(s.width) * s.height * 2);
    s.draw(uyvy, s.width, s.height);
    tvk_encoder* e = tvk_encoder_create();
    std::vector<uint8_t> coded(uyvy.size() * 2);
    size_t size = 0;
    if (tvk_encoder_init(e, s.width, s.height, 96, 0, 0, tvk_source_uyvy, 2, 0, 0, nullptr)) {
        tvk_encoder_picture p{};
        p.width = s.width;
        p.height = s.height;
        p.planes[0] = uyvy.data();
        p.strides[0] = static_cast<uint32_t>(s.width * 2);
        size = tvk_encoder_encode_progressive(e, &p, coded.data(), coded.size());
    }
    tvk_encoder_destroy(e);
    if (size == 0) return false;
    const std::string path = directory + "/" + s.name + ".cpp";
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    std::fprintf(out, "// clang-format off\n// A %dx%d progressive TVK2 picture, %s.\n", s.width, s.height, s.purpose);
    std::fprintf(out, "// Written by tools/make_tvk_stills; do not edit.\n");
    std::fprintf(out, "#include <cstddef>\n#include <cstdint>\n\nnamespace zav::reference::stills {\n\n");
    std::fprintf(out, "extern const uint8_t %s[];\nextern const size_t %s_size;\n\n", s.name, s.name);
    std::fprintf(out, "const uint8_t %s[] = {", s.name);
    for (size_t i = 0; i < size; ++i) std::fprintf(out, "%s%u,", i % 24 == 0 ? "\n" : "", coded[i]);
    std::fprintf(out, "\n};\nconst size_t %s_size = %zu;\n\n}  // namespace zav::reference::stills\n", s.name, size);
    std::fclose(out);
    std::printf("%s: %zu bytes\n", path.c_str(), size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tvk_stills <output directory>\n");
        return 2;
    }
    for (const still& s : stills)
        if (!write_still(s, argv[1])) {
            std::fprintf(stderr, "%s: could not be coded or written\n", s.name);
            return 1;
        }
    return 0;
}
