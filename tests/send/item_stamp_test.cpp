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

// Each row stamps a fresh item at a declared version and checks the copies. Versions above the
// kind's current one are lowered to it (video 7 gives 6, audio 5 gives 4); some rows take no
// first-part copy at all (video at 1, audio and metadata at 0).
TEST(SendItemStamp, EveryVersionRow) {
    struct row {
        uint16_t kind;
        int version;
        uint16_t header_version;  // expected in the copy
        // 0 means stamping made no first-part copy, and prepare_item then returns false.
        uint32_t first_part;      // expected copy length and header first-part size
        // False where the copy is shorter than the message's first part, so the header's
        // first_part_size is rewritten to the copy's length: video at version 2 gives 48 rather
        // than the message's header size.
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
        // Stamping fills header_copy and first_part_copy, plus a payload copy for metadata only;
        // media payloads stay in the shared message.
        connection::stamp_item(*item, r.version);
        ASSERT_EQ(item->header_copy.size(), packet_header_size);
        const packet_header h = packet_header::read(item->header_copy.data());
        EXPECT_EQ(h.version, r.header_version);
        EXPECT_EQ(item->first_part_copy.size(), r.first_part);
        if (r.first_part > 0) {
            EXPECT_EQ(h.first_part_size, r.header_first_part_unchanged ? m->header_size() : r.first_part);
            // The copy is always a prefix of the message's own first part, so a shortened copy
            // just drops the tail.
            EXPECT_TRUE(std::equal(item->first_part_copy.begin(), item->first_part_copy.end(), m->header_data()));
        }
        EXPECT_EQ(item->payload_copy.size(), r.kind == packet_kind_metadata ? 100u : 0u);
        // Only complete copies are scrambled; the shared message never changes.
        const std::vector<uint8_t> before(m->header_data(), m->header_data() + m->header_size());
        // Scrambling acts on the item's copies alone; the snapshot taken just before lets the
        // check below prove it.
        const bool prepared = connection::prepare_item(*item);
        EXPECT_EQ(prepared, r.first_part > 0);
        if (prepared) {
            EXPECT_TRUE(packet_header_is_scrambled(packet_header::read(item->header_copy.data())));
        }
        EXPECT_EQ(before, std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()));
        // The message's own header keeps the kind's current version, whatever version the copy was
        // stamped at.
        EXPECT_EQ(packet_header_version(m->header()), current_packet_version(r.kind));
        // The item is finished before the message is released, since the item refers to it.
        buffer_item::finish(item);
        m->release();
    }
}

// The whole item on the wire, as its transport gathers it.
std::vector<uint8_t> wire_bytes(const buffer_item& item) {
    // Appends the parts in the order gather_parts yields them, which is the order a transport
    // writes them.
    std::vector<uint8_t> out;
    for (const packet_part& p : packet_buffer::gather_parts(item)) {
        const auto* data = static_cast<const uint8_t*>(p.data);
        out.insert(out.end(), data, data + p.size);
    }
    return out;
}

// A metadata message's shared form is, byte for byte, what an item's own copies stamped and scrambled
// put on the wire, for every version a receiver may declare, messages built at every version and
// payloads of every length around the scramblers' word and key-block sizes; the message is not
// changed, each form is made once for all versions that give the same header, and the forms go with
// the message once nothing else holds them.
TEST(SendItemStamp, SharedMetadataFormIsTheWireBytesOfOwnCopies) {
    const uint32_t sizes[] = {1, 7, 8, 9, 64, 127, 128, 129, 4095, 4096, 4097, 70001};
    const uint64_t alive_before = packet_buffer::shared_forms_alive();
    for (const uint16_t created : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
        for (const uint32_t size : sizes) {
            packet_buffer* m = packet_buffer::create(packet_kind_metadata, created, 0, size, 0);
            ASSERT_NE(m, nullptr);
            uint8_t* p = m->resize_payload(size);
            for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 131 + size + created);
            for (size_t i = 0; i < m->header_size(); ++i) m->header_data()[i] = static_cast<uint8_t>(0xA0 + i);
            m->flag0() = 0;
            m->rate_pair() = {3, 7};
            const std::vector<uint8_t> first_before(m->header_data(), m->header_data() + m->header_size());
            const std::vector<uint8_t> payload_before(p, p + size);
            // Versions 4 and 40 lie above every created version, so they only ever reuse a form.
            // With created 2, versions 1 and 2 each make a form; 3, 4 and 40 get the version-2
            // form back.
            for (const int version : {1, 2, 3, 4, 40}) {
                SCOPED_TRACE(::testing::Message()
                             << "created " << created << " size " << size << " version " << version);
                buffer_item* own = buffer_item::create(m);
                connection::stamp_item(*own, version);
                ASSERT_TRUE(connection::prepare_item(*own));
                bool made = false;
                // Each call returns a referenced form, so the repeated call below adds a second
                // reference and both are released.
                packet_buffer* form = connection::metadata_form(*m, version, &made);
                ASSERT_NE(form, nullptr);
                EXPECT_EQ(made, version <= created) << "one form for every version from the message's own up";
                EXPECT_EQ(form->flag0(), 0);
                EXPECT_EQ(form->rate_pair().first, 3u);
                EXPECT_EQ(form->rate_pair().second, 7u);
                buffer_item* shared = buffer_item::create(form);
                const std::vector<uint8_t> expected = wire_bytes(*own);
                // A metadata item always carries an 8-byte first part, as in the metadata rows of
                // the table above.
                EXPECT_EQ(expected.size(), packet_header_size + 8 + size);
                EXPECT_EQ(wire_bytes(*shared), expected);
                // The same pointer comes back with made false, so the form is cached on the
                // message.
                packet_buffer* again = connection::metadata_form(*m, version, &made);
                EXPECT_EQ(again, form);
                EXPECT_FALSE(made);
                again->release();
                form->release();
                buffer_item::finish(own);
                buffer_item::finish(shared);
            }
            EXPECT_EQ(first_before, std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()));
            EXPECT_EQ(payload_before, std::vector<uint8_t>(m->part_data(0), m->part_data(0) + m->part_size(0)));
            // The forms outlive the items and released references and stay with the message; its
            // release is what frees them.
            EXPECT_EQ(packet_buffer::shared_forms_alive(), alive_before + std::min<uint64_t>(created, 3));
            m->release();
            EXPECT_EQ(packet_buffer::shared_forms_alive(), alive_before);
        }
    }
}

// Text whose element name starts with zav_ is flagged 0 and other text 1; the 12-character text
// gives a 13-byte part.
TEST(SendItemStamp, ApplicationTextFlag) {
    packet_buffer* protocol = zav::reference::send::make_application_message("<zav_thing/>", 5);
    packet_buffer* application = zav::reference::send::make_application_message("<thing/>", 5);
    EXPECT_EQ(protocol->flag0(), 0);
    EXPECT_EQ(application->flag0(), 1);
    EXPECT_EQ(protocol->part_size(0), 13u);
    protocol->release();
    application->release();
    // Inserted text is not scanned again, so each match is replaced once; an empty pattern leaves
    // the input as it is.
    EXPECT_EQ(zav::reference::send::replace_all("a%X%b%X%", "%X%", "%X%%X%"), "a%X%%X%b%X%%X%");
    EXPECT_EQ(zav::reference::send::replace_all("abc", "", "z"), "abc");
}

}  // namespace
}  // namespace zav::testing
