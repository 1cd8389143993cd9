/*
 * Tests the UDP datagram layer. cut splits a message into groups of 15 payload slots, each with a
 * parity packet. datagrams_of turns a cut message into datagrams with 7-byte headers and moves a
 * caller-held 16-bit sequence forward by 16 per group. udp_recover_packet rebuilds one missing
 * slot from the other 14 and the parity packet. The control, echo and check helpers classify
 * single datagrams. Expected bytes are written out by hand, so any change to the header layout
 * (little-endian sequence, type byte, little-endian id) or to the parity layout fails here.
 */
#include "transport/udp/udp_datagram.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/stream_scrambling.h"
#include "udp_test_support.h"

namespace udp_datagram_test {

using namespace ZAV_multicast;
using namespace zav::testing;

namespace {

// One row of the cutting table. The per-group vectors cover only the leading groups, so the large
// rows check two groups or none.
struct cutting_case {
    uint64_t length;
    uint64_t groups;
    std::vector<uint64_t> group_bytes;                // of the first groups
    std::vector<std::vector<uint32_t>> slot_lengths;  // of the first groups
};

}  // namespace

TEST(UdpDatagram, CuttingTable) {
    // Each slot takes p bytes, where p = ceil(group bytes / 15), and the slots are filled in
    // order. For 100 bytes p = 7, giving 14 slots of 7 and a last slot of 2. For 16 bytes p = 2,
    // filling 8 slots.
    const std::vector<uint32_t> one = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint32_t> sixteen = {2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint32_t> hundred = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 2};
    const std::vector<uint32_t> full(15, 1440);
    // 21601 bytes are more than one full group of 15 × 1440 = 21600, so they split into groups of
    // 10801 and 10800. ceil(10801/15) = 721, and 14 × 721 + 707 = 10801.
    std::vector<uint32_t> g721(14, 721);
    g721.push_back(707);
    const std::vector<uint32_t> g720(15, 720);
    // 43201 bytes split into 14401, 14401 and 14399. 14 × 961 + 947 = 14401 and 14 × 960 + 959 =
    // 14399.
    std::vector<uint32_t> g961(14, 961);
    g961.push_back(947);
    std::vector<uint32_t> g960(14, 960);
    g960.push_back(959);
    // 512 full groups of 21600 fit exactly. One byte more forces 513 groups of ceil(11059201 /
    // 513) = 21558 bytes.
    const std::vector<cutting_case> cases = {
        {1, 1, {1}, {one}},
        {16, 1, {16}, {sixteen}},
        {100, 1, {100}, {hundred}},
        {21600, 1, {21600}, {full}},
        {21601, 2, {10801, 10800}, {g721, g720}},
        {43201, 3, {14401, 14401, 14399}, {g961, g961, g960}},
        {512 * 21600, 512, {21600, 21600}, {full, full}},
        {512 * 21600 + 1, 513, {21558, 21558}, {}},
    };
    for (const cutting_case& c : cases) {
        SCOPED_TRACE(c.length);
        const bytes message = random_bytes(c.length, 5);
        const auto cut_message = cut(message);
        ASSERT_TRUE(cut_message);
        EXPECT_EQ(cut_message->length, c.length);
        EXPECT_EQ(cut_message->group_count, c.groups);
        uint64_t wire = c.length;
        uint64_t total = 0;
        uint64_t g = 0;
        uint32_t previous_packet = UINT32_MAX;
        // Groups form a linked list starting at first_group. g counts them so the count can be
        // checked against group_count.
        for (const auto* group = cut_message->first_group; group != nullptr; group = group->next, ++g) {
            if (g < c.group_bytes.size()) {
                EXPECT_EQ(group->group_bytes, c.group_bytes[g]);
            }
            for (uint32_t slot = 0; g < c.slot_lengths.size() && slot < 15; ++slot) {
                EXPECT_EQ(group->slots[slot].length, c.slot_lengths[g][slot]);
            }
            // A group's parity packet is as long as its slot size p. p must never grow from one
            // group to the next and must stay within the payload limit. Wire bytes are the message
            // length plus one p per group.
            const uint32_t p = udp_packet_size(group->group_bytes);
            EXPECT_LE(p, previous_packet);
            EXPECT_LE(p, udp_max_payload_bytes);
            EXPECT_EQ(group->parity.length, p);
            previous_packet = p;
            wire += p;
            total += group->group_bytes;
        }
        EXPECT_EQ(g, c.groups);
        EXPECT_EQ(total, c.length);
        EXPECT_EQ(cut_message->wire_bytes, wire);
    }
    // A cut message built from 0 holds no groups.
    EXPECT_EQ(udp_cut_message(0).group_count, 0u);
    // The same 21601-byte case with all-zero content gives the same wire bytes, so the sizes do
    // not depend on the content.
    EXPECT_EQ(cut(bytes(21601))->wire_bytes, 21601u + 721 + 720);
}

TEST(UdpDatagram, OneByteMessageAndHandCheckedParity) {
    const bytes message = {0xAB};
    uint16_t sequence = 0x0120;
    // A single group yields 15 slot datagrams and one parity datagram. The sequence, passed by
    // reference, moves from 0x0120 to 0x0130.
    const auto datagrams = datagrams_of(*cut(message), 0x11223344, sequence);
    ASSERT_EQ(datagrams.size(), 16u);
    EXPECT_EQ(sequence, 0x0130);
    // Header bytes are sequence 0x0120 little-endian, type 1 for the message's first packet, and
    // id 0x11223344 little-endian. The single payload byte follows.
    EXPECT_EQ(datagrams[0], (bytes{0x20, 0x01, 0x01, 0x44, 0x33, 0x22, 0x11, 0xAB}));
    for (int slot = 1; slot < 14; ++slot)
        EXPECT_EQ(datagrams[slot], (bytes{static_cast<uint8_t>(0x20 + slot), 0x01, 0x00, 0x44, 0x33, 0x22, 0x11}));
    // Slot 14 holds the message's last packet, so its type is 2. Empty slots carry only the
    // header.
    EXPECT_EQ(datagrams[14], (bytes{0x2E, 0x01, 0x02, 0x44, 0x33, 0x22, 0x11}));
    // Header parity: the 15 sequences 0x0120..0x012E XOR to 0x012F, types 1 ^ 2 = 3, the id XORed an
    // odd number of times is itself; then the payload byte and the group byte count 1.
    const bytes parity = {0x2F, 0x01, 0x03, 0x44, 0x33, 0x22, 0x11,  // header
                          0x2F, 0x01, 0x03, 0x44, 0x33, 0x22, 0x11,  // header parity
                          0xAB,                                      // payload parity
                          0x01, 0x00, 0x00, 0x00};                   // group byte count
    // The parity datagram is 19 bytes: a 7-byte header, 7 bytes of header parity, p = 1 byte of
    // payload parity and a 4-byte group count.
    EXPECT_EQ(datagrams[15], parity);
}

TEST(UdpDatagram, PacketTypesAndSequenceOverMessages) {
    // Three groups: first in slot 0 of group 0, last in slot 14 of group 2; parity types 1, 0, 2.
    uint16_t sequence = 0xFFE0;  // wraps inside the message
    // 43201 bytes give three groups of 16 datagrams. Starting at 0xFFE0, the counter passes 0xFFFF
    // and ends at 0xFFE0 + 48 = 0x0010.
    const auto datagrams = datagrams_of(*cut(bytes(43201, 7)), 9, sequence);
    ASSERT_EQ(datagrams.size(), 48u);
    EXPECT_EQ(sequence, 0x0010);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto header = udp_packet_header::read(datagrams[i].data());
        EXPECT_EQ(header.sequence, static_cast<uint16_t>(0xFFE0 + i));
        // Each group fills a 16-aligned block of sequence numbers, so masking off the low 4 bits
        // gives the group's base.
        EXPECT_EQ(header.sequence & 0xFFF0, static_cast<uint16_t>(0xFFE0 + (i / 16) * 16));
        // Datagrams 0 and 46 are the message's first and last data packets. Parity datagrams 15
        // and 47 carry the XOR of their group's slot types.
        const uint8_t expected = i == 0 ? 1 : i == 46 ? 2 : i == 15 ? 1 : i == 47 ? 2 : 0;
        EXPECT_EQ(header.type, expected) << i;
    }
    // Without parity slot 15 is never sent, but the counter still advances 16 per group.
    sequence = 0;
    // The false argument turns parity packets off.
    const auto no_parity = datagrams_of(*cut(bytes(43201, 7)), 9, sequence, false);
    EXPECT_EQ(no_parity.size(), 45u);
    EXPECT_EQ(sequence, 48);
    // A sequence whose low 4 bits are 15 would be a parity slot.
    for (const bytes& d : no_parity) EXPECT_NE(udp_packet_header::read(d.data()).sequence & 15, 15);
}

TEST(UdpDatagram, RecoverEverySlotOfAGroup) {
    const bytes message = random_bytes(21601, 3);
    uint16_t sequence = 0x4560;
    const auto datagrams = datagrams_of(*cut(message), 77, sequence);
    // Each of the 15 slots is dropped in turn. Each of the other 14 is passed with its payload
    // length, which is its size minus the 7-byte header.
    for (uint32_t missing = 0; missing < 15; ++missing) {
        SCOPED_TRACE(missing);
        std::vector<udp_present_packet> present;
        for (uint32_t slot = 0; slot < 15; ++slot)
            if (slot != missing) present.push_back({datagrams[slot].data(), uint32_t(datagrams[slot].size() - 7)});
        bytes parity = datagrams[15];
        // Recovery writes the rebuilt datagram into the parity buffer, so the buffer is grown to
        // the largest datagram size. The parity's true payload length is still passed separately.
        parity.resize(udp_max_datagram_bytes);
        const int32_t length = udp_recover_packet(parity.data(), uint32_t(datagrams[15].size() - 7), present.data(),
                                                  uint32_t(present.size()), 0x4560, missing);
        // The return value is the rebuilt payload length, and the parity buffer now starts with
        // the whole missing datagram.
        ASSERT_EQ(length, int32_t(datagrams[missing].size() - 7));
        EXPECT_TRUE(std::equal(datagrams[missing].begin(), datagrams[missing].end(), parity.begin()));
    }
    EXPECT_EQ(udp_packet_header::read(datagrams[0].data()).type, udp_type_first);
}

TEST(UdpDatagram, HeaderOnlySlotComesBackEmpty) {
    uint16_t sequence = 0x0100;
    const auto datagrams = datagrams_of(*cut(bytes{0x5A}), 1, sequence);
    for (uint32_t missing : {5u, 14u}) {
        std::vector<udp_present_packet> present;
        for (uint32_t slot = 0; slot < 15; ++slot)
            if (slot != missing) present.push_back({datagrams[slot].data(), uint32_t(datagrams[slot].size() - 7)});
        bytes parity = datagrams[15];
        // The parity payload is 12 = 19 − 7. Slots 5 and 14 carry no payload, so only a 7-byte
        // header is rebuilt and the result is 0. The 19-byte buffer is not grown here.
        EXPECT_EQ(udp_recover_packet(parity.data(), 12, present.data(), 14, 0x0100, missing), 0);
        EXPECT_TRUE(std::equal(datagrams[missing].begin(), datagrams[missing].end(), parity.begin()));
    }
}

TEST(UdpDatagram, RecoveryRejectsDamagedGroups) {
    const bytes message = random_bytes(100, 4);
    uint16_t sequence = 0;
    const auto datagrams = datagrams_of(*cut(message), 1, sequence);
    // Rebuilds slot missing from copies of the 15 data datagrams. A replacement packet, if given,
    // goes into slot 1 when slot 0 is missing and slot 0 otherwise, so it is never the slot being
    // rebuilt.
    auto attempt = [&](bytes parity, uint32_t missing, uint16_t base, bytes replaced = {}) {
        std::vector<bytes> held(datagrams.begin(), datagrams.begin() + 15);
        if (!replaced.empty()) held[missing == 0 ? 1 : 0] = replaced;
        std::vector<udp_present_packet> present;
        for (uint32_t slot = 0; slot < 15; ++slot)
            if (slot != missing) present.push_back({held[slot].data(), uint32_t(held[slot].size() - 7)});
        const uint32_t payload = uint32_t(parity.size() - 7);
        parity.resize(udp_max_datagram_bytes);
        return udp_recover_packet(parity.data(), payload, present.data(), uint32_t(present.size()), base, missing);
    };
    // 100 bytes give p = 7. Slot 3 holds 7 bytes and slot 14 holds the remaining 2.
    EXPECT_EQ(attempt(datagrams[15], 3, 0), 7);
    EXPECT_EQ(attempt(datagrams[15], 14, 0), 2);
    // Byte count beyond the present packets' sum by more than p (and by more than 1440).
    bytes bad_count = datagrams[15];
    // The group byte count sits in the last 4 bytes of the parity datagram.
    zav_le::store32(bad_count.data() + bad_count.size() - 4, 100 + 1441);
    EXPECT_EQ(attempt(bad_count, 3, 0), -1);
    zav_le::store32(bad_count.data() + bad_count.size() - 4, 100 + 8);  // 15 bytes: more than p = 7
    EXPECT_EQ(attempt(bad_count, 3, 0), -1);
    zav_le::store32(bad_count.data() + bad_count.size() - 4, 50);  // negative difference
    EXPECT_EQ(attempt(bad_count, 3, 0), -1);
    // A group base that is not the rebuilt packet's.
    EXPECT_EQ(attempt(datagrams[15], 3, 0x10), -1);
    // A present packet longer than the parity's payload area.
    bytes long_packet = datagrams[0];
    // This packet is one byte longer than p.
    long_packet.resize(long_packet.size() + 1);
    EXPECT_EQ(attempt(datagrams[15], 3, 0, long_packet), -1);
    // Parity packets too short to hold their fields.
    EXPECT_EQ(attempt(bytes(datagrams[15].begin(), datagrams[15].begin() + 17), 3, 0), -1);
}

TEST(UdpDatagram, ControlProbeAndEcho) {
    uint8_t probe[7];
    // A probe is a 7-byte header with sequence 0x8000, type 4 and the id in little-endian.
    udp_write_control(probe, 0xCAFEF00D);
    EXPECT_EQ(bytes(probe, probe + 7), (bytes{0x00, 0x80, 0x04, 0x0D, 0xF0, 0xFE, 0xCA}));

    uint8_t echo[7];
    udp_write_echo(echo, 0xCAFEF00D, 7960);
    bytes expected(probe, probe + 7);
    // An echo is the probe scrambled in udp mode with seed 7960. The inequality check shows that
    // scrambling did change the bytes.
    packet_scramble(expected.data(), 7, 7960, packet_scramble_mode::udp);
    EXPECT_EQ(bytes(echo, echo + 7), expected);
    EXPECT_NE(bytes(echo, echo + 7), bytes(probe, probe + 7));

    // Seven bytes hold no whole word: the two different seeds do not matter.
    EXPECT_TRUE(udp_is_echo(echo, 7, 0xCAFEF00D, 5000));
    EXPECT_TRUE(udp_is_echo(probe, 7, 0xCAFEF00D, 5000)) << "an unscrambled echo is accepted too";
    EXPECT_FALSE(udp_is_echo(echo, 7, 0xCAFEF00E, 5000));
    // Lengths 6 and 8 are rejected, so an echo must be exactly 7 bytes.
    EXPECT_FALSE(udp_is_echo(echo, 6, 0xCAFEF00D, 5000));
    uint8_t longer[8] = {};
    std::memcpy(longer, echo, 7);
    EXPECT_FALSE(udp_is_echo(longer, 8, 0xCAFEF00D, 5000));
    uint8_t wrong_type[7];
    // This header has the control sequence but type 0, so even when scrambled it is not an echo.
    udp_packet_header{0x8000, 0, 0xCAFEF00D}.write(wrong_type);
    packet_scramble(wrong_type, 7, 1, packet_scramble_mode::udp);
    EXPECT_FALSE(udp_is_echo(wrong_type, 7, 0xCAFEF00D, 5000));
}

TEST(UdpDatagram, CheckDatagram) {
    struct check_case {
        uint16_t sequence;
        uint8_t type;
        size_t length;
        udp_datagram_kind kind;
    };
    // Size limits: a 7-byte header minimum; data slots up to 7 + 1440 = 1447; parity slots
    // (sequence low bits 15) from 18 = 7 + 7 + 4 up to 1458; control packets (0x8000, type 4)
    // exactly 7. Types 5 and 255 are unknown. The row {15, 0, 1458} is sized as parity despite
    // type 0, because the slot comes from the sequence.
    const check_case cases[] = {
        {0, 0, 6, udp_datagram_kind::too_short},      {0, 0, 0, udp_datagram_kind::too_short},
        {0, 1, 7, udp_datagram_kind::data},           {3, 0, 1447, udp_datagram_kind::data},
        {3, 0, 1448, udp_datagram_kind::bad_size},    {15, 3, 18, udp_datagram_kind::data},
        {15, 3, 17, udp_datagram_kind::bad_size},     {15, 0, 1458, udp_datagram_kind::data},
        {15, 0, 1459, udp_datagram_kind::bad_size},   {0x8000, 4, 7, udp_datagram_kind::control},
        {0x8000, 4, 8, udp_datagram_kind::bad_size},  {0, 5, 100, udp_datagram_kind::unknown_type},
        {0, 255, 7, udp_datagram_kind::unknown_type},
    };
    for (const check_case& c : cases) {
        // The buffer always has room for the 7-byte header, but only c.length is passed, so short
        // lengths are still tested.
        bytes datagram(std::max<size_t>(c.length, 7));
        udp_packet_header{c.sequence, c.type, 1}.write(datagram.data());
        EXPECT_EQ(udp_check_datagram(datagram.data(), c.length), c.kind)
            << c.sequence << " " << int(c.type) << " " << c.length;
    }
}

}  // namespace udp_datagram_test
