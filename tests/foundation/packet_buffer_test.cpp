/*
 * Exercises the stream message buffer and its helpers. The tests cover creation with per-kind
 * default versions and first-part sizes, reference counting, and payload growth in an own array, a
 * fixed pooled block or read-only external parts. They also cover size limits, gathering wire
 * pieces with per-receiver copies, release rules of a pack of messages, a byte array that switches
 * to mapped storage when large, and the video, audio and metadata first-part layouts with the
 * payload bound derived from them. Each create returns a message with reference count 1, and the
 * holder must call release; message_ref does that at scope end.
 */
#include "foundation/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/byte_array.h"
#include "foundation/stream_first_part.h"
#include "foundation/stream_scrambling.h"

namespace {

using zav::reference::buffer_item;
using zav::reference::buffer_pack;

// Releases a message at the end of a test.
struct message_ref {
    packet_buffer* m;
    explicit message_ref(packet_buffer* p) : m(p) {}
    // A null pointer is tolerated so a failed create does not crash at scope end, while the ASSERT
    // that follows still reports the failure.
    ~message_ref() {
        if (m != nullptr) m->release();
    }
    // Tests call message methods through m->, while m.m gives the raw pointer for null checks and
    // for functions that take the pointer.
    packet_buffer* operator->() const { return m; }
};

// Concatenates gathered pieces into one buffer, the byte sequence a receiver would see on the
// wire.
std::vector<uint8_t> flatten(const std::vector<packet_part>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        const auto* d = static_cast<const uint8_t*>(p.data);
        out.insert(out.end(), d, d + p.size);
    }
    return out;
}

TEST(PacketBuffer, CreationVersionsAndFirstPartSizes) {
    struct row {
        uint16_t kind, version;
        uint32_t first_part;
        uint16_t want_version;
        uint32_t want_first_part;
    };
    // Each row gives kind, requested version and requested first-part size, then the expected
    // values. A zero version or size takes the kind's default: kind 0 defaults to version 6 with
    // 57 bytes, kind 0 at version 2 shrinks to 48, and kind 1 at version 1 to 24. An explicit size
    // 70 overrides the default, and kind 9 works only with both given.
    const row table[] = {
        {0, 0, 0, 6, 57}, {0, 6, 0, 6, 57}, {0, 3, 0, 3, 57}, {0, 2, 0, 2, 48}, {0, 0, 70, 6, 70}, {1, 0, 0, 4, 33},
        {1, 2, 0, 2, 33}, {1, 1, 0, 1, 24}, {2, 0, 0, 3, 8},  {2, 1, 0, 1, 8},  {9, 5, 16, 5, 16},
    };
    for (const row& r : table) {
        message_ref m(packet_buffer::create(r.kind, r.version, r.first_part, 0, 0));
        ASSERT_NE(m.m, nullptr) << r.kind << "/" << r.version;
        const packet_header h = m->header();
        EXPECT_EQ(h.kind, r.kind);
        EXPECT_EQ(h.version, r.want_version) << r.kind << "/" << r.version;
        EXPECT_EQ(h.first_part_size, r.want_first_part);
        EXPECT_EQ(h.payload_size, 0u);
        // The first part is allocated at exactly the expected size and filled with zeros.
        ASSERT_EQ(m->header_size(), r.want_first_part);
        for (size_t i = 0; i < m->header_size(); ++i) ASSERT_EQ(m->header_data()[i], 0);
    }
    // A kind without defaults needs both version and first-part size.
    EXPECT_EQ(packet_buffer::create(9, 0, 16, 0, 0), nullptr);
    EXPECT_EQ(packet_buffer::create(9, 1, 0, 0, 0), nullptr);
}

TEST(PacketBuffer, NewMessageState) {
    message_ref m(packet_buffer::create(packet_kind_video, 0, 0, 100, 8));
    ASSERT_NE(m.m, nullptr);
    // A fresh message has flags 0 and 2 set and the rest clear, and its rate pair starts as 1 and
    // 0.
    EXPECT_EQ(m->flag0(), 1);
    EXPECT_EQ(m->flag1(), 0);
    EXPECT_EQ(m->flag2(), 1);
    EXPECT_EQ(m->flag3(), 0);
    EXPECT_EQ(m->flag4(), 0);
    EXPECT_EQ(m->flag5(), 0);
    EXPECT_EQ(m->rate_pair().first, 1u);
    EXPECT_EQ(m->rate_pair().second, 0u);
    EXPECT_EQ(m->reference_count(), 1);
    // The wire header is 12 bytes whatever the first-part size, the same length the tests use for
    // written packet headers.
    EXPECT_EQ(m->wire_header_size(), 12u);
    EXPECT_FALSE(m->is_empty());
    // retain and release each move the count by one; the last release is left to message_ref.
    m->retain();
    EXPECT_EQ(m->reference_count(), 2);
    m->release();
    EXPECT_EQ(m->reference_count(), 1);
}

TEST(PacketBuffer, OwnAndPooledPayloadOperations) {
    buffer_pool pool;
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "own array");
        // The same 20-byte request is made once as a pooled block and once as an own array, so the
        // loop compares how each payload form grows.
        packet_buffer* raw = pooled ? packet_buffer::create_pooled(packet_kind_audio, 0, 0, 20, &pool)
                                    : packet_buffer::create(packet_kind_audio, 0, 0, 20, 0);
        message_ref m(raw);
        ASSERT_NE(m.m, nullptr);
        // append_payload returns a writable pointer to the new bytes at the end of the payload,
        // here 10 bytes filled with 1.
        uint8_t* a = m->append_payload(10);
        ASSERT_NE(a, nullptr);
        std::memset(a, 1, 10);
        ASSERT_TRUE(m->append_payload_copy("\2\2\2\2\2", 5));
        EXPECT_EQ(m->header().payload_size, 15u);
        // Two appends still read back as one contiguous 15-byte part. Indices past the last part
        // give null and size 0.
        EXPECT_EQ(m->part_count(), 1u);
        EXPECT_EQ(m->part_size(0), 15u);
        EXPECT_EQ(m->part_data(0)[9], 1);
        EXPECT_EQ(m->part_data(0)[10], 2);
        EXPECT_EQ(m->part_data(1), nullptr);
        EXPECT_EQ(m->part_size(1), 0u);
        // Resizing to 0 is refused and leaves the size at 15, while shrinking to 12 succeeds.
        EXPECT_EQ(m->resize_payload(0), nullptr);
        EXPECT_EQ(m->header().payload_size, 15u);
        ASSERT_NE(m->resize_payload(12), nullptr);
        EXPECT_EQ(m->header().payload_size, 12u);
        if (pooled) {
            // The pooled block holds what was asked at creation; nothing writes past it.
            EXPECT_EQ(m->append_payload(9), nullptr);
            EXPECT_EQ(m->resize_payload(21), nullptr);
            EXPECT_EQ(m->header().payload_size, 12u);
            EXPECT_NE(m->append_payload(8), nullptr);
        } else {
            EXPECT_NE(m->append_payload(100), nullptr);  // an own array grows
            // The 12 bytes left after the shrink plus the 100 appended give 112.
            EXPECT_EQ(m->header().payload_size, 112u);
        }
    }
    EXPECT_EQ(pool.cached_blocks(), 1u);  // the payload block went back to its pool
}

// Storage by payload form: a pool given without a block counts as none, whatever else the message holds.
TEST(PacketBuffer, IsEmptyFollowsThePayloadForm) {
    buffer_pool pool;
    auto owner = std::make_shared<int>(0);
    const uint8_t bytes[5] = {};
    const packet_part part[] = {{bytes, 5}};
    struct row {
        const char* form;
        packet_buffer* message;
        bool empty;
    };
    // An own array is empty only when created with zero capacity; 20 bytes makes it non-empty
    // before anything is written.
    const row rows[] = {
        {"pooled block", packet_buffer::create_pooled(packet_kind_audio, 0, 0, 20, &pool), false},
        {"pool without a block", packet_buffer::create_pooled(packet_kind_audio, 0, 0, 0, &pool), true},
        {"external parts", packet_buffer::create_with_parts(packet_kind_audio, 0, 0, part, owner), false},
        {"pool and external parts", packet_buffer::init(packet_kind_audio, 0, 0, 0, 0, &pool, part, owner), true},
        {"own array with capacity", packet_buffer::create(packet_kind_audio, 0, 0, 20, 0), false},
        {"own array without capacity", packet_buffer::create(packet_kind_audio, 0, 0, 0, 0), true},
    };
    for (const row& r : rows) {
        message_ref m(r.message);
        ASSERT_NE(m.m, nullptr) << r.form;
        EXPECT_EQ(r.empty, m->is_empty()) << r.form;
    }
}

TEST(PacketBuffer, ExternalPartsAreReferencedAndKeptAlive) {
    auto owner = std::make_shared<std::vector<uint8_t>>(30, 7);
    std::weak_ptr<std::vector<uint8_t>> watch = owner;
    const uint8_t* base = owner->data();
    // Four parts over one 30-byte vector, one of them zero length. Offsets 0, 10, 10 and 25 cover
    // all 30 bytes.
    const packet_part parts[] = {{base, 10}, {base + 10, 0}, {base + 10, 15}, {base + 25, 5}};
    packet_buffer* m = packet_buffer::create_with_parts(packet_kind_video, 0, 0, parts, owner);
    ASSERT_NE(m, nullptr);
    // After the test drops its pointer the message holds the only reference to the vector, which
    // the weak pointer watches.
    owner.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(m->part_count(), 3u);  // the empty part carries nothing
    EXPECT_EQ(m->header().payload_size, 30u);
    EXPECT_EQ(m->part_data(0), base);
    // With the empty part dropped, index 1 is the 15-byte part.
    EXPECT_EQ(m->part_size(1), 15u);
    EXPECT_EQ(m->part_data(3), nullptr);
    // External parts are read-only: no append and no writable view.
    EXPECT_EQ(m->append_payload(1), nullptr);
    EXPECT_EQ(m->writable_payload(), nullptr);
    m->release();
    // Releasing the message's last reference also drops the owner, which frees the vector.
    EXPECT_TRUE(watch.expired());

    const packet_part bad[] = {{nullptr, 4}};
    // A part with a null pointer and a nonzero size makes creation fail.
    EXPECT_EQ(packet_buffer::create_with_parts(packet_kind_video, 0, 0, bad, nullptr), nullptr);
}

TEST(PacketBuffer, SizeLimits) {
    struct row {
        uint32_t first_part, payload;
        bool accepted;
    };
    const uint32_t max = static_cast<uint32_t>(max_stream_message_bytes);
    // Header (12), first part and payload together must not exceed max_stream_message_bytes. With
    // a 57-byte first part the largest payload is max - 69, and one more byte is refused. A first
    // part above max_first_part_bytes is refused on its own, and a 0xFFFFFFFF payload is refused
    // rather than wrapped.
    const row table[] = {
        {57, 1000, true},          {max_first_part_bytes, 1000, true}, {max_first_part_bytes + 1, 0, false},
        {57, max - 12 - 57, true}, {57, max - 12 - 57 + 1, false},     {0, 0xFFFFFFFFu, false},
    };
    for (const row& r : table) {
        const packet_header h{0x8006, packet_kind_video, r.first_part, r.payload};
        // create_from_header takes the first-part size from the header but starts the payload
        // empty, so the declared payload is only checked against the limit.
        packet_buffer* m = packet_buffer::create_from_header(h, 16);
        EXPECT_EQ(m != nullptr, r.accepted) << r.first_part << " + " << r.payload;
        if (m != nullptr) {
            EXPECT_EQ(m->header().version, 0x8006);  // as received, scrambled bit included
            EXPECT_EQ(m->header_size(), r.first_part);
            EXPECT_EQ(m->header().payload_size, 0u);
            m->release();
        }
    }
    EXPECT_EQ(packet_buffer::create(packet_kind_video, 0, max_first_part_bytes + 1, 0, 0), nullptr);
    // A capacity of max alone exceeds the limit once the 12 header bytes and the default 57-byte
    // first part are added.
    EXPECT_EQ(packet_buffer::create(packet_kind_video, 0, 0, max, 0), nullptr);

    // Appending cannot carry a message past the limit either.
    message_ref m(packet_buffer::create(packet_kind_video, 0, 0, 0, 0));
    EXPECT_EQ(m->append_payload(max - 12 - 57 + 1), nullptr);
}

TEST(PacketBuffer, FromHeaderIsFilledAndReportsEmptyFirstPart) {
    uint8_t wire[12];
    // Writes version 4, audio kind, a 33-byte first part and a 5-byte payload in the 12-byte wire
    // form.
    packet_header{4, packet_kind_audio, 33, 5}.write(wire);
    message_ref m(packet_buffer::create_from_header(wire, 8));
    ASSERT_NE(m.m, nullptr);
    EXPECT_FALSE(m->is_empty());
    ASSERT_TRUE(m->append_payload_copy("abcde", 5));
    // After the 5 declared bytes are appended, the message's wire header equals the bytes it was
    // built from.
    EXPECT_EQ(std::memcmp(m->wire_header(), wire, 12), 0);

    message_ref none(packet_buffer::create_from_header(packet_header{3, packet_kind_metadata, 0, 10}, 0));
    ASSERT_NE(none.m, nullptr);
    // With a zero first-part size and a last argument of 0, the message reports empty although the
    // header declares 10 payload bytes.
    EXPECT_TRUE(none->is_empty());
}

TEST(PacketBuffer, TervikFormFlags) {
    struct row {
        std::vector<uint8_t> picture;
        uint8_t skip, short_dc;
    };
    // Each row is the start of a picture, then the expected flag4 and flag5. flag4 is set when the
    // first byte is above 100. flag5 also needs the full 8 bytes and a low-bit value of 1 or 2 in
    // byte 6, while 0 (from 4) leaves it clear.
    const row table[] = {
        {{100, 0, 0, 0, 0, 0, 3, 0}, 0, 0},  // 100 is not above 100
        {{101, 0, 0, 0, 0, 0, 0, 0}, 1, 0}, {{101, 0, 0, 0, 0, 0, 1, 0}, 1, 1},
        {{255, 0, 0, 0, 0, 0, 2, 0}, 1, 1}, {{255, 0, 0, 0, 0, 0, 4, 0}, 1, 0},  // only the two low bits count
        {{101, 0, 0, 0, 0, 0, 3}, 1, 0},    // shorter than the 8-byte skip-block header
        {{50, 0, 0, 0, 0, 0, 3, 0}, 0, 0},  // short DC needs the skip-block form
    };
    for (const row& r : table) {
        message_ref m(packet_buffer::create(packet_kind_video, 0, 0, 16, 0));
        ASSERT_TRUE(m->append_payload_copy(r.picture.data(), static_cast<uint32_t>(r.picture.size())));
        m->mark_tvk_form();
        EXPECT_EQ(m->flag4(), r.skip) << int(r.picture[0]);
        EXPECT_EQ(m->flag5(), r.short_dc) << int(r.picture[0]);
    }
}

TEST(PacketBuffer, RatePairs) {
    // The pair puts the denominator first: 30000/1001 progressive gives (1001, 30000). Either
    // single field doubles the numerator to 60000, an interleaved frame keeps it, and audio gives
    // samples then rate.
    EXPECT_EQ(video_rate_pair(30000, 1001, frame_progressive).first, 1001u);
    EXPECT_EQ(video_rate_pair(30000, 1001, frame_progressive).second, 30000u);
    EXPECT_EQ(video_rate_pair(30000, 1001, frame_field_0).second, 60000u);
    EXPECT_EQ(video_rate_pair(30000, 1001, frame_field_1).second, 60000u);
    EXPECT_EQ(video_rate_pair(25, 1, frame_interleaved).second, 25u);
    EXPECT_EQ(audio_rate_pair(1024, 48000).first, 1024u);
    EXPECT_EQ(audio_rate_pair(1024, 48000).second, 48000u);
}

TEST(PacketBuffer, GatherWithoutAndWithItemCopies) {
    auto owner = std::make_shared<std::string>("0123456789abcdefghij");
    const packet_part parts[] = {{owner->data(), 10}, {owner->data() + 10, 10}};
    packet_buffer* m = packet_buffer::create_with_parts(packet_kind_video, 0, 0, parts, owner);
    ASSERT_NE(m, nullptr);
    m->header_data()[0] = 'T';
    // The item takes its own reference, raising the count to 2, so the test's reference can be
    // released while the item keeps the message and its pointers alive.
    buffer_item* item = buffer_item::create(m);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(m->reference_count(), 2);
    m->release();

    // Without copies the pieces are the wire header, the 57-byte first part and the two 10-byte
    // external parts, in that order.
    std::vector<packet_part> g = packet_buffer::gather_parts(*item);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].data, m->wire_header());
    EXPECT_EQ(g[0].size, 12u);
    EXPECT_EQ(g[1].data, m->header_data());
    EXPECT_EQ(g[1].size, 57u);
    EXPECT_EQ(g[2].data, owner->data());
    EXPECT_EQ(g[3].size, 10u);

    // A version-2 receiver: own header saying 48, own first part still 57 bytes long.
    ASSERT_TRUE(item->copy_message_parts());
    EXPECT_TRUE(item->payload_copy.empty());  // video payloads are never copied
    packet_header h = packet_header::read(item->header_copy.data());
    h.version = 2;
    h.first_part_size = 48;
    h.write(item->header_copy.data());
    item->first_part_copy[0] = 'X';
    g = packet_buffer::gather_parts(*item);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].data, item->header_copy.data());
    EXPECT_EQ(g[1].data, item->first_part_copy.data());
    // gather_parts takes the first-part length from the header copy, so only 48 of the 57 copied
    // bytes go out.
    EXPECT_EQ(g[1].size, 48u);
    const std::vector<uint8_t> wire = flatten(g);
    // 12 + 48 + 20 = 80 bytes, and the payload starts at offset 60 as the owner's 20 characters
    // unchanged.
    ASSERT_EQ(wire.size(), 12u + 48 + 20);
    EXPECT_EQ(wire[12], 'X');
    EXPECT_EQ(std::string(wire.begin() + 60, wire.end()), *owner);

    // A header copy that claims more than the pieces hold is not sent at all.
    h.first_part_size = 58;
    h.write(item->header_copy.data());
    // 58 exceeds the 57 bytes held in the first-part copy, so nothing is gathered.
    EXPECT_TRUE(packet_buffer::gather_parts(*item).empty());
    h.first_part_size = 48;
    h.payload_size = 21;
    h.write(item->header_copy.data());
    // 21 exceeds the 20 payload bytes in the external parts, so again nothing is gathered.
    EXPECT_TRUE(packet_buffer::gather_parts(*item).empty());

    // An own payload copy replaces the parts.
    h.payload_size = 3;
    h.write(item->header_copy.data());
    item->payload_copy = {'p', 'q', 'r', 's'};
    // The payload copy takes the place of both external parts, and only the 3 declared of its 4
    // bytes are sent, giving 3 pieces.
    g = packet_buffer::gather_parts(*item);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[2].data, item->payload_copy.data());
    EXPECT_EQ(g[2].size, 3u);

    // finish disposes of the item along with the message reference it held, the one left after the
    // test's release.
    buffer_item::finish(item);
}

TEST(PacketBuffer, MetadataItemCopiesItsText) {
    const char text[] = "<zav_tally on_program=\"true\"/>";
    // sizeof text includes the terminating NUL, so the copied payload can be compared as a C
    // string.
    message_ref m(packet_buffer::create(packet_kind_metadata, 0, 0, sizeof text, 0));
    ASSERT_TRUE(m->append_payload_copy(text, sizeof text));
    buffer_item* item = buffer_item::create(m.m);
    ASSERT_TRUE(item->copy_message_parts());
    // Unlike video, metadata gets its payload copied along with the 12-byte header and the 8-byte
    // first part.
    EXPECT_EQ(item->header_copy.size(), 12u);
    EXPECT_EQ(item->first_part_copy.size(), 8u);
    ASSERT_EQ(item->payload_copy.size(), sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char*>(item->payload_copy.data()), text);
    buffer_item::finish(item);
    // finish gave back the item's reference, leaving only message_ref's.
    EXPECT_EQ(m->reference_count(), 1);
}

TEST(BufferPack, ReleaseFollowsOwnershipAndKind) {
    packet_buffer* a = packet_buffer::create(packet_kind_video, 0, 0, 0, 0);
    packet_buffer* b = packet_buffer::create(packet_kind_video, 0, 0, 0, 0);
    // An extra reference per message lets the test see a pack release lower a count without
    // freeing the message.
    for (packet_buffer* m : {a, b}) m->retain();  // the test's own references

    {
        buffer_pack pack;
        pack.init(packet_kind_video, 0);
        EXPECT_FALSE(pack.has_content());
        // Only the proxy_delta slot is filled, and has_content still reports content.
        pack.slots[buffer_pack::proxy_delta] = a;
        EXPECT_TRUE(pack.has_content());
        pack.release();  // not owning: counts unchanged
        EXPECT_EQ(a->reference_count(), 2);
    }
    {
        buffer_pack pack;  // owning video pack
        pack.slots[buffer_pack::full_key] = a;
        pack.slots[buffer_pack::proxy_key] = b;
        // release drops one reference from each filled slot and empties the slots, so has_content
        // turns false.
        pack.release();
        EXPECT_EQ(a->reference_count(), 1);
        EXPECT_EQ(b->reference_count(), 1);
        EXPECT_FALSE(pack.has_content());
    }
    {
        a->retain();
        b->retain();
        buffer_pack pack;
        pack.init(packet_kind_audio, 1);
        pack.slots[0] = a;
        EXPECT_TRUE(pack.has_content());
        pack.slots[0] = nullptr;
        pack.slots[1] = b;  // audio uses the first slot only
        EXPECT_FALSE(pack.has_content());
        pack.slots[0] = a;
        // Only slot 0 is released, so b in slot 1 keeps its extra reference and is released by
        // hand.
        pack.release();
        EXPECT_EQ(a->reference_count(), 1);
        EXPECT_EQ(b->reference_count(), 2);
        b->release();
    }
    {
        a->retain();
        buffer_pack pack;
        // This metadata pack releases its slot when it goes out of scope, without an explicit
        // release.
        pack.init(packet_kind_metadata, 1);
        pack.slots[0] = a;
    }  // released with the pack
    EXPECT_EQ(a->reference_count(), 1);
    // The test's original references are the last ones, so these releases free both messages.
    a->release();
    b->release();
}

// Large storage is mapped from the system and handed back whole when freed, so a large received message
// leaves nothing behind in a heap; growing across the threshold, and within a mapping, keeps the bytes.
TEST(ByteArray, LargeStorageIsMappedAndKeepsItsBytes) {
    byte_array a;
    ASSERT_TRUE(a.resize(1000));
    for (size_t i = 0; i < 1000; ++i) a.data()[i] = static_cast<uint8_t>(i * 7);
    EXPECT_FALSE(a.mapped());
    // One byte below mapped_bytes stays on the heap, and exactly mapped_bytes switches to a
    // mapping, so the threshold is inclusive.
    ASSERT_TRUE(a.reserve(byte_array::mapped_bytes - 1));
    EXPECT_FALSE(a.mapped());
    ASSERT_TRUE(a.reserve(byte_array::mapped_bytes));
    EXPECT_TRUE(a.mapped());
    // Growth inside mapped storage stays mapped, and the byte written at the last index must
    // survive a further reserve to 40 times the threshold.
    ASSERT_TRUE(a.resize(3 * byte_array::mapped_bytes + 5));
    EXPECT_TRUE(a.mapped());
    a.data()[3 * byte_array::mapped_bytes + 4] = 0x5a;
    ASSERT_TRUE(a.reserve(40 * byte_array::mapped_bytes));
    // The 1000 bytes written before the switch survive the move into mapped storage and the later
    // growth.
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<uint8_t>(i * 7), a.data()[i]) << i;
    EXPECT_EQ(0x5a, a.data()[3 * byte_array::mapped_bytes + 4]);
    // The move takes the mapping and leaves the source unmapped with a null data pointer.
    byte_array moved = std::move(a);
    EXPECT_TRUE(moved.mapped());
    EXPECT_FALSE(a.mapped());
    EXPECT_EQ(nullptr, a.data());
    // clear gives the storage back, leaving capacity 0 and no mapping.
    moved.clear();
    EXPECT_FALSE(moved.mapped());
    EXPECT_EQ(0u, moved.capacity());
    // Far beyond any message: refused, nothing left.
    ASSERT_TRUE(moved.resize(10));
    // The failed reserve also drops the 10 bytes from the resize before it.
    EXPECT_FALSE(moved.reserve(UINT64_MAX));
    EXPECT_EQ(nullptr, moved.data());
}

TEST(StreamFirstPart, VideoFieldsAndVersion2Truncation) {
    video_first_part v;
    v.fourcc = 0x304B5654;  // "TVK0"
    v.width = 1920;
    v.height = 1080;
    v.rate_numerator = 60000;
    v.rate_denominator = 1001;
    v.aspect = 16.0f / 9.0f;
    v.frame_format = frame_field_1;
    v.quality = 0;
    v.quality_timestamp = 0x0102030405060708;
    v.timecode = -5;
    v.timestamp = 1234567890123;
    v.metadata = "<a/>";
    // The version-6 size of 57 already counts the terminating NUL, so 4 characters make 61 with
    // the NUL at index 60. Version 2 is a fixed 48 whatever the metadata length.
    const uint32_t size = video_first_part_size(6, v.metadata.size());
    ASSERT_EQ(size, 61u);
    ASSERT_EQ(video_first_part_size(6, 0), 57u);
    ASSERT_EQ(video_first_part_size(2, 100), 48u);
    std::vector<uint8_t> part(size);
    // One byte short of the needed size is refused.
    EXPECT_FALSE(write_video_first_part(part.data(), size - 1, 6, v));
    ASSERT_TRUE(write_video_first_part(part.data(), size, 6, v));
    EXPECT_EQ(part[24], 2);  // frame format at offset 24
    EXPECT_EQ(part[60], 0);

    video_first_part r;
    ASSERT_TRUE(read_video_first_part(part.data(), size, 6, r));
    EXPECT_EQ(r.width, 1920);
    // aspect comes back bit-exact, so plain equality holds for the float.
    EXPECT_EQ(r.aspect, v.aspect);
    EXPECT_EQ(r.timestamp, v.timestamp);
    EXPECT_EQ(r.metadata, "<a/>");

    // Truncated for a version-2 receiver every field up to the timecode stays where it was.
    video_first_part old;
    ASSERT_TRUE(read_video_first_part(part.data(), 48, 2, old));
    EXPECT_EQ(old.fourcc, v.fourcc);
    EXPECT_EQ(old.height, 1080);
    EXPECT_EQ(old.rate_numerator, 60000);
    EXPECT_EQ(old.rate_denominator, 1001);
    EXPECT_EQ(old.aspect, v.aspect);
    EXPECT_EQ(old.frame_format, frame_field_1);
    EXPECT_EQ(old.quality, 0);
    EXPECT_EQ(old.quality_timestamp, v.quality_timestamp);
    EXPECT_EQ(old.timecode, -5);
    // Fields beyond the version-2 layout come back as 0 and empty text.
    EXPECT_EQ(old.timestamp, 0);
    EXPECT_TRUE(old.metadata.empty());

    // 55 is below the version-6 minimum of 57, and 47 below the version-2 minimum of 48, so both
    // reads fail.
    EXPECT_FALSE(read_video_first_part(part.data(), 55, 6, r));
    EXPECT_FALSE(read_video_first_part(part.data(), 47, 2, r));
    // No NUL inside the part: the text stops at its end.
    part.back() = 'x';
    ASSERT_TRUE(read_video_first_part(part.data(), size, 6, r));
    EXPECT_EQ(r.metadata, "<a/>x");
}

TEST(StreamFirstPart, AudioAndMetadataFields) {
    audio_first_part a;
    a.fourcc = 0x7466776f;
    a.samples = 1602;
    a.channels = 2;
    a.sample_rate = 48000;
    a.timecode = 77;
    a.timestamp = 88;
    // Version 4 audio with no metadata takes 33 bytes.
    std::vector<uint8_t> part(audio_first_part_size(4, 0));
    ASSERT_EQ(part.size(), 33u);
    ASSERT_TRUE(write_audio_first_part(part.data(), part.size(), 4, a));
    audio_first_part r;
    ASSERT_TRUE(read_audio_first_part(part.data(), part.size(), 4, r));
    EXPECT_EQ(r.samples, 1602);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.sample_rate, 48000);
    EXPECT_EQ(r.timecode, 77);
    EXPECT_EQ(r.timestamp, 88);
    EXPECT_TRUE(r.metadata.empty());
    // Read as version 1 from 24 bytes, the timecode is still found, and the timestamp, which that
    // version lacks, reads 0.
    ASSERT_TRUE(read_audio_first_part(part.data(), 24, 1, r));
    EXPECT_EQ(r.timecode, 77);
    EXPECT_EQ(r.timestamp, 0);
    EXPECT_FALSE(read_audio_first_part(part.data(), 31, 2, r));

    uint8_t meta[8];
    // The metadata first part is an 8-byte signed timecode, and 7 bytes are refused.
    ASSERT_TRUE(write_metadata_first_part(meta, 8, -123456789));
    int64_t tc = 0;
    ASSERT_TRUE(read_metadata_first_part(meta, 8, tc));
    EXPECT_EQ(tc, -123456789);
    EXPECT_FALSE(read_metadata_first_part(meta, 7, tc));
}

// A received message's payload may be as large as its picture or samples can need, with slack, and no
// larger: each row is a frame description and a payload size just inside or just past that bound.
TEST(StreamFirstPart, PayloadLimitByFrameDescription) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    constexpr uint32_t TVK2 = 0x324B5654, H264 = 0x34363248, HEVC = 0x43564548, A264 = 0x34363241;
    constexpr uint32_t fowt = 0x74776f66, Opus = 0x7375704f, AAC = 255;
    // The video bound is width times height times 9 plus a 1 MiB slack: 1920 x 1080 gives 18662400
    // + 1048576 = 19710976 bytes.
    const uint64_t hd = 1920ull * 1080 * 9 + MiB;  // 1080p: 9 bytes a pixel and 1 MiB
    const uint64_t uhd = 3840ull * 2160 * 9 + MiB;
    // Audio bounds are samples times channels times 4 plus 256 KiB for each codec listed, and a
    // negative width counts as no size. The result is capped at max_stream_message_bytes: the 8K
    // bound lies beyond it, so a payload of exactly that size passes, and INT32_MAX counts still
    // stop there.
    struct row {
        const char* what;
        uint16_t kind, version;
        uint32_t fourcc;
        int32_t a, b;  // width and height, or samples and channels
        uint64_t payload;
        bool kept;
    } const rows[] = {
        {"TVK2 1080p, a large picture", packet_kind_video, 6, TVK2, 1920, 1080, 8 * MiB, true},
        {"TVK2 1080p, at the bound", packet_kind_video, 6, TVK2, 1920, 1080, hd, true},
        {"TVK2 1080p, past the bound", packet_kind_video, 6, TVK2, 1920, 1080, hd + 1, false},
        {"TVK2 1080p, the stream limit", packet_kind_video, 6, TVK2, 1920, 1080, max_stream_message_bytes - 69, false},
        {"TVK2 1080p proxy, past the bound", packet_kind_video, 6, TVK2, 640, 360, 640ull * 360 * 9 + MiB + 1, false},
        {"H264 2160p, at the bound", packet_kind_video, 6, H264, 3840, 2160, uhd, true},
        {"H264 2160p, past the bound", packet_kind_video, 6, H264, 3840, 2160, uhd + 1, false},
        {"HEVC at version 2, at the bound", packet_kind_video, 2, HEVC, 1920, 1080, hd, true},
        {"HEVC at version 2, past the bound", packet_kind_video, 2, HEVC, 1920, 1080, hd + 1, false},
        {"A264 16 x 16, slack only", packet_kind_video, 6, A264, 16, 16, 16 * 16 * 9 + MiB, true},
        {"no size: slack only", packet_kind_video, 6, TVK2, 0, 0, MiB, true},
        {"no size, past the slack", packet_kind_video, 6, TVK2, 0, 0, MiB + 1, false},
        {"negative size, past the slack", packet_kind_video, 6, TVK2, -1920, 1080, MiB + 1, false},
        {"8K: past the stream limit only", packet_kind_video, 6, TVK2, 7680, 4320, max_stream_message_bytes, true},
        {"largest counts: the stream limit", packet_kind_video, 6, TVK2, INT32_MAX, INT32_MAX,
         max_stream_message_bytes + 1, false},
        {"fowt 1920 x 2, at the bound", packet_kind_audio, 4, fowt, 1920, 2, 1920 * 2 * 4 + 256 * 1024, true},
        {"fowt 1920 x 2, past the bound", packet_kind_audio, 4, fowt, 1920, 2, 1920 * 2 * 4 + 256 * 1024 + 1, false},
        {"fowt 1920 x 2, 256 MiB", packet_kind_audio, 4, fowt, 1920, 2, max_stream_message_bytes - 45, false},
        {"fowt 48000 x 64 at version 1, at the bound", packet_kind_audio, 1, fowt, 48000, 64,
         48000ull * 64 * 4 + 256 * 1024, true},
        {"Opus 120 x 255, at the bound", packet_kind_audio, 4, Opus, 120, 255, 120 * 255 * 4 + 256 * 1024, true},
        {"Opus 960 x 2, past the bound", packet_kind_audio, 3, Opus, 960, 2, 960 * 2 * 4 + 256 * 1024 + 1, false},
        {"AAC 1024 x 6, at the bound", packet_kind_audio, 2, AAC, 1024, 6, 1024 * 6 * 4 + 256 * 1024, true},
        {"AAC 1024 x 6, past the bound", packet_kind_audio, 2, AAC, 1024, 6, 1024 * 6 * 4 + 256 * 1024 + 1, false},
        {"no samples: slack only", packet_kind_audio, 4, fowt, 0, 2, 256 * 1024 + 1, false},
        {"metadata of 16 MiB", packet_kind_metadata, 3, 0, 0, 0, max_metadata_payload_bytes, true},
        {"metadata past 16 MiB", packet_kind_metadata, 3, 0, 0, 0, max_metadata_payload_bytes + 1, false},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> first;
        if (r.kind == packet_kind_video) {
            video_first_part v;
            v.fourcc = r.fourcc;
            v.width = r.a;
            v.height = r.b;
            // Only the fourcc and the two counts are set, so the limit is judged from those fields
            // at the row's version.
            first.resize(video_first_part_size(r.version, 0));
            ASSERT_TRUE(write_video_first_part(first.data(), first.size(), r.version, v)) << r.what;
        } else if (r.kind == packet_kind_audio) {
            audio_first_part a;
            a.fourcc = r.fourcc;
            a.samples = r.a;
            a.channels = r.b;
            first.resize(audio_first_part_size(r.version, 0));
            ASSERT_TRUE(write_audio_first_part(first.data(), first.size(), r.version, a)) << r.what;
        } else {
            // The metadata first part is 8 zero bytes; its bound uses none of them.
            first.resize(8);
        }
        const packet_header plain{r.version, r.kind, static_cast<uint32_t>(first.size()),
                                  static_cast<uint32_t>(r.payload)};
        // The header holds a 32-bit payload size, but the comparison uses the row's 64-bit value.
        EXPECT_EQ(r.kept, r.payload <= received_payload_limit(plain, first.data(), first.size())) << r.what;
        if (r.kind == packet_kind_metadata) continue;
        // As it arrives: scrambled under the header's sizes (the payload plays no part for these kinds).
        uint8_t header[packet_header_size];
        plain.write(header);
        message_ref m(packet_buffer::create(r.kind, r.version, static_cast<uint32_t>(first.size()), 0, 0));
        // The header is prepared for a message of the same kind, version and first-part size, and
        // must then carry the scrambled mark.
        ASSERT_TRUE(packet_header_prepare(*m.m, header, first, {})) << r.what;
        const packet_header scrambled = packet_header::read(header);
        ASSERT_TRUE(packet_header_is_scrambled(scrambled));
        // The limit must come out the same for the scrambled header as for the plain one.
        EXPECT_EQ(r.kept, r.payload <= received_payload_limit(scrambled, first.data(), first.size()))
            << r.what << " (scrambled)";
        EXPECT_EQ(r.kept, r.payload <= received_payload_limit(scrambled, first.data(), first_part_limit_bytes))
            << r.what << " (scrambled, judged from the first bytes)";
    }
}

TEST(StreamFirstPart, PayloadLimitWithoutADescription) {
    const std::vector<uint8_t> first(64, 0x11);
    // Nothing of these is used: no payload is worth keeping.
    EXPECT_EQ(0u, received_payload_limit(packet_header{6, packet_kind_video, 56, 10}, first.data(), 56));
    EXPECT_EQ(0u, received_payload_limit(packet_header{1, packet_kind_audio, 23, 10}, first.data(), 23));
    EXPECT_EQ(0u, received_payload_limit(packet_header{3, packet_kind_metadata, 7, 10}, first.data(), 7));
    EXPECT_EQ(0u, received_payload_limit(packet_header{1, 3, 8, 10}, first.data(), 8));
    // Too little of the first part to judge by: nothing decided yet.
    EXPECT_EQ(max_stream_message_bytes,
              received_payload_limit(packet_header{6, packet_kind_video, 57, 10}, first.data(), 15));
    EXPECT_EQ(max_stream_message_bytes,
              received_payload_limit(packet_header{6, packet_kind_video, 57, 10}, nullptr, 0));
    // Metadata needs no first part to be judged.
    EXPECT_EQ(max_metadata_payload_bytes,
              received_payload_limit(packet_header{3, packet_kind_metadata, 8, 10}, nullptr, 0));
}

}  // namespace
