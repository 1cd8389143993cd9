// A connection's copies of a message at the version its receiver declared, and their scrambling.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "tests/send/send_fakes.h"

namespace zav::testing {
namespace {

using zav::reference::buffer_item;
using zav::reference::send::connection;

TEST(SendItemStamp, EveryVersionRow) {
    struct row {
        uint16_t kind;
        int version;
        uint16_t header_version;  // expected in the copy
        uint32_t first_part;      // expected copy length and header first-part size
        bool header_first_part_unchanged;
    };
    const row rows[] = {
        {packet_kind_video, 7, 6, 57, true},   {packet_kind_video, 6, 6, 57, true},
        {packet_kind_video, 3, 3, 57, true},   {packet_kind_video, 2, 2, 48, false},
        {packet_kind_video, 1, 6, 0, true},    {packet_kind_audio, 5, 4, 33, true},
        {packet_kind_audio, 2, 2, 33, true},   {packet_kind_audio, 1, 1, 24, false},
        {packet_kind_audio, 0, 4, 0, true},    {packet_kind_metadata, 3, 3, 8, true},
        {packet_kind_metadata, 1, 1, 8, true}, {packet_kind_metadata, 0, 3, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "kind " << r.kind << " version " << r.version);
        packet_buffer* m = make_media_message(r.kind, 100);
        buffer_item* item = buffer_item::create(m);
        connection::stamp_item(*item, r.version);
        ASSERT_EQ(item->header_copy.size(), packet_header_size);
        const packet_header h = packet_header::read(item->header_copy.data());
        EXPECT_EQ(h.version, r.header_version);
        EXPECT_EQ(item->first_part_copy.size(), r.first_part);
        if (r.first_part > 0) {
            EXPECT_EQ(h.first_part_size, r.header_first_part_unchanged ? m->header_size() : r.first_part);
            EXPECT_TRUE(std::equal(item->first_part_copy.begin(), item->first_part_copy.end(), m->header_data()));
        }
        EXPECT_EQ(item->payload_copy.size(), r.kind == packet_kind_metadata ? 100u : 0u);
        // Only complete copies are scrambled; the shared message never changes.
        const std::vector<uint8_t> before(m->header_data(), m->header_data() + m->header_size());
        const bool prepared = connection::prepare_item(*item);
        EXPECT_EQ(prepared, r.first_part > 0);
        if (prepared) {
            EXPECT_TRUE(packet_header_is_scrambled(packet_header::read(item->header_copy.data())));
        }
        EXPECT_EQ(before, std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()));
        EXPECT_EQ(packet_header_version(m->header()), current_packet_version(r.kind));
        buffer_item::finish(item);
        m->release();
    }
}

TEST(SendItemStamp, ApplicationTextFlag) {
    packet_buffer* protocol = zav::reference::send::make_application_message("<zav_thing/>", 5);
    packet_buffer* application = zav::reference::send::make_application_message("<thing/>", 5);
    EXPECT_EQ(protocol->flag0(), 0);
    EXPECT_EQ(application->flag0(), 1);
    EXPECT_EQ(protocol->part_size(0), 13u);
    protocol->release();
    application->release();
    EXPECT_EQ(zav::reference::send::replace_all("a%X%b%X%", "%X%", "%X%%X%"), "a%X%%X%b%X%%X%");
    EXPECT_EQ(zav::reference::send::replace_all("abc", "", "z"), "abc");
}

}  // namespace
}  // namespace zav::testing
