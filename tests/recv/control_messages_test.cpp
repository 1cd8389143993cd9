/*
 * Checks how control messages are packaged: build_control_message stores its signed number
 * little-endian in an 8-byte first part and the text with its terminating zero as the payload,
 * under the header version chosen by control_message_version. The texts of the version, tally and
 * identify messages are checked whole.
 */
#include "recv/control_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

TEST(ControlMessages, Packaging) {
    // control_message_version(3, true) gives 1, as the HeaderVersion cases confirm.
    packet_buffer* m = build_control_message(version_message_text, 0, control_message_version(3, true));
    ASSERT_NE(nullptr, m);
    const packet_header h = m->header();
    EXPECT_EQ(1, h.version);
    EXPECT_EQ(packet_kind_metadata, h.kind);
    EXPECT_EQ(8u, h.first_part_size);
    EXPECT_EQ(std::strlen(version_message_text) + 1, h.payload_size);
    EXPECT_EQ(0u, zav_le::load64(m->header_data()));
    EXPECT_EQ(std::string(version_message_text), reinterpret_cast<const char*>(m->part_data(0)));
    EXPECT_EQ(0, m->part_data(0)[h.payload_size - 1]);
    m->release();

    m = build_control_message("<a/>", -5, 3);
    ASSERT_NE(nullptr, m);
    // The first part holds the number's 64-bit two's complement, so -5 reads back as -5.
    EXPECT_EQ(-5, static_cast<int64_t>(zav_le::load64(m->header_data())));
    m->release();
    // An empty text or one with an embedded zero yields no message.
    EXPECT_EQ(nullptr, build_control_message("", 0, 1));
    EXPECT_EQ(nullptr, build_control_message(std::string_view("\0x", 2), 0, 1));
}

TEST(ControlMessages, HeaderVersion) {
    struct {
        int32_t sender;
        bool version_1;
        uint16_t expected;
    } const cases[] = {{1, false, 1},       {2, false, 2}, {3, false, 3},  {4, false, 3},
                       {1 << 30, false, 3}, {0, false, 1}, {-1, false, 1}, {3, true, 1}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, control_message_version(c.sender, c.version_1)) << c.sender;
}

TEST(ControlMessages, Texts) {
    EXPECT_EQ("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>",
              std::string(version_message_text));
    EXPECT_EQ("<zav_tally on_program=\"true\" on_preview=\"false\"/>", tally_text(true, false));
    // The name is escaped for XML: & " < > become entities.
    EXPECT_EQ("<zav_identify name=\"Cam &amp; 1\"/>", identify_text("Cam & 1"));
    EXPECT_EQ("<zav_identify name=\"say &quot;hi&quot; &lt;x&gt;\"/>", identify_text("say \"hi\" <x>"));
}

}  // namespace
}  // namespace zav::testing
