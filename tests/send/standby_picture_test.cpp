// The stored stand-by pictures decode to their sizes, and the messages built from them carry the
// fixed frame-header values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/tervik/tvk_decoder.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "send/server.h"
#include "send/standby_pictures.h"

namespace zav::testing {
namespace {

using zav::reference::send::server;

// Each stored picture (SDR and HDR, full and proxy size) is decoded into UYVY, and two sampled
// luma bytes confirm the content looks right.
TEST(SendStandbyPicture, StoredPicturesDecode) {
    for (const bool hdr : {false, true}) {
        for (const bool full : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "hdr " << hdr << " full " << full);
            const auto stored = zav::reference::send::standby_picture_bytes(hdr, full);
            // The decoder reads a few bytes ahead, as a received payload allows.
            std::vector<uint8_t> bytes(stored.begin(), stored.end());
            // The extra bytes are zero, and only stored.size() is passed as the payload length, so
            // the padding is never taken as picture data.
            bytes.resize(stored.size() + tvk_decoder_input_padding);
            const int width = full ? 1920 : 640;
            const int height = full ? 1080 : 360;
            tvk_decoder d{};
            ASSERT_TRUE(tvk_decoder_init(&d, 2, width, height, false, true, 0));
            // UYVY uses 2 bytes per pixel, and the rows are rounded up to a multiple of 16, e.g.
            // 1080 becomes 1088 and 360 becomes 368, so the buffer also holds the last partial
            // band.
            std::vector<uint8_t> uyvy(static_cast<size_t>(width) * 2 * ((height + 15) / 16 * 16));
            EXPECT_TRUE(tvk_decoder_decode_picture(&d, bytes.data(), stored.size(), uyvy.data(), width * 2, nullptr, 0,
                                                   nullptr, 0, tvk_output_uyvy));
            tvk_decoder_destroy(&d);
            // The middle band is light, the top dark.
            EXPECT_GT(uyvy[(static_cast<size_t>(height / 2) * width + width / 2) * 2 + 1], 150);
            // Byte 1 is the luma of the top-left pixel.
            EXPECT_LT(uyvy[1], 60);
        }
    }
}

TEST(SendStandbyPicture, BuilderHeaders) {
    struct row {
        bool hdr, full;
        // The replaced rate is written into a 57-byte header only when the numerator is nonzero;
        // otherwise nullptr is passed.
        int32_t replaced_numerator, replaced_denominator;  // 0: no replaced header
        uint32_t numerator, denominator;
    };
    // The HDR rows show the replaced header's rate being taken as given (50/1, 60000/1001).
    // Without a replaced header the rate falls back to 30000/1001, and SDR never takes one.
    const row rows[] = {
        {false, true, 0, 0, 30000, 1001},        {false, false, 0, 0, 30000, 1001}, {true, true, 50, 1, 50, 1},
        {true, false, 60000, 1001, 60000, 1001}, {true, true, 0, 0, 30000, 1001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "hdr " << r.hdr << " full " << r.full);
        // The buffer mimics a header of the same 57 bytes, with the rate at offsets 12 and 16 and
        // every other byte zero.
        uint8_t replaced[57] = {};
        zav_le::store32(replaced + 12, static_cast<uint32_t>(r.replaced_numerator));
        zav_le::store32(replaced + 16, static_cast<uint32_t>(r.replaced_denominator));
        packet_buffer* m =
            r.hdr ? server::make_hdr_standby_picture(r.full, r.replaced_numerator ? replaced : nullptr, sizeof replaced)
                  : server::make_standby_picture(r.full);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->header().kind, packet_kind_video);
        EXPECT_EQ(packet_header_version(m->header()), 6);
        ASSERT_EQ(m->header_size(), 57u);
        const uint8_t* h = m->header_data();
        EXPECT_EQ(std::memcmp(h, "TVK2", 4), 0);
        EXPECT_EQ(zav_le::load32(h + 4), r.full ? 1920u : 640u);
        EXPECT_EQ(zav_le::load32(h + 8), r.full ? 1080u : 360u);
        EXPECT_EQ(zav_le::load32(h + 12), r.numerator);
        EXPECT_EQ(zav_le::load32(h + 16), r.denominator);
        float aspect = 0;
        std::memcpy(&aspect, h + 20, 4);
        EXPECT_FLOAT_EQ(aspect, 16.0f / 9.0f);
        EXPECT_EQ(zav_le::load32(h + 24), 0u);
        // The word at offset 28 is 1 for full size and 0 for proxy.
        EXPECT_EQ(zav_le::load32(h + 28), r.full ? 1u : 0u);
        for (int i = 32; i < 57; ++i) EXPECT_EQ(h[i], 0) << i;
        EXPECT_EQ(m->flag1(), 0);
        EXPECT_EQ(m->flag2(), 1);
        // rate_pair holds the denominator first: 30000/1001 gives (1001, 30000).
        EXPECT_EQ(m->rate_pair().first, r.denominator);
        EXPECT_EQ(m->rate_pair().second, r.numerator);
        // The payload is the stored picture itself.
        const auto stored = zav::reference::send::standby_picture_bytes(r.hdr, r.full);
        EXPECT_EQ(m->part_count(), 1u);
        // This compares addresses, so the message must point at the stored bytes rather than hold
        // a copy of them.
        EXPECT_EQ(m->part_data(0), stored.data());
        EXPECT_EQ(m->part_size(0), stored.size());
        // The message is released here and must not be used afterwards.
        m->release();
    }
}

}  // namespace
}  // namespace zav::testing
