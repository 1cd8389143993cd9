#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_context.h"
#include "codec/tervik/tvk_picture.h"
#include "tests/codec/tervik/tvk_test_decoder.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_pictures.h"
#include "tests/support/emulation.h"

namespace {

using tvk_test::guarded_buffer;
using tvk_test::owned_encoder;

struct setup_t {
    uint32_t cls, type;
    bool alpha;
};
const setup_t setups[] = {{tvk_source_uyvy, 2, false}, {tvk_source_uyva, 7, true}, {tvk_source_nv12, 0, false}};

// Every quality the encoder can produce (fewer under emulation).
std::vector<int> qualities() {
    std::vector<int> q;
    for (int v = 52; v <= 99; ++v) {
        if (tvk_encoder_snap_quality(v) == v) q.push_back(v);
    }
    if (zav::testing::under_emulation()) {
        std::vector<int> fewer;
        for (size_t i = 0; i < q.size(); i += 4) fewer.push_back(q[i]);
        fewer.push_back(99);
        return fewer;
    }
    return q;
}

bool decodes(const uint8_t* data, size_t size, int w, int h, uint32_t type, bool skip) {
    tvk_test::decoded_picture d;
    return skip ? tvk_test::decode_skip_block(data, size, w, h, type, &d)
                : tvk_test::decode_plain(data, size, w, h, type, 0, &d);
}

// Noise pictures at every quality, with and without threads, into buffers that end at an inaccessible
// page: the buffer is either filled with a valid picture (re-coded at a lower quality when needed) or the
// encode returns 0; nothing is ever written past the end.
TEST(TvkEncoderBounds, NoisePicturesNeverWritePastTheBuffer) {
    const int w = 70, h = 40;
    int fallbacks = 0, failures = 0;
    for (const setup_t& s : setups) {
        const auto noise = tvk_test::make_picture(s.cls, w, h, s.alpha, 77, 0);
        const size_t raw = noise.planes[0].size() + (noise.planes.size() > 1 ? noise.planes[1].size() : 0);
        for (int skip : {0, 1}) {
            for (int threads : {0, 4}) {
                owned_encoder e(threads);
                for (int q : qualities()) {
                    ASSERT_TRUE(e.init(w, h, q, skip, skip, s.cls, s.type, tvk_flag_simd));
                    const int requested = tvk_encoder_quality(e.get());
                    for (size_t capacity : {raw, raw / 2, raw / 8, size_t{40}, size_t{11}, size_t{3}}) {
                        guarded_buffer out(capacity);
                        const size_t n =
                            skip ? tvk_encoder_encode_field(e.get(), &noise.picture, out.data(), capacity, 0)
                                 : tvk_encoder_encode_progressive(e.get(), &noise.picture, out.data(), capacity);
                        const std::string what = "type " + std::to_string(s.type) + " skip " + std::to_string(skip) +
                                                 " q " + std::to_string(q) + " capacity " + std::to_string(capacity);
                        ASSERT_LE(n, capacity) << what;
                        if (n == 0) {
                            ++failures;
                            continue;
                        }
                        const int coded = tvk_picture_quality(out.data()[0]);
                        ASSERT_LE(coded, requested) << what;
                        fallbacks += coded < requested;
                        ASSERT_TRUE(decodes(out.data(), n, w, h, s.type, skip)) << what;
                        // Restore the quality for the next capacity.
                        ASSERT_TRUE(e.init(w, h, q, skip, skip, s.cls, s.type, tvk_flag_simd));
                    }
                }
            }
        }
    }
    EXPECT_GT(fallbacks, 0);
    EXPECT_GT(failures, 0);
}

// Noise at quality 99 codes to more bytes than the raw picture: into a buffer of the raw size the
// picture comes out at a lower quality instead of overrunning it.
TEST(TvkEncoderBounds, RawSizedBufferFallsBackForNoise) {
    const int w = 128, h = 64;
    const size_t capacity = w * h * 2;
    const auto noise = tvk_test::make_picture(tvk_source_uyvy, w, h, false, 5, 0);
    owned_encoder e(4);
    ASSERT_TRUE(e.init(w, h, 99, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    std::vector<uint8_t> big(1 << 20);
    const size_t unbounded = tvk_encoder_encode_progressive(e.get(), &noise.picture, big.data(), big.size());
    ASSERT_GT(unbounded, capacity);
    ASSERT_TRUE(e.init(w, h, 99, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    guarded_buffer out(capacity);
    const size_t n = tvk_encoder_encode_progressive(e.get(), &noise.picture, out.data(), capacity);
    ASSERT_GT(n, 0u);
    EXPECT_LT(out.data()[0], 99);
    EXPECT_TRUE(decodes(out.data(), n, w, h, 2, false));
}

// An interleaved frame whose second field does not fit is coded again as a whole at a lower quality.
TEST(TvkEncoderBounds, InterleavedFrameFitsOrFails) {
    const int w = 64, h = 64;
    const auto noise = tvk_test::make_picture(tvk_source_uyvy, w, h, false, 6, 0);
    owned_encoder e(4);
    ASSERT_TRUE(e.init(w, h / 2, 99, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    std::vector<uint8_t> big(1 << 20);
    const size_t unbounded = tvk_encoder_encode_interleaved(e.get(), &noise.picture, big.data(), big.size());
    ASSERT_GT(unbounded, 0u);
    for (size_t capacity : {unbounded - 1, unbounded / 2, size_t{200}}) {
        ASSERT_TRUE(e.init(w, h / 2, 99, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
        guarded_buffer out(capacity);
        const size_t n = tvk_encoder_encode_interleaved(e.get(), &noise.picture, out.data(), capacity);
        ASSERT_LE(n, capacity);
        if (n == 0) continue;
        const size_t field0 = out.data()[1] | out.data()[2] << 8 | out.data()[3] << 16;
        tvk_test::decoded_picture d;
        EXPECT_TRUE(tvk_test::decode_plain(out.data(), field0, w, h / 2, 2, 0, &d)) << capacity;
        EXPECT_TRUE(tvk_test::decode_plain(out.data(), n, w, h / 2, 2, 1, &d)) << capacity;
        EXPECT_LT(out.data()[0], 99);
    }
}

}  // namespace
