#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_context.h"
#include "codec/tervik/tvk_picture.h"
#include "tests/codec/tervik/tvk_test_decoder.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_pictures.h"

namespace {

using bytes = std::vector<uint8_t>;
using tvk_test::owned_encoder;

tvk_test::source_picture uyvy_filled(int width, int height, uint8_t value) {
    auto s = tvk_test::make_picture(tvk_source_uyvy, width, height, false, 0);
    std::memset(s.planes[0].data(), value, s.planes[0].size());
    return s;
}

// Codes with every combination of SIMD/plain and threads/serial; all must give the same bytes.
bytes encode_all_ways(const tvk_test::source_picture& src, int quality, int skip_block, int short_dc, uint32_t cls,
                      uint32_t type, int field = 0) {
    bytes first;
    for (int threads : {0, 4}) {
        for (uint32_t flags : {0u, tvk_flag_simd}) {
            owned_encoder e(threads);
            EXPECT_TRUE(e.init(src.picture.width, src.picture.height, quality, skip_block, short_dc, cls, type, flags));
            bytes out(1 << 20);
            const size_t n = skip_block || field == 1
                                 ? tvk_encoder_encode_field(e.get(), &src.picture, out.data(), out.size(), field)
                                 : tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size());
            out.resize(n);
            if (first.empty()) {
                first = out;
            } else {
                EXPECT_EQ(first, out) << "threads " << threads << " flags " << flags;
            }
        }
    }
    return first;
}

// Mid-grey: every block is flat at 1024, so every DC difference is 0 and no block has AC coefficients.
// Plain form, quality 90: header 90, length 4; slice 0 holds the one macroblock: four luma blocks
// "100" + "0110", four chroma blocks "00" + "0110", 4 bits of padding: 7 bytes + 3 length bytes = 10.
// Slices 1 to 3 have no rows: their length words alone (3).
TEST(TvkEncoderPicture, MidGreyPlainByHand) {
    const bytes expected = {0x5A, 0x04, 0x00, 0x00,                                      // header
                            0x0A, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x18, 0x06,  // slice 0
                            0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00};       // slices 1-3
    EXPECT_EQ(expected, encode_all_ways(uyvy_filled(16, 16, 128), 90, 0, 0, tvk_source_uyvy, 2));
}

// Skip-block form: header 190, width 16, height 16, flag 0, type 2, full DC; one row record: the
// macroblock equals its prediction and is skipped, so the row is its length (4) and the trailing skip
// run 1 ("010") padded to a byte.
TEST(TvkEncoderPicture, MidGreySkipBlockByHand) {
    const bytes expected = {0xBE, 0x10, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02};
    EXPECT_EQ(expected, encode_all_ways(uyvy_filled(16, 16, 128), 90, 1, 0, tvk_source_uyvy, 2));
}

// 32x16, the second macroblock's luma at 129 (DC 1032): its first luma block has difference
// 1024 - 1032 = -8 (size 4 "110", bits 7 -> "1110"); the other blocks repeat their predictors.
TEST(TvkEncoderPicture, OneBrighterMacroblockByHand) {
    auto src = uyvy_filled(32, 16, 128);
    for (int l = 0; l < 16; ++l) {
        for (int x = 16; x < 32; ++x) src.planes[0][l * 64 + 2 * x + 1] = 129;
    }
    // Skip-block: run 1 "010", prefix mode "0", "11" + DC code, then "10" for the seven empty blocks.
    const bytes skip = {0xBE, 0x20, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x07, 0x00, 0x00, 0xF2, 0xAE, 0xAA, 0x02};
    EXPECT_EQ(skip, encode_all_ways(src, 90, 1, 0, tvk_source_uyvy, 2));
    // Plain: the grey macroblock as above, then "110" "1110" "0110", three times "100" "0110", four
    // times "00" "0110".
    const bytes plain = {0x5A, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x18, 0xB6, 0xB3,
                         0x58, 0x2C, 0x86, 0x61, 0x18, 0x06, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(plain, encode_all_ways(src, 90, 0, 0, tvk_source_uyvy, 2));
}

TEST(TvkPicture, FormAndShortDcHelpers) {
    const uint8_t plain[] = {99, 4, 0, 0};
    const uint8_t hundred[] = {100, 4, 0, 0};
    const uint8_t skip[] = {101, 0, 0, 0, 0, 0x20, 0x03, 0};
    const uint8_t skip_full[] = {190, 0, 0, 0, 0, 0x20, 0x00, 0};
    EXPECT_FALSE(tvk_picture_is_skip_block(plain, 4));
    EXPECT_FALSE(tvk_picture_is_skip_block(hundred, 4));
    EXPECT_TRUE(tvk_picture_is_skip_block(skip, 8));
    EXPECT_FALSE(tvk_picture_is_skip_block(skip, 0));
    EXPECT_FALSE(tvk_picture_is_skip_block(nullptr, 8));
    EXPECT_TRUE(tvk_picture_has_short_dc(skip, 8));
    EXPECT_FALSE(tvk_picture_has_short_dc(skip, 7));  // header cut short
    EXPECT_FALSE(tvk_picture_has_short_dc(skip_full, 8));
    EXPECT_FALSE(tvk_picture_has_short_dc(hundred, 4));
    EXPECT_EQ(50, tvk_picture_quality(150));
    EXPECT_EQ(99, tvk_picture_quality(49));
    EXPECT_EQ(100, tvk_picture_quality(100));
}

struct case_t {
    uint32_t cls, type;
    bool alpha;
};
const case_t source_cases[] = {{tvk_source_uyvy, 2, false},        {tvk_source_uyva, 7, true},
                               {tvk_source_p216, 7, true},         {tvk_source_yuy2, 2, false},
                               {tvk_source_p216, 2, false},        {tvk_source_yuv422p, 2, false},
                               {tvk_source_uyvy, 0, false},        {tvk_source_nv12, 0, false},
                               {tvk_source_nv12_packed, 0, false}, {tvk_source_uyva, 2, false}};

double plane_psnr(const std::vector<int16_t>& decoded, const uint8_t* source, size_t stride, size_t step, size_t offset,
                  int width, int height, bool sixteen) {
    std::vector<uint8_t> a, b;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = source + y * stride + offset + x * step;
            uint8_t v = p[0];
            if (sixteen) v = static_cast<uint8_t>((((p[0] | p[1] << 8) >> 5) + 4) >> 3);
            a.push_back(v);
            b.push_back(tvk_test::to_8bit(decoded[static_cast<size_t>(y) * width + x]));
        }
    }
    return tvk_test::psnr(a.data(), b.data(), a.size());
}

// Every class and type in both forms, odd geometries included: identical bytes whichever way they are
// coded, a bitstream the reference reader walks exactly, and a faithful picture.
TEST(TvkEncoderPicture, RoundTripsEveryClassAndForm) {
    for (const case_t& c : source_cases) {
        for (auto [w, h] : {std::pair{48, 32}, {38, 44}, {46, 40}}) {
            const auto src = tvk_test::make_picture(c.cls, w, h, c.alpha, static_cast<uint32_t>(w + h), 1);
            for (int skip : {0, 1}) {
                const std::string what = "class " + std::to_string(c.cls) + " type " + std::to_string(c.type) + " " +
                                         std::to_string(w) + "x" + std::to_string(h) + " skip " + std::to_string(skip);
                const bytes coded = encode_all_ways(src, 98, skip, 0, c.cls, c.type);
                ASSERT_FALSE(coded.empty()) << what;
                tvk_test::decoded_picture d;
                const bool ok = skip ? tvk_test::decode_skip_block(coded.data(), coded.size(), w, h, c.type, &d)
                                     : tvk_test::decode_plain(coded.data(), coded.size(), w, h, c.type, 0, &d);
                ASSERT_TRUE(ok) << what;
                EXPECT_EQ(98, d.quality);
                if (c.cls == tvk_source_uyvy || c.cls == tvk_source_uyva) {
                    EXPECT_GT(plane_psnr(d.y, src.planes[0].data(), src.picture.strides[0], 2, 1, w, h, false), 40)
                        << what;
                    if (c.type != 0) {
                        EXPECT_GT(plane_psnr(d.cb, src.planes[0].data(), src.picture.strides[0], 4, 0, w / 2, h, false),
                                  40)
                            << what;
                    }
                    if (c.type == 7) {
                        EXPECT_GT(plane_psnr(d.alpha, src.planes[1].data(), src.picture.strides[1], 1, 0, w, h, false),
                                  40)
                            << what;
                    }
                } else if (c.cls == tvk_source_p216) {
                    EXPECT_GT(plane_psnr(d.y, src.planes[0].data(), src.picture.strides[0], 2, 0, w, h, true), 40)
                        << what;
                } else if (c.cls == tvk_source_yuy2) {
                    EXPECT_GT(plane_psnr(d.y, src.planes[0].data(), src.picture.strides[0], 2, 0, w, h, false), 40)
                        << what;
                } else {
                    EXPECT_GT(plane_psnr(d.y, src.planes[0].data(), src.picture.strides[0], 1, 0, w, h, false), 40)
                        << what;
                }
            }
        }
    }
}

TEST(TvkEncoderPicture, SkipBlockSameBytesWithOneAndFourThreads) {
    // Random noise with flat bands, so that rows mix coded, skipped and prefixed macroblocks.
    auto src = tvk_test::make_picture(tvk_source_uyva, 200, 150, true, 9, 1);
    for (int l = 0; l < 150; l += 3) std::memset(src.planes[1].data() + l * 200, 255, 200);
    for (int l = 40; l < 90; ++l) {
        std::memset(src.planes[0].data() + l * 400, 128, 400);
        std::memset(src.planes[1].data() + l * 200, 128, 200);
    }
    for (int q : {60, 88, 98}) {
        for (int short_dc : {0, 1}) {
            bytes results[3];
            int k = 0;
            for (int threads : {0, 1, 4}) {
                owned_encoder e(threads);
                ASSERT_TRUE(e.init(200, 150, q, 1, short_dc, tvk_source_uyva, 7, tvk_flag_simd));
                bytes out(1 << 20);
                out.resize(tvk_encoder_encode_field(e.get(), &src.picture, out.data(), out.size(), 0));
                results[k++] = out;
            }
            EXPECT_FALSE(results[0].empty());
            EXPECT_EQ(results[0], results[1]) << q;
            EXPECT_EQ(results[0], results[2]) << q;
            EXPECT_EQ(short_dc && q <= 88, tvk_picture_has_short_dc(results[0].data(), results[0].size()));
            tvk_test::decoded_picture d;
            tvk_test::picture_layout layout;
            ASSERT_TRUE(tvk_test::decode_skip_block(results[0].data(), results[0].size(), 200, 150, 7, &d, &layout));
            EXPECT_EQ(10u, layout.slice_or_row_lengths.size());
            EXPECT_GT(layout.skipped_macroblocks, 0);
        }
    }
}

TEST(TvkEncoderPicture, AllSkippedRowIsItsLengthAndOneRun) {
    // 31 macroblocks of grey at the end of a row: "00000" then "1".
    auto src = uyvy_filled(31 * 16, 16, 128);
    const bytes coded = encode_all_ways(src, 90, 1, 0, tvk_source_uyvy, 2);
    const bytes expected = {0xBE, 0xF0, 0x01, 0x10, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x20};
    EXPECT_EQ(expected, coded);
}

TEST(TvkEncoderPicture, SliceLayouts) {
    {
        owned_encoder e(4);
        ASSERT_TRUE(e.init(1920, 1080, 98, 1, 1, tvk_source_uyvy, 2, tvk_flag_simd));
        ASSERT_EQ(4, e.get()->slice_count);
        const uint32_t first[] = {0, 272, 544, 816}, end[] = {272, 544, 816, 1080};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(first[i], e.get()->slices[i].first_line);
            EXPECT_EQ(end[i], e.get()->slices[i].end_line);
        }
    }
    {
        owned_encoder e(8);
        ASSERT_TRUE(e.init(64, 48, 98, 1, 0, tvk_source_uyvy, 2, tvk_flag_simd));
        EXPECT_EQ(3, e.get()->slice_count);  // three rows: one slice each
    }
    {
        owned_encoder e(0);
        ASSERT_TRUE(e.init(64, 48, 98, 1, 0, tvk_source_uyvy, 2, tvk_flag_simd));
        EXPECT_EQ(1, e.get()->slice_count);
        ASSERT_TRUE(e.init(64, 48, 98, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
        EXPECT_EQ(4, e.get()->slice_count);
    }
}

// Two macroblock rows and a 6-pixel right edge: slice 2 is its length word alone, slice 3 holds only the
// right-edge macroblocks of both rows.
TEST(TvkEncoderPicture, PlainRightEdgeColumnInSliceThree) {
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 38, 20, false, 12, 1);
    const bytes coded = encode_all_ways(src, 94, 0, 0, tvk_source_uyvy, 2);
    tvk_test::decoded_picture d;
    tvk_test::picture_layout layout;
    ASSERT_TRUE(tvk_test::decode_plain(coded.data(), coded.size(), 38, 20, 2, 0, &d, &layout));
    ASSERT_EQ(4u, layout.slice_or_row_lengths.size());
    EXPECT_EQ(3u, layout.slice_or_row_lengths[2]);
    EXPECT_GT(layout.slice_or_row_lengths[3], 3u);
    EXPECT_EQ(2 * 2 + 2, layout.coded_macroblocks);
}

TEST(TvkEncoderPicture, PlainLengthFieldsByCall) {
    const auto frame = tvk_test::make_picture(tvk_source_uyvy, 64, 64, false, 13, 1);
    owned_encoder e(4);
    ASSERT_TRUE(e.init(64, 32, 96, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));  // set up for fields
    bytes out(1 << 18);
    const size_t total = tvk_encoder_encode_interleaved(e.get(), &frame.picture, out.data(), out.size());
    ASSERT_GT(total, 0u);
    const uint32_t field0 = out[1] | out[2] << 8 | out[3] << 16;
    EXPECT_GT(field0, 4u);
    EXPECT_LT(field0, total);
    // Both fields decode; field 1 from the offset in the header.
    tvk_test::decoded_picture d0, d1;
    ASSERT_TRUE(tvk_test::decode_plain(out.data(), field0, 64, 32, 2, 0, &d0));
    ASSERT_TRUE(tvk_test::decode_plain(out.data(), total, 64, 32, 2, 1, &d1));
    // The same frame coded as its two fields with their own headers gives the same slices.
    tvk_encoder_picture fields[2];
    for (int f = 0; f < 2; ++f) {
        fields[f] = frame.picture;
        fields[f].height = 32;
        fields[f].planes[0] += f * frame.picture.strides[0];
        fields[f].strides[0] *= 2;
    }
    owned_encoder single(4);
    ASSERT_TRUE(single.init(64, 32, 96, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    bytes f0(1 << 18), f1(1 << 18);
    const size_t n0 = tvk_encoder_encode_field(single.get(), &fields[0], f0.data(), f0.size(), 0);
    const size_t n1 = tvk_encoder_encode_field(single.get(), &fields[1], f1.data(), f1.size(), 1);
    EXPECT_EQ(field0, n0);
    EXPECT_EQ(n0, static_cast<size_t>(f0[1] | f0[2] << 8 | f0[3] << 16));  // a first field stores its size
    EXPECT_EQ(4, f1[1] | f1[2] << 8 | f1[3] << 16);                        // a second field stores 4
    EXPECT_EQ(0, std::memcmp(out.data(), f0.data(), n0));
    EXPECT_EQ(total - field0, n1 - 4);
    EXPECT_EQ(0, std::memcmp(out.data() + field0, f1.data() + 4, n1 - 4));
    // An encoder set up with the frame height codes the same interleaved picture.
    owned_encoder frame_height(4);
    ASSERT_TRUE(frame_height.init(64, 64, 96, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    bytes again(1 << 18);
    ASSERT_EQ(total, tvk_encoder_encode_interleaved(frame_height.get(), &frame.picture, again.data(), again.size()));
    EXPECT_EQ(0, std::memcmp(out.data(), again.data(), total));
    // Progressive: length 4.
    ASSERT_GT(tvk_encoder_encode_progressive(frame_height.get(), &frame.picture, again.data(), again.size()), 0u);
    EXPECT_EQ(4, again[1] | again[2] << 8 | again[3] << 16);
}

TEST(TvkEncoderPicture, RejectsWhatItCannotCode) {
    owned_encoder e(0);
    EXPECT_FALSE(e.init(33, 16, 90, 0, 0, tvk_source_uyvy, 2, 0));  // odd width
    EXPECT_FALSE(e.init(32, 16, 90, 0, 0, tvk_source_uyvy, 4, 0));  // 4:4:4 has no fetchers
    EXPECT_FALSE(e.init(0, 16, 90, 0, 0, tvk_source_uyvy, 2, 0));
    EXPECT_FALSE(e.init(65536, 16, 90, 0, 0, tvk_source_uyvy, 2, 0));
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 32, 16, false, 1);
    bytes out(4096);
    EXPECT_EQ(0u, tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size()));  // not set up
    ASSERT_TRUE(e.init(32, 32, 90, 0, 0, tvk_source_uyvy, 2, 0));
    EXPECT_EQ(0u, tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size()));  // wrong height
    EXPECT_EQ(0u, tvk_encoder_encode_field(e.get(), &src.picture, out.data(), out.size(), 2));
    EXPECT_EQ(0u, tvk_encoder_encode_progressive(nullptr, &src.picture, out.data(), out.size()));
    EXPECT_EQ(0, tvk_encoder_set_max_size(nullptr, 10));
    EXPECT_EQ(0, tvk_encoder_set_target_size(nullptr, 10));
    ASSERT_TRUE(e.init(32, 16, 90, 1, 0, tvk_source_uyvy, 2, 0));
    EXPECT_EQ(0u, tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size()));  // plain only
    auto no_stride = src.picture;
    no_stride.strides[0] = 10;
    EXPECT_EQ(0u, tvk_encoder_encode_field(e.get(), &no_stride, out.data(), out.size(), 0));
    tvk_encoder_destroy(nullptr);
}

}  // namespace
