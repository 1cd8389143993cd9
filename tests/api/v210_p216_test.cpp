// Pictures between V210 and P216: every written sample against an independent model of the V210 word
// layout, nothing else touched (top bits, unwritten fields, line padding, guard bytes), and the Advanced SIMD
// rows against their plain twins.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "api/v210_p216_rows.h"
#include "zav/zav.h"

namespace {

// Where each sample of a six-pixel group lives: word index and bit position of its ten bits.
struct field_position {
    // Index of the word within the group's four words (0 to 3), and the lowest bit of the 10-bit
    // field in it; no field starts above bit 20, so bits 30 and 31 of every word belong to no
    // sample.
    int word, shift;
};
// Four words hold six luma, three Cb and three Cr samples. Pixel x uses group x / 6 and entry x %
// 6 here, and chroma pair j uses group j / 3 and entry j % 3 below. For example, pixel 7 is group
// 1, entry 1: word 5 of the line, bits 0 to 9.
constexpr field_position luma_field[6] = {{0, 10}, {1, 0}, {1, 20}, {2, 10}, {3, 0}, {3, 20}};
constexpr field_position cb_field[3] = {{0, 0}, {1, 10}, {2, 20}};
constexpr field_position cr_field[3] = {{0, 20}, {2, 0}, {3, 10}};

// Reads word index of a line through memcpy, so lines at any byte offset are read without an
// aligned load; the value is in host byte order.
uint32_t word_at(const uint8_t* line, int64_t index) {
    uint32_t w;
    std::memcpy(&w, line + 4 * index, 4);
    return w;
}
// Group g starts at word 4 g, so the field sits in word 4 g + f.word, and the mask keeps its ten
// bits.
uint32_t get_field(const uint8_t* line, int64_t group, field_position f) {
    return (word_at(line, group * 4 + f.word) >> f.shift) & 0x3FF;
}
// Read, clear the ten field bits, insert the low ten bits of value, write back: every other bit of
// the word, the top two included, keeps what it held.
void set_field(uint8_t* line, int64_t group, field_position f, uint32_t value) {
    uint32_t w = word_at(line, group * 4 + f.word);
    w = (w & ~(0x3FFu << f.shift)) | ((value & 0x3FF) << f.shift);
    std::memcpy(line + 4 * (group * 4 + f.word), &w, 4);
}
// 16-bit P216 samples are also copied through memcpy, so rows at odd offsets work.
uint16_t get16(const uint8_t* p, int64_t index) {
    uint16_t v;
    std::memcpy(&v, p + 2 * index, 2);
    return v;
}
void set16(uint8_t* p, int64_t index, uint16_t v) { std::memcpy(p + 2 * index, &v, 2); }

// A picture buffer with random guard bytes on both sides; `data()` is `offset` bytes into the picture area.
struct guarded {
    // Fills the whole vector with random bytes, including the guards and the offset lead-in. A
    // byte that the converter should leave alone is then unlikely to match what it would write, so
    // comparing all catches stray writes on either side.
    guarded(size_t bytes, std::mt19937& rng, size_t offset = 0) : offset(offset), all(bytes + offset + 2 * guard) {
        for (auto& b : all) b = static_cast<uint8_t>(rng());
    }
    // Skips the leading guard and the offset; the picture area of bytes is followed by 64 trailing
    // guard bytes.
    uint8_t* data() { return all.data() + guard + offset; }
    static constexpr size_t guard = 64;
    size_t offset;
    std::vector<uint8_t> all;
};

// Line bytes rounded up to whole six-pixel groups of 16 bytes: width 7 gives 2 groups, 32 bytes;
// width 1281 gives 214 groups, 3424 bytes.
int32_t v210_tight_stride(int32_t width) { return (width + 5) / 6 * 16; }

void expect_same_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            // Reports only the first differing byte and stops, so a wrong stride yields one
            // message instead of thousands.
            ADD_FAILURE() << "first difference at byte " << i << " of " << got.size() << ": " << int{got[i]}
                          << " instead of " << int{want[i]};
            return;
        }
    }
}

TEST(V210P216, RoundTripWritesPairsAndKeepsEverythingElse) {
    std::mt19937 rng(210);
    const int32_t height = 3;
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 13; ++w) widths.push_back(w);
    widths.insert(widths.end(), {1280, 1281, 1920});
    for (const int32_t width : widths) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        // Width 1 gives 0 pairs, so that case checks that nothing at all is written.
        const int32_t pairs = width / 2;  // an odd last pixel is never converted
        // One spare group of padding after each V210 line, which the conversion must leave alone.
        const int32_t v210_stride = v210_tight_stride(width) + 16;
        // Six spare bytes after each line's 2 x width sample bytes, also left alone.
        const int32_t p216_stride = 2 * width + 6;

        guarded v210(static_cast<size_t>(v210_stride) * height, rng);
        // Luma lines first, then as many chroma lines with the same stride, hence twice the
        // height.
        guarded p216(static_cast<size_t>(p216_stride) * height * 2, rng);
        // The expected bytes start as the random buffer itself; only converted samples are
        // overwritten below, so everything else must come out unchanged.
        std::vector<uint8_t> want = p216.all;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* in = v210.data() + y * v210_stride;
            uint8_t* luma = want.data() + guarded::guard + y * p216_stride;
            uint8_t* chroma = want.data() + guarded::guard + (height + y) * p216_stride;
            // Each 10-bit value moves to the top of its 16-bit sample with the low six bits zero:
            // 0x200 becomes 0x8000.
            for (int32_t x = 0; x < 2 * pairs; ++x) set16(luma, x, get_field(in, x / 6, luma_field[x % 6]) << 6);
            for (int32_t j = 0; j < pairs; ++j) {
                // Chroma pairs interleave Cb then Cr, one pair for every two pixels and three
                // pairs per group.
                set16(chroma, 2 * j, get_field(in, j / 3, cb_field[j % 3]) << 6);
                set16(chroma, 2 * j + 1, get_field(in, j / 3, cr_field[j % 3]) << 6);
            }
        }
        // Header in field order: size, V210, rate 30/1, aspect 0, progressive, timecode 0, data,
        // stride, no metadata, timestamp 0.
        ZAVlib_video_frame_v2_t src{
            width, height,      ZAVlib_fourcc_V210, 30,      1, 0, ZAVlib_frame_format_type_progressive,
            0,     v210.data(), v210_stride,        nullptr, 0};
        // Only data and stride are set; the conversion fills in the rest of the header, and the
        // return trip later reads it from dst.
        ZAVlib_video_frame_v2_t dst{};
        dst.data = p216.data();
        dst.stride_bytes = p216_stride;
        ZAVlib_util_V210_to_P216(&src, &dst);
        expect_same_bytes(p216.all, want);

        // Back, with noise in the six low bits that P216 does not carry, into a V210 picture of random bits:
        // only the fields of converted pixels change.
        for (int32_t y = 0; y < 2 * height; ++y) {
            for (int32_t x = 0; x < 2 * pairs; ++x) {
                uint8_t* line = p216.data() + y * p216_stride;
                // Noise goes on every converted sample of both planes. want_out is built from the
                // unshifted source fields, so a match shows that the return trip keeps only the
                // top ten bits and does not round: 0x8000 | 0x3F must still give 0x200.
                set16(line, x, static_cast<uint16_t>(get16(line, x) | (rng() & 0x3F)));
            }
        }
        // A fresh random target: its top bits, the fields of an odd last pixel or an unfilled
        // group, and its line padding must keep their random values.
        guarded out(static_cast<size_t>(v210_stride) * height, rng);
        std::vector<uint8_t> want_out = out.all;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* in = v210.data() + y * v210_stride;
            uint8_t* line = want_out.data() + guarded::guard + y * v210_stride;
            for (int32_t x = 0; x < 2 * pairs; ++x) {
                set_field(line, x / 6, luma_field[x % 6], get_field(in, x / 6, luma_field[x % 6]));
            }
            for (int32_t j = 0; j < pairs; ++j) {
                set_field(line, j / 3, cb_field[j % 3], get_field(in, j / 3, cb_field[j % 3]));
                set_field(line, j / 3, cr_field[j % 3], get_field(in, j / 3, cr_field[j % 3]));
            }
        }
        ZAVlib_video_frame_v2_t back{};
        back.data = out.data();
        back.stride_bytes = v210_stride;
        // dst still holds the header from the first conversion, so its width, height, fourcc and
        // p216_stride describe this source.
        ZAVlib_util_P216_to_V210(&dst, &back);
        expect_same_bytes(out.all, want_out);
    }
}

TEST(V210P216, HeaderCopyDefaultsAndWorkedValues) {
    // One group: Cb0 = 0x3FF, Y0 = 0x200, Cr0 = 0x001, Y1 = 0x155.
    uint32_t v210[4] = {0x3FFu | (0x200u << 10) | (0x001u << 20) | 0xC0000000u, 0x155u, 0, 0};
    uint16_t p216[2][6] = {};
    const char* text = "<meta/>";
    ZAVlib_video_frame_v2_t src{2,
                                1,
                                ZAVlib_fourcc_V210,
                                60000,
                                1001,
                                1.25f,
                                ZAVlib_frame_format_type_field_0,
                                123,
                                reinterpret_cast<uint8_t*>(v210),
                                0,
                                text,
                                456};
    ZAVlib_video_frame_v2_t dst{};
    dst.data = reinterpret_cast<uint8_t*>(p216);
    dst.stride_bytes = 12;
    ZAVlib_util_V210_to_P216(&src, &dst);
    // The header comes across with the fourcc switched to P216, while data and stride stay those
    // of the destination.
    EXPECT_EQ(dst.fourcc_code, ZAVlib_fourcc_P216);
    EXPECT_EQ(dst.width, 2);
    EXPECT_EQ(dst.height, 1);
    EXPECT_EQ(dst.rate_num, 60000);
    EXPECT_EQ(dst.rate_den, 1001);
    EXPECT_EQ(dst.aspect, 1.25f);
    EXPECT_EQ(dst.field_mode, ZAVlib_frame_format_type_field_0);
    EXPECT_EQ(dst.timecode, 123);
    EXPECT_EQ(dst.metadata, text);
    EXPECT_EQ(dst.timestamp, 456);
    EXPECT_EQ(dst.data, reinterpret_cast<uint8_t*>(p216));
    EXPECT_EQ(dst.stride_bytes, 12);
    // Worked shifts: 0x200 << 6 = 0x8000, 0x155 << 6 = 0x5540, 0x3FF << 6 = 0xFFC0, 0x001 << 6 =
    // 0x0040; the set top bits of the first word leave no trace.
    EXPECT_EQ(p216[0][0], 0x8000);  // Y0
    EXPECT_EQ(p216[0][1], 0x5540);  // Y1
    EXPECT_EQ(p216[1][0], 0xFFC0);  // Cb0
    EXPECT_EQ(p216[1][1], 0x0040);  // Cr0

    // Back into a zero-filled V210 line with the default stride: the top bits stay 0.
    uint32_t out[4] = {};
    ZAVlib_video_frame_v2_t back{};
    back.data = reinterpret_cast<uint8_t*>(out);
    dst.stride_bytes = 0;  // default: 2 x width = 4 bytes, which does not match the 12 used above
    // Moves Cb0 and Cr0 from byte 12 to byte 4, where the default stride puts the chroma line.
    std::memcpy(reinterpret_cast<uint8_t*>(p216) + 4, &p216[1][0], 4);  // chroma line right after luma
    ZAVlib_util_P216_to_V210(&dst, &back);
    EXPECT_EQ(back.fourcc_code, ZAVlib_fourcc_V210);
    // The destination's own stride of 0 stays as it is; it is not replaced by the computed
    // default.
    EXPECT_EQ(back.stride_bytes, 0);
    // The expected word drops 0xC0000000 because out started at zero and only the three fields are
    // written.
    EXPECT_EQ(out[0], v210[0] & 0x3FFFFFFFu);
    EXPECT_EQ(out[1], 0x155u);
    // Word 2 holds Cr1, Y3 and Cb2, which belong to pixels past width 2, so it stays zero.
    EXPECT_EQ(out[2], 0u);

    // A destination without data gets only the header; null records do nothing.
    ZAVlib_video_frame_v2_t no_data{};
    no_data.stride_bytes = 77;
    ZAVlib_util_V210_to_P216(&src, &no_data);
    EXPECT_EQ(no_data.fourcc_code, ZAVlib_fourcc_P216);
    EXPECT_EQ(no_data.width, 2);
    EXPECT_EQ(no_data.data, nullptr);
    EXPECT_EQ(no_data.stride_bytes, 77);
    ZAVlib_util_V210_to_P216(nullptr, &dst);
    ZAVlib_util_P216_to_V210(&src, nullptr);

    // Negative sizes convert nothing.
    src.width = -6;
    // Zeroed samples make any write visible.
    uint16_t untouched[12] = {};
    dst.data = reinterpret_cast<uint8_t*>(untouched);
    ZAVlib_util_V210_to_P216(&src, &dst);
    for (uint16_t v : untouched) EXPECT_EQ(v, 0);
}

TEST(V210P216, SimdRowsMatchPlainRows) {
    std::mt19937 rng(216);
    std::vector<int32_t> widths;
    // Widths 1 to 64 reach every remainder of a six-pixel group; 1919, 1920 and 1925 add long rows
    // with whole and partial last groups.
    for (int32_t w = 1; w <= 64; ++w) widths.push_back(w);
    widths.insert(widths.end(), {1919, 1920, 1925});
    for (const int32_t width : widths) {
        // Offsets 0 to 3 shift every buffer off 4-byte alignment in each possible way.
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", offset " << offset);
            // Buffers are exactly as long as one row, so any write past the row lands in guard
            // bytes that are compared.
            const size_t v210_bytes = static_cast<size_t>(v210_tight_stride(width));
            const size_t plane_bytes = 2 * static_cast<size_t>(width);
            guarded v210(v210_bytes, rng, offset);
            guarded luma(plane_bytes, rng, offset), chroma(plane_bytes, rng, offset);
            // The copies give both forms identical starting bytes, guards included, so a byte that
            // one form writes and the other leaves alone shows up.
            guarded luma_c = luma, chroma_c = chroma;
            zav::api::v210_to_p216_row(v210.data(), luma.data(), chroma.data(), width);
            zav::api::v210_to_p216_row_c(v210.data(), luma_c.data(), chroma_c.data(), width);
            // Comparing all, not just the row, also checks the guards and the unconverted last
            // sample of an odd width.
            expect_same_bytes(luma.all, luma_c.all);
            expect_same_bytes(chroma.all, chroma_c.all);

            guarded out(v210_bytes, rng, offset);
            guarded out_c = out;
            // Both return conversions read the same planes, which the step above has filled.
            zav::api::p216_to_v210_row(luma.data(), chroma.data(), out.data(), width);
            zav::api::p216_to_v210_row_c(luma.data(), chroma.data(), out_c.data(), width);
            expect_same_bytes(out.all, out_c.all);
        }
    }
}

}  // namespace
