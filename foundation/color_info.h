// The colour description of a video frame (transfer, matrix, primaries), read from and written to the
// metadata element zav_color_info, either the whole metadata text or a direct child of a group element.
#pragma once

#include <cstdint>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

enum class color_transfer : int32_t { none = 0, bt_601 = 1, bt_709 = 2, bt_2020 = 3, bt_2100_hlg = 4, bt_2100_pq = 5 };
enum class color_matrix : int32_t { none = 0, bt_601 = 1, bt_709 = 2, bt_2020 = 3, bt_2100 = 4 };
enum class color_primaries : int32_t { none = 0, bt_601 = 1, bt_709 = 2, bt_2020 = 3, bt_2100 = 4 };

inline constexpr const char* metadata_group_element = "zav_metadata_group";

struct color_info {
    uint8_t absent = 0;  // 1 after a parse that found no colour element
    color_primaries primaries = color_primaries::none;
    color_transfer transfer = color_transfer::none;
    color_matrix matrix = color_matrix::none;

    // Fills the record from the text (null allowed); true when a colour element was found. Attribute
    // values are the names above (case-sensitive) or H.273 code points; anything else reads as none.
    bool from_xml(const char* text, const char* group_element);
    bool assign_from_xml(const char* text, const char* group_element);
    // `<zav_color_info primaries=".." transfer=".." matrix=".."/>` with the set values, or "" when none.
    std::string to_xml() const;
    bool is_hdr_transfer() const;
    bool any_set() const;
};

// The text holds a colour element whose transfer is HLG or PQ.
bool is_hdr_color_info_text(const char* text, const char* group_element);

}  // namespace Processing::ZAV::Plugins::Lib
