/*
 * Checks how color_info reads and writes its single-element XML form. Reading accepts named or
 * numeric attribute values, finds the element only at the top level unless a group element name is
 * passed, and from_xml sets absent to 0 or 1 by whether the element was found. to_xml emits only
 * the attributes that are set, in a fixed order, and every swept combination reads back unchanged.
 */
#include "foundation/color_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Processing::ZAV::Plugins::Lib;

namespace {

// with_group selects whether metadata_group_element is passed as the enclosing group name; found
// and the three enums are the expected results.
struct color_case {
    std::string text;
    bool with_group;
    bool found;
    color_transfer transfer;
    color_matrix matrix;
    color_primaries primaries;
};

}  // namespace

TEST(ColorInfo, ReadsNamesCodesAndGroups) {
    using T = color_transfer;
    using M = color_matrix;
    using P = color_primaries;
    const std::string pq = R"(<zav_color_info transfer="bt_2100_pq" matrix="bt_2100" primaries="bt_2100"/>)";
    // Matrix and primaries codes resolve by the transfer on the same element: 9 gives bt_2100
    // beside transfer 18, bt_2020 with no transfer and none beside transfer 1. " 6x" is still
    // accepted as bt_601, while uppercase names, empty values and out-of-range numbers give none
    // without failing; a repeated attribute keeps its first value and a leading byte-order mark is
    // skipped.
    for (const color_case& c : std::vector<color_case>{
             {pq, false, true, T::bt_2100_pq, M::bt_2100, P::bt_2100},
             {"<zav_metadata_group><other/>" + pq + "</zav_metadata_group>", true, true, T::bt_2100_pq, M::bt_2100,
              P::bt_2100},
             {"<zav_metadata_group><other/>" + pq + "</zav_metadata_group>", false, false, T::none, M::none, P::none},
             {"<zav_metadata_group><other/></zav_metadata_group>", true, false, T::none, M::none, P::none},
             {"<something " + pq.substr(16), true, false, T::none, M::none, P::none},
             {R"(<zav_color_info transfer="16"/>)", false, true, T::bt_2100_pq, M::none, P::none},
             {R"(<zav_color_info transfer="18" matrix="9" primaries="9"/>)", false, true, T::bt_2100_hlg, M::bt_2100,
              P::bt_2100},
             {R"(<zav_color_info transfer="1" matrix="9" primaries="9"/>)", false, true, T::bt_709, M::none, P::none},
             {R"(<zav_color_info matrix="9" primaries="9"/>)", false, true, T::none, M::bt_2020, P::bt_2020},
             {R"(<zav_color_info transfer="14" matrix="10" primaries="10"/>)", false, true, T::bt_2020, M::bt_2020,
              P::none},
             {R"(<zav_color_info transfer="6" matrix="5" primaries=" 6x"/>)", false, true, T::bt_601, M::bt_601,
              P::bt_601},
             {R"(<zav_color_info transfer="BT_709" matrix="" primaries="99999999999"/>)", false, true, T::none, M::none,
              P::none},
             {R"(<zav_color_info transfer="bt_709" transfer="bt_601"/>)", false, true, T::bt_709, M::none, P::none},
             {"\xEF\xBB\xBF<zav_color_info matrix=\"bt_709\"/>", false, true, T::none, M::bt_709, P::none},
             {"", false, false, T::none, M::none, P::none},
             {"<zav_color_info transfer=", false, false, T::none, M::none, P::none},
             {"not xml", false, false, T::none, M::none, P::none},
         }) {
        SCOPED_TRACE(c.text);
        color_info info;
        info.transfer = T::bt_601;  // stale values are cleared
        EXPECT_EQ(c.found, info.from_xml(c.text.c_str(), c.with_group ? metadata_group_element : nullptr));
        // absent is 0 after a find and 1 otherwise, null text included.
        EXPECT_EQ(c.found ? 0 : 1, info.absent);
        EXPECT_EQ(c.transfer, info.transfer);
        EXPECT_EQ(c.matrix, info.matrix);
        EXPECT_EQ(c.primaries, info.primaries);
    }
    color_info info;
    EXPECT_FALSE(info.from_xml(nullptr, metadata_group_element));
    EXPECT_EQ(1, info.absent);
    // Only the PQ text counts as HDR here; a bt_709 transfer or null text does not.
    EXPECT_TRUE(is_hdr_color_info_text(pq.c_str(), metadata_group_element));
    EXPECT_FALSE(is_hdr_color_info_text(R"(<zav_color_info transfer="bt_709"/>)", metadata_group_element));
    EXPECT_FALSE(is_hdr_color_info_text(nullptr, nullptr));
}

TEST(ColorInfo, WritesAndRoundTrips) {
    color_info only_transfer;
    only_transfer.transfer = color_transfer::bt_709;
    EXPECT_EQ(R"(<zav_color_info transfer="bt_709"/>)", only_transfer.to_xml());
    // With nothing set, to_xml returns an empty string, not an empty element.
    EXPECT_EQ("", color_info{}.to_xml());

    // Reading back reports success exactly when something was set, and transfer values 4 and 5 are
    // the ones is_hdr_transfer accepts.
    for (int t = 0; t <= 5; ++t) {
        for (int m = 0; m <= 4; ++m) {
            for (int p = 0; p <= 4; ++p) {
                color_info out;
                out.transfer = static_cast<color_transfer>(t);
                out.matrix = static_cast<color_matrix>(m);
                out.primaries = static_cast<color_primaries>(p);
                const std::string xml = out.to_xml();
                color_info back;
                EXPECT_EQ(out.any_set(), back.assign_from_xml(xml.c_str(), nullptr)) << xml;
                EXPECT_EQ(out.transfer, back.transfer) << xml;
                EXPECT_EQ(out.matrix, back.matrix) << xml;
                EXPECT_EQ(out.primaries, back.primaries) << xml;
                EXPECT_EQ(t >= 4, back.is_hdr_transfer()) << xml;
            }
        }
    }
    color_info all;
    all.transfer = color_transfer::bt_2100_hlg;
    all.matrix = color_matrix::bt_2020;
    all.primaries = color_primaries::bt_709;
    // Attributes come out as primaries, transfer, matrix, whatever order they were assigned in.
    EXPECT_EQ(R"(<zav_color_info primaries="bt_709" transfer="bt_2100_hlg" matrix="bt_2020"/>)", all.to_xml());
}
