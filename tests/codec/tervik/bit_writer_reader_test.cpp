/*
 * Checks the tervik bit writer, bit reader and bit cache against fixed byte values and against
 * each other. The writer packs each field least significant bit first from bit 0 of byte 0,
 * replaces the bytes it writes, pads with zeros, and holds bytes back when answering has_room. The
 * reader and the cache must return, in order, random fields of 1 to 24 bits that the writer
 * stored. They must end at the writer's bit count and read zeros past the end while reporting
 * overrun.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/tervik/tvk_bit_cache.h"
#include "codec/tervik/tvk_bit_reader.h"
#include "codec/tervik/tvk_bit_writer.h"

namespace {

TEST(TvkBitWriter, FieldsGoLeastSignificantBitFirst) {
    uint8_t buf[16] = {};
    tvk_bit_writer w;
    w.init(buf, sizeof(buf));
    // 101 fills bits 0 to 2 and the single 1 fills bit 3, so byte 0 is 0b1101 = 0x0D; the partly
    // filled byte already counts in byte_count.
    w.put_bits(5, 3);
    w.put_bits(1, 1);
    EXPECT_EQ(0x0D, buf[0]);
    EXPECT_EQ(1u, w.byte_count());
    EXPECT_EQ(4u, w.get_bit_count());
}

TEST(TvkBitWriter, TwentyFourBitsAtOffsetSeven) {
    uint8_t buf[16];
    // Stale 0xEE bytes show that the writer replaces the bytes it writes instead of adding bits to
    // them.
    std::memset(buf, 0xEE, sizeof(buf));
    tvk_bit_writer w;
    w.init(buf, sizeof(buf));
    w.put_bits(0x7F, 7);
    // This field starts at bit 7 and ends at bit 30, so it spans all four bytes.
    w.put_bits(0xABCDEF, 24);
    w.put_bits(1, 1);
    // 7 ones, then 0xABCDEF LSB-first, then a one: bits 0..31 = 0x7F | 0xABCDEF << 7 | 1 << 31.
    const uint32_t expected = 0x7Fu | 0xABCDEFu << 7 | 1u << 31;
    uint32_t got;
    std::memcpy(&got, buf, 4);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(32u, w.get_bit_count());
}

TEST(TvkBitWriter, AlignPadsWithZerosAndContinuesOnNextByte) {
    uint8_t buf[16];
    std::memset(buf, 0xFF, sizeof(buf));
    tvk_bit_writer w;
    w.init(buf, sizeof(buf));
    w.put_bits(0b101, 3);
    w.align();
    EXPECT_EQ(8u, w.get_bit_count());
    EXPECT_EQ(0x05, buf[0]);  // bits 3..7 are zero
    w.put_bits(0b11, 2);
    // The rest of byte 1 was 0xFF and is now clear as well.
    EXPECT_EQ(0x03, buf[1]);
    EXPECT_EQ(2u, w.byte_count());
    // Rewinding to bit 0 lets the next 8-bit field overwrite byte 0 completely.
    w.set_bit_count(0);
    w.put_bits(0xA5, 8);
    EXPECT_EQ(0xA5, buf[0]);
}

TEST(TvkBitWriter, RoomAccountsForTheStoreScratch) {
    uint8_t buf[8] = {};
    tvk_bit_writer w;
    w.init(buf, sizeof(buf));
    // Of 8 bytes, 5 are on offer before anything is written, so 3 are held back; after one bit the
    // partly used byte counts as taken, which leaves 4.
    EXPECT_TRUE(w.has_room(5));
    EXPECT_FALSE(w.has_room(6));
    w.put_bits(1, 1);
    EXPECT_TRUE(w.has_room(4));
    EXPECT_FALSE(w.has_room(5));
}

TEST(TvkBitReader, ReadsWhatTheWriterWrote) {
    std::mt19937 rng(3);
    std::vector<std::pair<uint32_t, int>> fields;
    std::vector<uint8_t> buf(4096);
    tvk_bit_writer w;
    w.init(buf.data(), buf.size());
    while (w.byte_count() < 3000) {
        const int n = 1 + static_cast<int>(rng() % 24);
        const uint32_t v = rng() & ((1u << n) - 1);
        fields.emplace_back(v, n);
        w.put_bits(v, n);
    }
    tvk_bit_reader r;
    r.init(buf.data(), w.byte_count());
    for (const auto& [v, n] : fields) ASSERT_EQ(v, r.read(n));
    EXPECT_FALSE(r.overrun());
    // Equal positions show that no field took more or fewer bits on either side.
    EXPECT_EQ(w.get_bit_count(), r.get_bit_position());
}

TEST(TvkBitReader, PeekReadAlignVectors) {
    const uint8_t bytes[] = {0x03, 0x00, 0x00};
    tvk_bit_reader r;
    r.init(bytes, sizeof(bytes));
    // 0x03 sits in bits 0 and 1, so a 24-bit peek gives 3 and leaves the position at 0.
    EXPECT_EQ(3u, r.peek(24));
    EXPECT_EQ(0u, r.get_bit_position());
    EXPECT_EQ(3u, r.read(24));
    EXPECT_EQ(24u, r.get_bit_position());
    EXPECT_EQ(24u, r.align_to_byte());  // already aligned: unchanged
    r.set_bit_position(1);
    // Bit 1 of 0x03 is 1; the position is then 2 and aligns up to 8, which is byte 1.
    EXPECT_EQ(1u, r.read(1));
    EXPECT_EQ(8u, r.align_to_byte());
    EXPECT_EQ(1u, r.byte_position());
}

TEST(TvkBitReader, BitsPastTheEndReadAsZeroAndAreReported) {
    const uint8_t bytes[] = {0xFF, 0x81};
    tvk_bit_reader r;
    r.init(bytes, sizeof(bytes));
    EXPECT_EQ(0x81FFu, r.peek(24));  // the missing third byte reads as zero
    r.skip(12);
    // After 12 bits, bits 12 to 15 are the high nibble of 0x81, which is 0x8; this ends exactly at
    // the last byte without overrun.
    EXPECT_EQ(0x8u, r.read(4));
    EXPECT_FALSE(r.overrun());
    EXPECT_EQ(0u, r.bits_left());
    // The first bits past the end read as 0, and only this read sets overrun.
    EXPECT_EQ(0u, r.read(8));
    EXPECT_TRUE(r.overrun());
}

// The decoder's bit cache reads what the writer wrote from any start bit, in fields of 1 to 24 bits
// across its refills, and knows its position after each; past the limit it reports and yields zeros.
TEST(TvkBitCache, ReadsWhatTheWriterWroteFromAnyStart) {
    std::mt19937 rng(3);
    for (uint32_t start = 0; start < 80; ++start) {
        // Eight zero bytes beyond the 256 given to the writer leave memory the cache can load past
        // its limit.
        std::vector<uint8_t> buf(256 + 8, 0);
        tvk_bit_writer w;
        w.init(buf.data(), 256);
        // Start bits 0 to 79 put the first field at every bit of a byte and also beyond the first
        // eight bytes.
        for (uint32_t i = 0; i < start; ++i) w.put_bits(1, 1);
        std::vector<std::pair<uint32_t, int>> fields;
        while (w.get_bit_count() < 1800) {
            const int n = 1 + static_cast<int>(rng() % 24);
            const uint32_t v = static_cast<uint32_t>(rng()) & ((1u << n) - 1);
            w.put_bits(v, n);
            fields.emplace_back(v, n);
        }
        const uint32_t limit = static_cast<uint32_t>(w.byte_count());
        tvk_bit_cache cache;
        cache.start(buf.data(), limit, start);
        uint64_t position = start;
        for (const auto& [v, n] : fields) {
            ASSERT_EQ(position, cache.position()) << start;
            // ensure comes before every read here, so the cache can refill before a field of up to
            // 24 bits.
            cache.ensure();
            ASSERT_EQ(v, cache.read(n)) << start << " at " << position;
            position += static_cast<uint64_t>(n);
        }
        EXPECT_FALSE(cache.overrun()) << start;
        // On past the end: the cache stops loading (damaged) and then yields only zeros.
        while (cache.position() <= uint64_t{limit} * 8 + 64) {
            cache.ensure();
            cache.consume(24);
        }
        // damaged is then exactly 1, and later reads give zeros with overrun set.
        EXPECT_EQ(1u, cache.damaged) << start;
        cache.ensure();
        EXPECT_EQ(0u, cache.read(24)) << start;
        EXPECT_TRUE(cache.overrun()) << start;
    }
}

}  // namespace
