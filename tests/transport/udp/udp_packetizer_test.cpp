#include "transport/udp/udp_packetizer.h"

#include <gtest/gtest.h>

#include <random>

#include "udp_test_support.h"

namespace udp_packetizer_test {

using namespace ZAV_multicast;
using namespace ZAV_multicast::details;
using namespace zav::testing;

namespace {

bytes gather(const packet_slice& slice) {
    bytes out;
    for (uint32_t i = 0; i < slice.piece_count; ++i)
        out.insert(out.end(), slice.pieces[i].data, slice.pieces[i].data + slice.pieces[i].length);
    EXPECT_EQ(out.size(), slice.length);
    return out;
}

// The message's bytes back from its data slices, and every parity payload checked against the XOR of
// the slots it covers.
bytes verify_message(const send_message_t& message) {
    bytes out;
    for (const packet_group* group = message.first_group; group != nullptr; group = group->next) {
        const uint32_t p = udp_packet_size(group->group_bytes);
        bytes parity(p, 0);
        for (const packet_slice& slot : group->slots) {
            const bytes data = gather(slot);
            for (size_t k = 0; k < data.size(); ++k) parity[k] ^= data[k];
            out.insert(out.end(), data.begin(), data.end());
        }
        EXPECT_EQ(gather(group->parity), parity);
    }
    EXPECT_EQ(out.size(), message.length);
    return out;
}

// Variants given as lists of pieces.
packetize::piece_function pieces_of(const std::vector<std::vector<packet_piece>>& variants) {
    return [&variants](size_t i, size_t j) -> std::pair<const void*, uint64_t> {
        if (i >= variants.size() || j >= variants[i].size()) return {nullptr, 0};
        return {variants[i][j].data, variants[i][j].length};
    };
}

}  // namespace

TEST(UdpPacketizer, EmptyFirstVariantGivesNoResults) {
    packetize packetizer;
    std::vector<std::vector<packet_piece>> variants = {{}};
    EXPECT_TRUE(packetizer(pieces_of(variants)).empty());
    const bytes data(10, 1);
    variants = {{{data.data(), 10}}, {}, {{data.data(), 10}}};
    EXPECT_EQ(packetizer(pieces_of(variants)).size(), 1u);
}

TEST(UdpPacketizer, ParityReuseForADifferingPrefix) {
    // A stream message prepared for two connections: own 12-byte header copies, shared rest.
    const bytes shared = random_bytes(88, 1);
    const bytes header_a = random_bytes(12, 2);
    const bytes header_b = random_bytes(12, 3);
    const bytes three_a = random_bytes(3, 4);
    const bytes three_b = random_bytes(3, 5);
    packetize packetizer;

    std::vector<std::vector<packet_piece>> variants = {
        {{header_a.data(), 12}, {shared.data(), 88}},
        {{header_b.data(), 12}, {shared.data(), 88}},
    };
    const auto results = packetizer(pieces_of(variants));
    ASSERT_EQ(results.size(), 2u);
    const packet_group& second = *results[1]->first_group;
    EXPECT_EQ(results[1]->parity_reference, results[0].get());
    ASSERT_EQ(second.parity.piece_count, 1u);  // c = min(p, D) = 7 = p
    EXPECT_EQ(second.parity.pieces[0].data, second.parity_buffer);
    for (const auto& message : results) verify_message(*message);

    // Differing in their first 3 bytes only: 3 own parity bytes, 4 taken from the first message.
    const bytes rest = random_bytes(97, 6);
    variants = {
        {{three_a.data(), 3}, {rest.data(), 97}},
        {{three_b.data(), 3}, {rest.data(), 97}},
    };
    const auto again = packetizer(pieces_of(variants));
    ASSERT_EQ(again.size(), 2u);
    const packet_slice& parity = again[1]->first_group->parity;
    ASSERT_EQ(parity.piece_count, 2u);
    EXPECT_EQ(parity.pieces[0].data, again[1]->first_group->parity_buffer);
    EXPECT_EQ(parity.pieces[0].length, 3u);
    EXPECT_EQ(parity.pieces[1].data, again[0]->first_group->parity_buffer + 3);
    EXPECT_EQ(parity.pieces[1].length, 4u);
    for (const auto& message : again) verify_message(*message);
}

TEST(UdpPacketizer, ReusePatternOverVariantLengths) {
    const bytes a = random_bytes(120, 7);
    const bytes b = random_bytes(120, 8);
    std::vector<std::vector<packet_piece>> variants = {
        {{a.data(), 100}}, {{b.data(), 100}}, {{a.data(), 120}}, {{a.data(), 120}}, {{b.data(), 100}},
    };
    packetize packetizer;
    const auto results = packetizer(pieces_of(variants));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0]->parity_reference, nullptr);
    EXPECT_EQ(results[1]->parity_reference, results[0].get());
    EXPECT_EQ(results[2]->parity_reference, nullptr);
    EXPECT_EQ(results[3]->parity_reference, results[2].get());
    EXPECT_EQ(results[4]->parity_reference, nullptr);
    // Entirely different memory of the same length: a full parity of its own, still holding the reference.
    EXPECT_EQ(results[1]->first_group->parity.pieces[0].data, results[1]->first_group->parity_buffer);
    EXPECT_EQ(results[1]->first_group->parity.piece_count, 1u);
    // Identical pointers: no parity byte computed, the reference's piece taken whole.
    EXPECT_EQ(results[3]->first_group->parity.pieces[0].data, results[2]->first_group->parity_buffer);
    for (const auto& message : results) verify_message(*message);
    // The reference stays alive as long as a message that reuses it, also when the message is kept
    // type-erased in a queued item.
    std::shared_ptr<void> stored = results[3];
    const auto held = std::static_pointer_cast<send_message_t>(stored);
    stored.reset();
    packetizer(pieces_of({}));
    EXPECT_EQ(verify_message(*held), bytes(a.begin(), a.end()));
}

TEST(UdpPacketizer, ReusedParityMatchesFullComputation) {
    // Random differing prefixes over multi-group messages with many pieces: every parity byte must be
    // the XOR of the variant's own bytes, whether computed or reused.
    std::mt19937 random(11);
    for (int round = 0; round < 12; ++round) {
        const size_t length = 1 + random() % 70000;
        const bytes base = random_bytes(length, round);
        const size_t prefix = random() % (length + 1);
        const bytes own = random_bytes(prefix, 100 + round);
        const size_t split = length / 3;
        std::vector<std::vector<packet_piece>> variants;
        variants.push_back({{base.data(), split}, {base.data() + split, length - split}});
        std::vector<packet_piece> second;
        if (prefix != 0) second.push_back({own.data(), prefix});
        if (prefix != length) second.push_back({base.data() + prefix, length - prefix});
        variants.push_back(second);
        packetize packetizer;
        const auto results = packetizer(pieces_of(variants));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(verify_message(*results[0]), base);
        bytes expected = own;
        expected.insert(expected.end(), base.begin() + prefix, base.end());
        EXPECT_EQ(verify_message(*results[1]), expected) << length << " " << prefix;
    }
}

TEST(UdpPacketizer, SlotsSpreadOverManyPiecesKeepEveryByte) {
    // One-byte pieces: a slot of 7 or 1440 bytes cannot list them all, the tail is copied.
    for (size_t length : {size_t{100}, size_t{21601}}) {
        const bytes message = random_bytes(length, 9);
        std::vector<std::vector<packet_piece>> variants(1);
        for (size_t i = 0; i < length; ++i) variants[0].push_back({message.data() + i, 1});
        packetize packetizer;
        const auto results = packetizer(pieces_of(variants));
        ASSERT_EQ(results.size(), 1u);
        for (const packet_group* g = results[0]->first_group; g != nullptr; g = g->next)
            for (const packet_slice& slot : g->slots) EXPECT_LE(slot.piece_count, slice_piece_capacity);
        EXPECT_EQ(verify_message(*results[0]), message);
    }
}

TEST(UdpPacketizer, DifferingPrefixComparesPointers) {
    const bytes a(50, 1);
    const bytes b(50, 1);  // same content, other memory
    EXPECT_EQ(differing_prefix({{a.data(), 50}}, {{a.data(), 20}, {a.data() + 20, 30}}), 0u);
    EXPECT_EQ(differing_prefix({{b.data(), 10}, {a.data() + 10, 40}}, {{a.data(), 50}}), 10u);
    EXPECT_EQ(differing_prefix({{a.data(), 10}, {b.data() + 10, 5}, {a.data() + 15, 35}}, {{a.data(), 50}}), 15u);
    EXPECT_EQ(differing_prefix({{b.data(), 50}}, {{a.data(), 50}}), 50u);
}

}  // namespace udp_packetizer_test
