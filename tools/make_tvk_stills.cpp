// Writes the still pictures the library carries (tools/still_pictures.h) as Tervik bitstreams into
// their committed files below the given repository root:
//   make_tvk_stills <repository root>
// Run by hand when a still or the encoder changes (the StillPictures test of test_send fails until the
// files are written anew); the build turns the files into arrays:
//   cmake --preset dev -DZAV_BUILD_TOOLS=ON && cmake --build build/dev --target make_tvk_stills
//   build/dev/tools/make_tvk_stills .
#include <cstdio>
#include <string>

#include "tools/still_pictures.h"

namespace {

bool write_still(const zav::tools::still_picture& s, const std::string& root) {
    const std::vector<uint8_t> coded = zav::tools::code_still_picture(s);
    if (coded.empty()) return false;
    const std::string path = root + "/" + s.path;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(coded.data(), 1, coded.size(), out) == coded.size();
    if (std::fclose(out) != 0 || !written) return false;
    std::printf("%s: %zu bytes\n", path.c_str(), coded.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tvk_stills <repository root>\n");
        return 2;
    }
    for (const zav::tools::still_picture& s : zav::tools::still_pictures())
        if (!write_still(s, argv[1])) {
            std::fprintf(stderr, "%s: could not be coded or written\n", s.name);
            return 1;
        }
    return 0;
}
