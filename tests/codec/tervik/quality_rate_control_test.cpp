#include <gtest/gtest.h>

#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_context.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_pictures.h"

namespace {

using tvk_test::owned_encoder;

TEST(TvkQuality, Snapping) {
    const std::pair<int, int> table[] = {{53, 52},  {91, 90},  {93, 93},  {95, 95}, {97, 97}, {99, 99},
                                         {100, 99}, {30, 52},  {52, 52},  {89, 88}, {98, 98}, {51, 52},
                                         {255, 99}, {356, 99}, {300, 52}, {-1, 99}};
    for (auto [in, out] : table) EXPECT_EQ(out, tvk_encoder_snap_quality(in)) << in;
    // The odd qualities that survive are exactly 93, 95, 97 and 99.
    for (int q = 53; q < 100; q += 2) {
        const bool kept = q == 93 || q == 95 || q == 97 || q == 99;
        EXPECT_EQ(kept ? q : q - 1, tvk_encoder_snap_quality(q)) << q;
    }
}

TEST(TvkQuality, SetQualityReciprocalsAndRange) {
    owned_encoder e;
    ASSERT_TRUE(e.init(32, 32, 96, 0, 0, tvk_source_uyvy, 2, 0));
    tvk_encoder* enc = e.get();
    EXPECT_EQ(96, enc->quality);
    EXPECT_EQ(32767, enc->reciprocals[0]);
    EXPECT_EQ(8192, enc->reciprocals[1]);  // 16 / (4 * 16) = 0.25
    tvk_encoder_set_quality(enc, 30);
    tvk_encoder_set_quality(enc, 100);
    EXPECT_EQ(96, enc->quality);
    tvk_encoder_set_quality(enc, 99);
    EXPECT_EQ(99, enc->quality);
    for (int i = 1; i < 64; ++i) {
        if (tvk_intra_quant_matrix[i] == 16) {
            EXPECT_EQ(32767, enc->reciprocals[i]) << i;
        }
    }
    EXPECT_EQ(23831, enc->reciprocals[3]);  // M = 22: trunc(16 / 22 * 32768 + 0.5)
    tvk_encoder_set_quality(enc, 91);
    EXPECT_EQ(90, enc->quality);
    // Initial qualities outside 51..99 are brought into range instead of leaving the context without one.
    ASSERT_TRUE(e.init(32, 32, 100, 0, 0, tvk_source_uyvy, 2, 0));
    EXPECT_EQ(99, tvk_encoder_quality(e.get()));
    ASSERT_TRUE(e.init(32, 32, 50, 0, 0, tvk_source_uyvy, 2, 0));
    EXPECT_EQ(52, tvk_encoder_quality(e.get()));
}

TEST(TvkQuality, ShortDcFollowsTheQualityWhenAllowed) {
    owned_encoder e;
    ASSERT_TRUE(e.init(32, 32, 98, 1, 1, tvk_source_uyvy, 2, 0));
    tvk_encoder* enc = e.get();
    EXPECT_FALSE(tvk_encoder_short_dc(enc));
    tvk_encoder_set_quality(enc, 88);
    EXPECT_TRUE(tvk_encoder_short_dc(enc));
    EXPECT_EQ(4096, enc->reciprocals[0]);
    tvk_encoder_set_quality(enc, 90);  // 89..91 keep the state
    EXPECT_TRUE(tvk_encoder_short_dc(enc));
    EXPECT_EQ(4096, enc->reciprocals[0]);
    tvk_encoder_set_quality(enc, 92);
    EXPECT_FALSE(tvk_encoder_short_dc(enc));
    EXPECT_EQ(32767, enc->reciprocals[0]);
    tvk_encoder_set_quality(enc, 90);
    EXPECT_FALSE(tvk_encoder_short_dc(enc));
    // Not allowed: never. Nor in the plain form, whose header cannot signal it.
    ASSERT_TRUE(e.init(32, 32, 60, 1, 0, tvk_source_uyvy, 2, 0));
    EXPECT_FALSE(tvk_encoder_short_dc(e.get()));
    ASSERT_TRUE(e.init(32, 32, 60, 0, 1, tvk_source_uyvy, 2, 0));
    EXPECT_FALSE(tvk_encoder_short_dc(e.get()));
    EXPECT_EQ(32767, e.get()->reciprocals[0]);
}

TEST(TvkRateControl, BandsAroundTheTarget) {
    owned_encoder e;
    ASSERT_TRUE(e.init(32, 32, 90, 0, 0, tvk_source_uyvy, 2, 0));
    tvk_encoder* enc = e.get();
    tvk_encoder_set_target_size(enc, 100000);
    const int64_t hi[] = {110000, 132000, 158400, 190080, 228096};
    const int64_t lo[] = {90000, 72000, 57600, 46080, 36864};
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(hi[n], enc->upper_bands[n]);
        EXPECT_EQ(lo[n], enc->lower_bands[n]);
    }
    // A maximum below hi2 re-centres the bands on five sixths of it.
    tvk_encoder_set_max_size(enc, 90000);
    EXPECT_EQ(135000, enc->target_size);
    EXPECT_EQ(82500, enc->upper_bands[0]);
    EXPECT_EQ(67500, enc->lower_bands[0]);
    // With a maximum, a zero target clears every band.
    tvk_encoder_set_target_size(enc, 0);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(0, enc->upper_bands[n] + enc->lower_bands[n]);
}

TEST(TvkRateControl, PendingQualityFromOnePicture) {
    struct row {
        int quality;
        int64_t size;
        int pending;
    };
    const row rows[] = {
        {90, 140000, 88},  // above hi2: two steps down
        {90, 250000, 85},  // above hi5: five down (snapped to 84 when applied)
        {94, 30000, 97},   // below lo5, but q + 5 and q + 4 pass 97: three up
        {90, 100000, 0},   // inside the dead band on target
        {90, 105000, 89},  // dead band, first picture: the average is the size itself, above target
        {90, 95000, 92},   // dead band below target: one up, 91 snaps back to 90, so 92
        {90, 111000, 89},  // above hi1: one down, 89 snaps up, 88 would too: nudged to 89
        {90, 89000, 92},   // below lo1: one up (91 snaps to 90, so 92)
    };
    for (const row& r : rows) {
        owned_encoder e;
        ASSERT_TRUE(e.init(32, 32, r.quality, 0, 0, tvk_source_uyvy, 2, 0));
        tvk_encoder_set_target_size(e.get(), 100000);
        tvk_encoder_measure_picture(e.get(), r.size);
        EXPECT_EQ(r.pending, e.get()->pending_quality) << r.quality << " " << r.size;
    }
}

TEST(TvkRateControl, DeadBandFollowsTheFourPictureAverage) {
    owned_encoder e;
    ASSERT_TRUE(e.init(32, 32, 90, 0, 0, tvk_source_uyvy, 2, 0));
    tvk_encoder* enc = e.get();
    tvk_encoder_set_target_size(enc, 100000);
    for (int64_t s : {120000, 120000, 120000}) tvk_encoder_measure_picture(enc, s);
    enc->pending_quality = 0;
    tvk_encoder_measure_picture(enc, 105000);  // average 116250 above target, size above target
    EXPECT_EQ(89, enc->pending_quality);
    // Below-target pictures pull the average down: the same size then changes nothing.
    enc->pending_quality = 0;
    tvk_encoder_set_target_size(enc, 100000);  // restarts the average
    for (int64_t s : {80000, 80000, 80000}) tvk_encoder_measure_picture(enc, s);
    enc->pending_quality = 0;
    tvk_encoder_measure_picture(enc, 105000);
    EXPECT_EQ(0, enc->pending_quality);
}

TEST(TvkRateControl, MaximumSizeQuality) {
    owned_encoder e;
    ASSERT_TRUE(e.init(32, 32, 90, 0, 0, tvk_source_uyvy, 2, 0));
    tvk_encoder* enc = e.get();
    enc->max_size = 120000;
    EXPECT_EQ(88, tvk_encoder_quality_for_max_size(enc, 150000));
    EXPECT_EQ(89, tvk_encoder_quality_for_max_size(enc, 120001));
    tvk_encoder_set_quality(enc, 60);
    EXPECT_EQ(52, tvk_encoder_quality_for_max_size(enc, 1200000));
    EXPECT_EQ(52, tvk_encoder_fallback_quality(52));
    EXPECT_EQ(74, tvk_encoder_fallback_quality(98) - 1);
    EXPECT_EQ(52, tvk_encoder_fallback_quality(55));
}

// A picture above the maximum is coded once more at the lowered quality, then measured.
TEST(TvkRateControl, OversizedPictureIsCodedAgainOnce) {
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 128, 64, false, 21, 0);
    owned_encoder e(4);
    ASSERT_TRUE(e.init(128, 64, 98, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    std::vector<uint8_t> out(1 << 20);
    const size_t unlimited = tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size());
    ASSERT_GT(unlimited, 100u);
    ASSERT_TRUE(e.init(128, 64, 98, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    const int64_t max = static_cast<int64_t>(unlimited) * 8 / 10;
    tvk_encoder_set_max_size(e.get(), max);
    const size_t limited = tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size());
    ASSERT_GT(limited, 0u);
    EXPECT_LT(limited, unlimited);
    EXPECT_EQ(out[0], tvk_encoder_quality(e.get()));
    EXPECT_EQ(tvk_encoder_snap_quality(98 - static_cast<int>((unlimited - max + max / 8 - 1) / (max / 8))),
              tvk_encoder_quality(e.get()));
    EXPECT_EQ(1, e.get()->picture_count);
}

// With a target, the pending quality of one picture applies to the next full picture only.
TEST(TvkRateControl, PendingQualityAppliesToTheNextPicture) {
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 64, 64, false, 22, 1);
    owned_encoder e(4);
    ASSERT_TRUE(e.init(64, 64, 90, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    tvk_encoder_set_target_size(e.get(), 100);  // far below anything: lower by five each picture
    std::vector<uint8_t> out(1 << 18);
    std::vector<int> qualities;
    for (int i = 0; i < 4; ++i) {
        ASSERT_GT(tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size()), 0u);
        qualities.push_back(out[0]);
    }
    EXPECT_EQ((std::vector<int>{90, 84, 78, 72}), qualities);
}

}  // namespace
