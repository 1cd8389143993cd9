#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/tervik/tvk_delta_encoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_context.h"
#include "codec/tervik/tvk_picture.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_output.h"
#include "tests/codec/tervik/tvk_test_pictures.h"

namespace {

using bytes = std::vector<uint8_t>;

class owned_delta_encoder {
public:
    owned_delta_encoder() : e_(std::make_unique<tvk_delta_encoder>()) {
        std::memset(static_cast<void*>(e_.get()), 0, sizeof(*e_));
    }
    ~owned_delta_encoder() { tvk_delta_encoder_destroy(e_.get()); }
    tvk_delta_encoder* get() const { return e_.get(); }

private:
    std::unique_ptr<tvk_delta_encoder> e_;
};

// Many-slice encoder output for the same picture, quality and structure.
bytes many_slice(const tvk_test::source_picture& src, uint32_t type, int quality, int coded_height, int mode) {
    tvk_test::owned_encoder e(4);
    EXPECT_TRUE(e.init(src.picture.width, coded_height, quality, 0, 0, type == 7 ? tvk_source_uyva : tvk_source_uyvy,
                       type, tvk_flag_simd));
    bytes out(static_cast<size_t>(src.picture.width) * src.picture.height * 8 + 1024);
    size_t n = 0;
    if (mode == 0) n = tvk_encoder_encode_progressive(e.get(), &src.picture, out.data(), out.size());
    if (mode == 1) n = tvk_encoder_encode_interleaved(e.get(), &src.picture, out.data(), out.size());
    if (mode == 2) n = tvk_encoder_encode_field(e.get(), &src.picture, out.data(), out.size(), 0);
    out.resize(n);
    return out;
}

// The four-slice encoder writes the plain form with the same slices as the many-slice encoder: a
// progressive frame, an interleaved frame and a field with its own header come out byte for byte the
// same, with or without its worker threads, and decode faithfully.
TEST(TvkDeltaEncoder, SamePicturesAsTheManySliceEncoder) {
    for (uint32_t type : {0u, 2u, 7u}) {
        const auto src =
            tvk_test::make_picture(type == 7 ? tvk_source_uyva : tvk_source_uyvy, 200, 72, type == 7, type + 1, 1);
        const uint8_t* alpha = type == 7 ? src.planes[1].data() : nullptr;
        const int32_t stride = static_cast<int32_t>(src.picture.strides[0]);
        for (bool threads : {true, false}) {
            owned_delta_encoder progressive, fields, frame_as_field;
            ASSERT_TRUE(tvk_delta_encoder_init(progressive.get(), type, 200, 72, 95, false, true, threads, false));
            ASSERT_TRUE(tvk_delta_encoder_init(fields.get(), type, 200, 72, 95, false, false, threads, false));
            ASSERT_TRUE(tvk_delta_encoder_init(frame_as_field.get(), type, 200, 144, 95, false, false, threads, false));
            bytes out(200 * 72 * 8);
            size_t n = tvk_delta_encoder_encode_frame_as_field(progressive.get(), out.data(), out.size(),
                                                               src.planes[0].data(), alpha, stride);
            EXPECT_EQ(many_slice(src, type, 95, 72, 0), bytes(out.begin(), out.begin() + n - 4)) << type;
            n = tvk_delta_encoder_encode_frame_as_field(frame_as_field.get(), out.data(), out.size(),
                                                        src.planes[0].data(), alpha, stride);
            EXPECT_EQ(many_slice(src, type, 95, 72, 0), bytes(out.begin(), out.begin() + n - 4)) << type;
            n = tvk_delta_encoder_encode_interleaved(fields.get(), out.data(), out.size(), src.planes[0].data(), alpha,
                                                     stride);
            const bytes interleaved(out.begin(), out.begin() + n - 4);
            EXPECT_EQ(many_slice(src, type, 95, 72, 1), interleaved) << type;
            tvk_test::owned_decoder d(type, 200, 72, false);
            tvk_test::output_planes decoded(200, 72, 0, type == 7);
            ASSERT_TRUE(tvk_test::decode_picture(d.get(), interleaved, decoded));
            const double psnr = tvk_test::psnr_of(tvk_test::samples(tvk_test::pixels(decoded, 0), 400, 1, 2, 200),
                                                  tvk_test::samples(src.planes[0], 400, 1, 2, 200));
            EXPECT_GT(psnr, 40.0) << type;
        }
        // A field with its own header.
        owned_delta_encoder fields;
        ASSERT_TRUE(tvk_delta_encoder_init(fields.get(), type, 200, 144, 95, false, false, true, false));
        bytes out(200 * 72 * 8);
        const size_t n = tvk_delta_encoder_encode_field(fields.get(), out.data(), out.size(), src.planes[0].data(),
                                                        alpha, static_cast<int32_t>(src.picture.strides[0]), 0);
        EXPECT_EQ(many_slice(src, type, 95, 72, 2), bytes(out.begin(), out.begin() + n - 4)) << type;
        const size_t second = tvk_delta_encoder_encode_field(fields.get(), out.data(), out.size(), src.planes[0].data(),
                                                             alpha, static_cast<int32_t>(src.picture.strides[0]), 1);
        EXPECT_EQ(4, out[1] | out[2] << 8 | out[3] << 16);
        EXPECT_EQ(n, second);  // the same lines at the same quality
    }
}

// The header-only form: the 8 bytes of the skip-block header and no body, result 12; the picture
// cannot be decoded, which is why nothing produces output with it.
TEST(TvkDeltaEncoder, ProgressiveFormIsAHeaderWithoutBody) {
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 1920, 32, false, 1, 1);
    owned_delta_encoder e;
    ASSERT_TRUE(tvk_delta_encoder_init(e.get(), 2, 1920, 32, 86, false, false, true, true));
    bytes out(64, 0xEE);
    EXPECT_EQ(12u, tvk_delta_encoder_encode_progressive(e.get(), out.data(), out.size(), src.planes[0].data(), nullptr,
                                                        3840, 0));
    // Quality 86 + 100, width 1920, height 16 (a pass), large-picture flag (width > 1000), type 2, short DC.
    EXPECT_EQ(bytes({186, 0x80, 0x07, 16, 0, 0x21, 0x03, 0x00}), bytes(out.begin(), out.begin() + 8));
    EXPECT_EQ(0xEE, out[8]);
    EXPECT_EQ(12u, tvk_delta_encoder_encode_progressive(e.get(), out.data(), out.size(), src.planes[0].data(), nullptr,
                                                        3840, 1));
    tvk_test::owned_decoder d(2, 1920, 16, true);
    tvk_test::output_planes decoded(1920, 16, 0, false);
    EXPECT_FALSE(tvk_test::decode_picture(d.get(), bytes(out.begin(), out.begin() + 8), decoded));
    // Short DC follows the quality: above 91 it is off.
    tvk_delta_encoder e2_storage;
    std::memset(static_cast<void*>(&e2_storage), 0, sizeof(e2_storage));
    ASSERT_TRUE(tvk_delta_encoder_init(&e2_storage, 7, 64, 32, 95, false, true, false, true));
    EXPECT_EQ(12u, tvk_delta_encoder_encode_progressive(&e2_storage, out.data(), out.size(), nullptr, nullptr, 0, 0));
    EXPECT_EQ(bytes({195, 64, 0, 32, 0, 0x70, 0x00, 0x00}), bytes(out.begin(), out.begin() + 8));
    tvk_delta_encoder_destroy(&e2_storage);
}

// Sizes are per frame: without the progressive flag each is halved into a per-pass value. A maximum
// below the second band re-centres the target on three quarters of the maximum.
TEST(TvkDeltaEncoder, TargetsAndMaximaPerPass) {
    owned_delta_encoder e;
    ASSERT_TRUE(tvk_delta_encoder_init(e.get(), 2, 64, 32, 90, false, false, false, false));
    tvk_delta_encoder_set_target_size(e.get(), 200000);
    const tvk_encoder* c = e.get()->coder;
    EXPECT_EQ(100000, c->target_size);
    EXPECT_EQ(110000, c->upper_bands[0]);
    EXPECT_EQ(228096, c->upper_bands[4]);
    EXPECT_EQ(36864, c->lower_bands[4]);
    tvk_delta_encoder_set_max_size(e.get(), 160000);
    EXPECT_EQ(80000, c->max_size);
    EXPECT_EQ(60000, c->target_size);
    EXPECT_EQ(66000, c->upper_bands[0]);
}

// A first field above the maximum is coded once more at a quality lowered by one step per eighth of
// the maximum it exceeds; the next passes follow the rate control.
TEST(TvkDeltaEncoder, RecodesAboveTheMaximum) {
    const auto src = tvk_test::make_picture(tvk_source_uyvy, 320, 96, false, 4, 0);  // noise: large pictures
    owned_delta_encoder reference, limited;
    ASSERT_TRUE(tvk_delta_encoder_init(reference.get(), 2, 320, 96, 98, false, true, true, false));
    ASSERT_TRUE(tvk_delta_encoder_init(limited.get(), 2, 320, 96, 98, false, true, true, false));
    bytes out(320 * 96 * 8);
    const size_t full = tvk_delta_encoder_encode_frame_as_field(reference.get(), out.data(), out.size(),
                                                                src.planes[0].data(), nullptr, 640) -
                        4;
    const int64_t maximum = static_cast<int64_t>(full) * 4 / 5;
    tvk_delta_encoder_set_max_size(limited.get(), maximum);
    const size_t n = tvk_delta_encoder_encode_frame_as_field(limited.get(), out.data(), out.size(),
                                                             src.planes[0].data(), nullptr, 640);
    // k = ceil((full - maximum) / (maximum / 8)) steps (2 or 3) below 98.
    const int64_t step = maximum / 8;
    const int expected =
        tvk_encoder_snap_quality(98 - static_cast<int>((static_cast<int64_t>(full) - maximum + step - 1) / step));
    EXPECT_LE(expected, 96);
    EXPECT_EQ(expected, out[0]);
    EXPECT_EQ(expected, tvk_delta_encoder_quality(limited.get()));
    EXPECT_LT(n - 4, full);
    tvk_test::owned_decoder d(2, 320, 96, true);
    tvk_test::output_planes decoded(320, 96, 0, false);
    EXPECT_TRUE(tvk_test::decode_picture(d.get(), bytes(out.begin(), out.begin() + n - 4), decoded));
}

// Outputs too small for the picture give 0 and are never written past; unsupported settings are refused.
TEST(TvkDeltaEncoder, BoundsAndRefusals) {
    const auto src = tvk_test::make_picture(tvk_source_uyva, 48, 32, true, 2, 0);
    owned_delta_encoder e;
    ASSERT_TRUE(tvk_delta_encoder_init(e.get(), 7, 48, 32, 98, false, true, true, false));
    for (size_t capacity : {size_t{0}, size_t{11}, size_t{64}, size_t{1000}}) {
        tvk_test::guarded_buffer out(capacity);
        EXPECT_EQ(0u, tvk_delta_encoder_encode_frame_as_field(e.get(), out.data(), capacity, src.planes[0].data(),
                                                              src.planes[1].data(), 96));
    }
    bytes out(48 * 32 * 8);
    EXPECT_EQ(0u, tvk_delta_encoder_encode_frame_as_field(e.get(), out.data(), out.size(), src.planes[0].data(),
                                                          nullptr, 96));  // type 7 needs its alpha plane
    EXPECT_NE(0u, tvk_delta_encoder_encode_frame_as_field(e.get(), out.data(), out.size(), src.planes[0].data(),
                                                          src.planes[1].data(), 96));
    tvk_delta_encoder r;
    EXPECT_FALSE(tvk_delta_encoder_init(&r, 2, 48, 32, 90, true, true, false, false));    // delta mode
    EXPECT_FALSE(tvk_delta_encoder_init(&r, 4, 48, 32, 90, false, true, false, false));   // 4:4:4
    EXPECT_FALSE(tvk_delta_encoder_init(&r, 2, 47, 32, 90, false, true, false, false));   // odd width
    EXPECT_FALSE(tvk_delta_encoder_init(&r, 2, 48, 31, 90, false, false, false, false));  // fields of an odd frame
    EXPECT_FALSE(tvk_delta_encoder_forced());
    tvk_delta_encoder_destroy(&r);
}

}  // namespace
