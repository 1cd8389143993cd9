// The committed still pictures are what tools/make_tvk_stills codes today, byte for byte, and the
// libraries carry the committed files unchanged (the build turns each file into an array).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "recv/placeholder_picture.h"
#include "send/standby_pictures.h"
#include "tests/support/temp_dir.h"
#include "tools/still_pictures.h"

namespace zav::testing {
namespace {

// Empty when a and b hold the same bytes, else where they part.
std::string still_bytes_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (std::ranges::equal(a, b)) return {};
    const auto [at, ignored] = std::ranges::mismatch(a, b);
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(at - a.begin());
}

TEST(StillPictures, CommittedFilesAreWhatTheToolCodesAndTheLibrariesCarry) {
    using zav::reference::send::standby_picture_bytes;
    struct carried {
        std::string name;
        std::span<const uint8_t> bytes;
    };
    const carried rows[] = {
        {"placeholder_picture", zav::reference::recv::placeholder_picture_bytes()},
        {"standby_picture_full", standby_picture_bytes(false, true)},
        {"standby_picture_proxy", standby_picture_bytes(false, false)},
        {"hdr_standby_picture_full", standby_picture_bytes(true, true)},
        {"hdr_standby_picture_proxy", standby_picture_bytes(true, false)},
    };
    ASSERT_EQ(zav::tools::still_pictures().size(), std::size(rows));
    // Coding has no threads, so the thread sanitizer gains nothing from coding the full-size stills.
#if defined(__SANITIZE_THREAD__)
    const int widest_coded = 640;
#else
    const int widest_coded = 1920;
#endif
    for (const zav::tools::still_picture& still : zav::tools::still_pictures()) {
        SCOPED_TRACE(still.path);
        const auto row = std::ranges::find(rows, still.name, &carried::name);
        ASSERT_NE(row, std::end(rows));
        const std::string file = read_file(std::string(ZAV_SOURCE_DIR) + "/" + still.path);
        const std::span<const uint8_t> stored(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        if (still.width <= widest_coded) {
            const std::vector<uint8_t> coded = zav::tools::code_still_picture(still);
            ASSERT_FALSE(coded.empty());
            EXPECT_EQ(still_bytes_difference(stored, coded), "")
                << "the tool codes another picture: run make_tvk_stills";
        }
        EXPECT_EQ(still_bytes_difference(row->bytes, stored), "") << "the library does not carry the file";
    }
}

}  // namespace
}  // namespace zav::testing
