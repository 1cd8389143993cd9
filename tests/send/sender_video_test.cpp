// The sender's video path end to end: pictures handed to send_video reach a receiver on the control
// connection and decode to what was sent; what is dropped never arrives; pre-compressed pictures keep
// their bytes and follow the copy rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/packet_header.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/yuv420p_repack.h"
#include "send/proxy_scaler.h"
#include "send/sender.h"
#include "send/video_compressor.h"
#include "tests/send/sender_fakes.h"
#include "tests/send/sender_media.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::colorspace_type;
using zav::reference::send::make_fourcc;
using zav::reference::send::video_frame;

// A sender and one receiver on its control connection taking video (full or proxy) and audio.
struct session {
    // The sender and its fake owner from make_sender; when no sender could be made the constructor
    // returns here and ready stays false, which every test checks first.
    std::unique_ptr<created> c;
    test_receiver rx;

    // The default JSON configures nothing, and proxy false gives a full-quality receiver; ready is
    // set only at the end of the body, so a failed connect or opening also leaves it false.
    explicit session(const std::string& json = "{}", bool proxy = false) : c(make_sender(json)) {
        if (c->s == nullptr) return;
        if (!rx.connect(static_cast<uint16_t>(c->s->port())) || !rx.send_opening(true, true)) return;
        // A proxy receiver asks for low quality before the wait below, so the server counts it in
        // slot 0 rather than slot 1.
        if (proxy) rx.send_text("<zav_video quality=\"low\"/>");
        // Waits until the owner's latest receiver tally shows at least one receiver in slot 0
        // (proxy) or slot 1 (full), so that pictures sent afterwards have somewhere to go.
        ready = c->owner.wait(
            [&] { return !c->owner.receivers.empty() && c->owner.receivers.back()[proxy ? 0 : 1] >= 1; }, scaled(10s));
    }
    bool ready = false;

    // The next video message after the ones seen so far.
    const received_message* next_video(std::chrono::milliseconds limit = scaled(10s)) {
        // Searches rx's messages from index seen onward for a video packet, so successive calls
        // return successive video messages and never the same one twice.
        const int i = wait_for_kind(rx, packet_kind_video, seen, limit);
        if (i < 0) return nullptr;
        seen = static_cast<size_t>(i) + 1;
        last = rx.messages()[static_cast<size_t>(i)];
        return &last;
    }
    size_t seen = 0;
    // Holds its own copy of the message so that the pointer handed back stays valid until the next
    // call.
    received_message last;
};

// Every test frame carries a 30000/1001 rate, a 16:9 aspect, timecode 1000000 and timestamp
// 2000000, which the tests look for again in the received fields; frame_format defaults to 0.
video_frame frame(int width, int height, std::vector<packet_part> parts, int frame_format = 0) {
    video_frame f;
    f.parts = std::move(parts);
    f.width = width;
    f.height = height;
    f.frame_rate_n = 30000;
    f.frame_rate_d = 1001;
    f.frame_format = frame_format;
    f.aspect = 16.0f / 9.0f;
    f.timecode = 1000000;
    f.timestamp = 2000000;
    return f;
}

// Both sizes are even, so the 4:2:0 chroma planes are exactly W/2 by H/2, that is 32 by 24.
constexpr int W = 64;
constexpr int H = 48;

// With alpha set the picture carries an alpha plane and must arrive as TVK7 rather than TVK2; with
// deep set it is decoded at 16 bits and compared with psnr16.
struct colour_case {
    const char* name;
    colorspace_type type;
    bool alpha;
    bool deep;  // 16-bit planes
};

// Source planes for a colour space and the working picture the kernels make of them.
struct source_picture {
    // The planes own the bytes and the parts point into them, so a plane must not move in memory
    // once its part is recorded.
    std::vector<std::vector<uint8_t>> planes;
    std::vector<packet_part> parts;
    std::vector<uint8_t> expected;        // UYVY, or 16-bit Y then UV for deep pictures
    std::vector<uint8_t> expected_alpha;  // 8-bit or 16-bit
};

// Builds the source planes for one colour case and computes, with the same kernels the sender's
// conversion is checked against, the picture the receiver should decode.
source_picture make_source(const colour_case& k) {
    source_picture s;
    const std::vector<uint8_t> uyvy = smooth_uyvy(W, H);
    // The plane is taken by value and moved into planes before its pointer is taken, so each part
    // points at the bytes now owned by s; stride is in bytes.
    const auto add = [&](std::vector<uint8_t> plane, uint32_t stride) {
        s.planes.push_back(std::move(plane));
        s.parts.push_back({s.planes.back().data(), stride});
    };
    // At most three planes are ever added, so reserving four keeps the outer vector from
    // reallocating while parts hold pointers into it.
    s.planes.reserve(4);
    std::vector<uint8_t> alpha8(static_cast<size_t>(W) * H);
    // The value is 40 + 3x + y cut to 8 bits, so it wraps for the far corner: x=63 and y=47 give
    // 276, which becomes 20.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) alpha8[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(40 + 3 * x + y);
    switch (k.type) {
        case zav::reference::colorspace_uyvy:
            // UYVY packs two bytes per pixel, so the row stride is 2*W, and the expected picture
            // is the source itself.
            add(uyvy, 2 * W);
            s.expected = uyvy;
            if (k.alpha) {
                // Alpha comes as a second 8-bit plane of W bytes per row.
                add(alpha8, W);
                s.expected_alpha = alpha8;
            }
            break;
        case zav::reference::colorspace_bgra:
        case zav::reference::colorspace_bgrx:
        case zav::reference::colorspace_rgba:
        case zav::reference::colorspace_rgbx: {
            std::vector<uint8_t> rgb(static_cast<size_t>(4) * W * H);
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    uint8_t* p = &rgb[(static_cast<size_t>(y) * W + x) * 4];
                    p[0] = static_cast<uint8_t>(40 + 3 * x);
                    p[1] = static_cast<uint8_t>(30 + 4 * y);
                    p[2] = static_cast<uint8_t>(200 - 2 * x);
                    // All four RGB kinds carry alpha8 in the fourth byte; only the BGRA and RGBA
                    // kernels write an alpha plane from it.
                    p[3] = alpha8[static_cast<size_t>(y) * W + x];
                }
            }
            // Both outputs are zeroed to full size, so whichever kernel matches k.type fills them
            // in place.
            s.expected.assign(static_cast<size_t>(2) * W * H, 0);
            s.expected_alpha.assign(static_cast<size_t>(W) * H, 0);
            using namespace zav::kernels;
            if (k.type == zav::reference::colorspace_bgra)
                bgra_to_uyva_bt709(rgb.data(), 4 * W, s.expected.data(), 2 * W, s.expected_alpha.data(), W, W, H,
                                   nullptr);
            if (k.type == zav::reference::colorspace_rgba)
                rgba_to_uyva_bt709(rgb.data(), 4 * W, s.expected.data(), 2 * W, s.expected_alpha.data(), W, W, H,
                                   nullptr);
            if (k.type == zav::reference::colorspace_bgrx)
                bgrx_to_uyvy_bt709(rgb.data(), 4 * W, s.expected.data(), 2 * W, W, H);
            if (k.type == zav::reference::colorspace_rgbx)
                rgbx_to_uyvy_bt709(rgb.data(), 4 * W, s.expected.data(), 2 * W, W, H);
            // The X kinds have no alpha to compare, so their expected alpha is emptied.
            if (!k.alpha) s.expected_alpha.clear();
            // The RGB buffer is moved into the planes only after the kernels above have read it.
            add(std::move(rgb), 4 * W);
            break;
        }
        case zav::reference::colorspace_i420:
        case zav::reference::colorspace_yv12:
        case zav::reference::colorspace_nv12: {
            // For NV12, uv interleaves U and V at W bytes per row over H/2 rows; u and v each have
            // W/2 bytes per row.
            std::vector<uint8_t> y(static_cast<size_t>(W) * H), u(static_cast<size_t>(W / 2) * H / 2),
                v(static_cast<size_t>(W / 2) * H / 2), uv(static_cast<size_t>(W) * H / 2);
            for (int r = 0; r < H; ++r)
                for (int x = 0; x < W; ++x) y[static_cast<size_t>(r) * W + x] = static_cast<uint8_t>(40 + 2 * x + r);
            for (int r = 0; r < H / 2; ++r) {
                for (int x = 0; x < W / 2; ++x) {
                    u[static_cast<size_t>(r) * (W / 2) + x] = static_cast<uint8_t>(100 + x);
                    v[static_cast<size_t>(r) * (W / 2) + x] = static_cast<uint8_t>(150 - r);
                    // uv holds the same U and V values as the separate planes, so all three 4:2:0
                    // kinds describe one picture.
                    uv[static_cast<size_t>(r) * W + 2 * x] = static_cast<uint8_t>(100 + x);
                    uv[static_cast<size_t>(r) * W + 2 * x + 1] = static_cast<uint8_t>(150 - r);
                }
            }
            s.expected.assign(static_cast<size_t>(2) * W * H, 0);
            if (k.type == zav::reference::colorspace_nv12) {
                zav::kernels::nv12_to_uyvy(y.data(), W, uv.data(), W, s.expected.data(), 2 * W, W, H);
                add(std::move(y), W);
                add(std::move(uv), W);
            } else {
                // The expected picture is always converted from y, u and v in I420 order.
                zav::kernels::convert_yuv420p_to_uyvy(y.data(), W, u.data(), W / 2, v.data(), W / 2, s.expected.data(),
                                                      2 * W, W, H);
                // YV12 hands the sender V before U, so it must arrive at the same picture as I420
                // by reading the planes the other way round.
                const bool swapped = k.type == zav::reference::colorspace_yv12;
                add(std::move(y), W);
                add(swapped ? std::move(v) : std::move(u), W / 2);
                add(swapped ? std::move(u) : std::move(v), W / 2);
            }
            break;
        }
        case zav::reference::colorspace_p216: {
            // Each plane has two bytes per sample; uv16 has W samples per row because it takes
            // UYVY's alternating U and V bytes at full row width.
            std::vector<uint8_t> y16(static_cast<size_t>(2) * W * H), uv16(static_cast<size_t>(2) * W * H),
                a16(static_cast<size_t>(2) * W * H);
            for (int r = 0; r < H; ++r) {
                for (int x = 0; x < W; ++x) {
                    const size_t i = static_cast<size_t>(r) * W + x;
                    // The 8-bit luma becomes the high byte with 0x80 below it, so a luma of 0x64
                    // gives 0x6480; chroma becomes its byte shifted up with a zero low byte.
                    const uint16_t yv = static_cast<uint16_t>(uyvy[2 * i + 1] << 8 | 0x80);
                    const uint16_t cv = static_cast<uint16_t>(uyvy[2 * i] << 8);
                    // Bright alpha: the top of the 16-bit range.
                    const uint16_t av = static_cast<uint16_t>(65535 - 40 * x);
                    // memcpy stores the samples in host byte order.
                    std::memcpy(&y16[2 * i], &yv, 2);
                    std::memcpy(&uv16[2 * i], &cv, 2);
                    std::memcpy(&a16[2 * i], &av, 2);
                }
            }
            // The expected deep picture is the Y plane followed by the UV plane, each 2*W*H bytes,
            // which is why the UV check reads at offset 2*W*H.
            s.expected = y16;
            s.expected.insert(s.expected.end(), uv16.begin(), uv16.end());
            add(std::move(y16), 2 * W);
            add(std::move(uv16), 2 * W);
            if (k.alpha) {
                s.expected_alpha = a16;
                add(std::move(a16), 2 * W);
            }
            break;
        }
        // Any other kind leaves s empty, with no parts.
        default: break;
    }
    return s;
}

TEST(SenderVideo, EveryColourSpaceDecodesCloseToItsConversion) {
    session t;
    ASSERT_TRUE(t.ready);
    const std::vector<colour_case> cases = {
        {"UYVY", zav::reference::colorspace_uyvy, false, false},
        {"UYVA", zav::reference::colorspace_uyvy, true, false},
        {"BGRA", zav::reference::colorspace_bgra, true, false},
        {"BGRX", zav::reference::colorspace_bgrx, false, false},
        {"RGBA", zav::reference::colorspace_rgba, true, false},
        {"RGBX", zav::reference::colorspace_rgbx, false, false},
        {"I420", zav::reference::colorspace_i420, false, false},
        {"YV12", zav::reference::colorspace_yv12, false, false},
        {"NV12", zav::reference::colorspace_nv12, false, false},
        {"P216", zav::reference::colorspace_p216, false, true},
        {"PA16", zav::reference::colorspace_p216, true, true},
    };
    // All cases go through one session in turn, and next_video picks up each case's message after
    // the previous one.
    for (const colour_case& k : cases) {
        SCOPED_TRACE(k.name);
        source_picture s = make_source(k);
        // frame copies the parts, while s keeps the planes they point to alive for the send.
        video_frame f = frame(W, H, s.parts);
        t.c->s->send_video(f, k.type, nullptr);
        const received_message* m = t.next_video();
        ASSERT_NE(m, nullptr);
        const video_first_part fields = video_fields(*m);
        // The fourcc depends only on alpha: TVK7 when an alpha plane is sent, TVK2 otherwise, for
        // both 8-bit and deep pictures.
        EXPECT_EQ(fields.fourcc, k.alpha ? make_fourcc('T', 'V', 'K', '7') : make_fourcc('T', 'V', 'K', '2'));
        EXPECT_EQ(fields.width, W);
        EXPECT_EQ(fields.height, H);
        EXPECT_EQ(fields.timecode, 1000000);
        EXPECT_EQ(fields.timestamp, 2000000);
        // A depth of 16 is passed for deep cases and 0 otherwise.
        const decoded_picture d = decode_tervik(*m, k.deep ? 16 : 0, k.alpha);
        ASSERT_TRUE(d.ok);
        if (k.deep) {
            // Deep planes are compared over W*H 16-bit samples at a 40 dB threshold.
            EXPECT_GT(psnr16(d.plane0.data(), s.expected.data(), static_cast<size_t>(W) * H), 40.0);
            EXPECT_GT(psnr16(d.plane1.data(), s.expected.data() + 2 * W * H, static_cast<size_t>(W) * H), 40.0);
            if (k.alpha) {
                EXPECT_GT(psnr16(d.plane2.data(), s.expected_alpha.data(), static_cast<size_t>(W) * H), 40.0);
            }
        } else {
            // The 8-bit luma and chroma are compared as one UYVY buffer of 2*W*H bytes at a 38 dB
            // threshold.
            EXPECT_GT(psnr8(d.plane0.data(), s.expected.data(), s.expected.size()), 38.0);
            if (k.alpha) {
                EXPECT_GT(psnr8(d.plane2.data(), s.expected_alpha.data(), s.expected_alpha.size()), 38.0);
            }
        }
    }
}

TEST(SenderVideo, SizesAreCutToEvenAndUnreadablePicturesAreDropped) {
    session t;
    ASSERT_TRUE(t.ready);
    // A 66x50 source with stride 132 (2*66) leaves room for reading 65x49 and 64x48 pictures
    // without going past the buffer.
    std::vector<uint8_t> uyvy = smooth_uyvy(66, 50);
    // A 200x200 plane of constant bytes is larger than any I420 read of 64x48, so the drops below
    // never depend on the buffer running out.
    std::vector<uint8_t> plane(200 * 200, 90);
    // Each of these pictures must be dropped without a message; since none arrives, the first
    // video message below has to be the 65x49 picture.
    const auto drops = std::vector<std::pair<const char*, std::function<void()>>>{
        {"1-pixel width",
         [&] {
             // A width of 1 cut down to even is 0.
             video_frame f = frame(1, H, {{uyvy.data(), 132}});
             t.c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
         }},
        {"I420 with two parts",
         [&] {
             // I420 needs three planes, so two parts are refused.
             video_frame f = frame(W, H, {{plane.data(), W}, {plane.data(), W / 2}});
             t.c->s->send_video(f, zav::reference::colorspace_i420, nullptr);
         }},
        {"I420 with a null plane",
         [&] {
             video_frame f = frame(W, H, {{plane.data(), W}, {nullptr, W / 2}, {plane.data(), W / 2}});
             t.c->s->send_video(f, zav::reference::colorspace_i420, nullptr);
         }},
        {"I420 with a short stride",
         [&] {
             // A luma stride of W-2 is shorter than the W bytes in a row.
             video_frame f = frame(W, H, {{plane.data(), W - 2}, {plane.data(), W / 2}, {plane.data(), W / 2}});
             t.c->s->send_video(f, zav::reference::colorspace_i420, nullptr);
         }},
        {"UYVY with a short stride",
         [&] {
             // A UYVY row needs 2*W = 128 bytes, so a stride of 126 is too short.
             video_frame f = frame(W, H, {{uyvy.data(), 2 * W - 2}});
             t.c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
         }},
        {"a compressed kind",
         [&] {
             video_frame f = frame(W, H, {{uyvy.data(), 132}});
             // send_video does not accept a compressed kind such as TVK2.
             t.c->s->send_video(f, zav::reference::colorspace_tvk2, nullptr);
         }},
        {"frame format 4",
         [&] {
             // Frame format 4 is refused, unlike 0 and 3, which the other tests send.
             video_frame f = frame(W, H, {{uyvy.data(), 132}}, 4);
             t.c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
         }},
    };
    for (const auto& [name, send] : drops) send();
    // 65x49 goes out as 64x48; it is the first video to arrive.
    video_frame f = frame(65, 49, {{uyvy.data(), 132}});
    t.c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
    const received_message* m = t.next_video();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(video_fields(*m).width, 64);
    EXPECT_EQ(video_fields(*m).height, 48);
    // send_video writes the even-cut size back into the caller's frame.
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 48);
    const decoded_picture d = decode_tervik(*m, 0, false);
    ASSERT_TRUE(d.ok);
    std::vector<uint8_t> expected(2 * 64 * 48);
    // The expected picture is the first 128 bytes (64 pixels) of each of the first 48 source rows
    // at stride 132, so the cut drops the right column and the bottom row.
    for (int r = 0; r < 48; ++r) std::memcpy(&expected[r * 128], &uyvy[r * 132], 128);
    EXPECT_GT(psnr8(d.plane0.data(), expected.data(), expected.size()), 38.0);
}

TEST(SenderVideo, InterleavedFrameGoesOutAsTwoFields) {
    session t;
    ASSERT_TRUE(t.ready);
    std::vector<uint8_t> uyvy = smooth_uyvy(W, H);
    const std::string metadata =
        "<zav_metadata_group><zav_color_info primaries=\"bt_709\" transfer=\"bt_2100_hlg\" matrix=\"bt_709\"/>"
        "<other a=\"1\"/></zav_metadata_group>";
    // Frame format 3 goes out as two messages with formats 1 and 2, each H/2 rows high.
    video_frame f = frame(W, H, {{uyvy.data(), 2 * W}}, 3);
    t.c->s->send_video(f, zav::reference::colorspace_uyvy, metadata.c_str());
    const received_message* first = t.next_video();
    ASSERT_NE(first, nullptr);
    const video_first_part a = video_fields(*first);
    // The copy is needed because next_video reuses the storage first points to, so the first field
    // is read from second_copy after the second call.
    const received_message second_copy = *first;
    const received_message* second = t.next_video();
    ASSERT_NE(second, nullptr);
    const video_first_part b = video_fields(*second);
    EXPECT_EQ(video_fields(second_copy).frame_format, 1);
    EXPECT_EQ(b.frame_format, 2);
    EXPECT_EQ(a.height, H / 2);
    EXPECT_EQ(b.height, H / 2);
    EXPECT_EQ(video_fields(second_copy).timecode, 1000000);
    // The second field's timecode is advanced by 166833, which is 10,000,000 × 1001 / 60000 with
    // the fraction dropped.
    EXPECT_EQ(b.timecode, 1000000 + 166833);
    // The first field carries the metadata unchanged; the second carries only the colour info,
    // re-serialized by color_info::to_xml.
    EXPECT_EQ(std::string(video_fields(second_copy).metadata), metadata);
    Processing::ZAV::Plugins::Lib::color_info colour;
    colour.assign_from_xml(metadata.c_str(), "zav_metadata_group");
    EXPECT_EQ(std::string(b.metadata), colour.to_xml());
    EXPECT_EQ(std::string(b.metadata).rfind("<zav_color_info", 0), 0u);
    // The second field is the odd lines.
    const decoded_picture field = decode_tervik(*second, 0, false);
    ASSERT_TRUE(field.ok);
    std::vector<uint8_t> odd(2 * W * H / 2);
    // Source rows 1, 3, …, 47 are packed into H/2 rows of 2*W bytes.
    for (int r = 0; r < H / 2; ++r) std::memcpy(&odd[r * 2 * W], &uyvy[(2 * r + 1) * 2 * W], 2 * W);
    EXPECT_GT(psnr8(field.plane0.data(), odd.data(), odd.size()), 38.0);
}

TEST(SenderVideo, ProxyOnlyWhenThePictureIsLarger) {
    // 672x64 has a 640x60 proxy; a proxy receiver gets it, a full-quality one the picture itself.
    session full;
    // Each session has its own sender, so the full and proxy receivers are tested independently
    // with the same sequence.
    session proxy("{}", true);
    ASSERT_TRUE(full.ready);
    ASSERT_TRUE(proxy.ready);
    for (session* t : {&full, &proxy}) {
        std::vector<uint8_t> uyvy = smooth_uyvy(672, 64);
        video_frame f = frame(672, 64, {{uyvy.data(), 2 * 672}});
        t->c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
        const received_message* m = t->next_video();
        ASSERT_NE(m, nullptr);
        const video_first_part v = video_fields(*m);
        if (t == &full) {
            EXPECT_EQ(v.width, 672);
            EXPECT_EQ(v.height, 64);
        } else {
            // 64 rows scaled by 640/672 comes to about 60.95, and the proxy arrives 60 rows high.
            EXPECT_EQ(v.width, 640);
            EXPECT_EQ(v.height, 60);
            const decoded_picture d = decode_tervik(*m, 0, false);
            ASSERT_TRUE(d.ok);
        }
        // 640x360 or smaller: the full message serves the proxy receiver too.
        std::vector<uint8_t> small = smooth_uyvy(W, H);
        video_frame g = frame(W, H, {{small.data(), 2 * W}});
        t->c->s->send_video(g, zav::reference::colorspace_uyvy, nullptr);
        m = t->next_video();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(video_fields(*m).width, W);
        EXPECT_EQ(video_fields(*m).height, H);
    }
    // BGRA: the proxy scales the converted UYVY and alpha planes.
    {
        // The expected proxy is produced by converting BGRA with the same kernel and then
        // downscaling both the UYVY and the alpha planes with the reference scalers to 640x60.
        constexpr int w = 672, h = 64;
        std::vector<uint8_t> bgra(static_cast<size_t>(4) * w * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(40 + x / 4);
                p[1] = static_cast<uint8_t>(30 + 2 * y);
                p[2] = static_cast<uint8_t>(220 - x / 4);
                p[3] = static_cast<uint8_t>(60 + x / 8);
            }
        }
        std::vector<uint8_t> uyvy(2 * w * h), alpha(w * h);
        zav::kernels::bgra_to_uyva_bt709(bgra.data(), 4 * w, uyvy.data(), 2 * w, alpha.data(), w, w, h, nullptr);
        std::vector<uint8_t> expected(2 * 640 * 60), expected_alpha(640 * 60);
        zav::reference::send::downscale_uyvy(uyvy.data(), 2 * w, w, h, expected.data(), 2 * 640, 640, 60);
        zav::reference::send::downscale_plane8(alpha.data(), w, w, h, expected_alpha.data(), 640, 640, 60);
        video_frame f = frame(w, h, {{bgra.data(), 4 * w}});
        proxy.c->s->send_video(f, zav::reference::colorspace_bgra, nullptr);
        const received_message* m = proxy.next_video();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(video_fields(*m).fourcc, make_fourcc('T', 'V', 'K', '7'));
        const decoded_picture d = decode_tervik(*m, 0, true);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.width, 640);
        EXPECT_GT(psnr8(d.plane0.data(), expected.data(), expected.size()), 38.0);
        EXPECT_GT(psnr8(d.plane2.data(), expected_alpha.data(), expected_alpha.size()), 38.0);
    }
    std::vector<uint8_t> uyvy = smooth_uyvy(640, 360);
    video_frame f = frame(640, 360, {{uyvy.data(), 1280}});
    Processing::ZAV::Plugins::Lib::color_info colour;
    // At 640x360 no proxy is made, so make_proxy returns null.
    EXPECT_EQ(full.c->s->make_proxy(f, 0, colour, ""), nullptr);
}

// The compressed-packet header in front of a pre-compressed H.264 block: flags word at byte 32.
std::vector<uint8_t> h264_block(bool keyframe, size_t size = 200) {
    std::vector<uint8_t> b(size, 0x5A);
    if (size >= 36) {
        const uint32_t flags = keyframe ? 1 : 0;
        std::memcpy(&b[32], &flags, 4);
    }
    return b;
}

TEST(SenderVideo, PreCompressedFramesAndTheStandbyPicture) {
    session t;
    ASSERT_TRUE(t.ready);
    const uint32_t h264 = make_fourcc('H', '2', '6', '4');
    std::vector<uint8_t> short_block = h264_block(true, 40);
    std::vector<uint8_t> delta = h264_block(false);
    std::vector<uint8_t> key = h264_block(true);
    // The 1280x720 size only fills the frame fields; data_size must match the bytes of the single
    // part.
    video_frame f = frame(1280, 720, {{short_block.data(), 40}});
    f.data_size = 40;
    t.c->s->send_video_compressed(h264, &f, nullptr, nullptr, nullptr, false, nullptr);  // no packet header: dropped
    f.parts = {{delta.data(), static_cast<uint32_t>(delta.size())}};
    f.data_size = static_cast<int32_t>(delta.size());
    // This delta frame comes before any key frame.
    t.c->s->send_video_compressed(h264, &f, nullptr, nullptr, nullptr, false, nullptr);
    // The first non-Tervik frame sent the stand-by pictures: a receiver too old for H.264 gets them at once.
    test_receiver old_receiver;
    ASSERT_TRUE(old_receiver.connect(static_cast<uint16_t>(t.c->s->port())));
    ASSERT_TRUE(old_receiver.send_text("<zav_version text=\"3\" video=\"4\" audio=\"4\"/>", 1));
    ASSERT_TRUE(old_receiver.send_text("<zav_enabled_streams video=\"true\"/>"));
    const int standby = wait_for_kind(old_receiver, packet_kind_video, 0, scaled(10s));
    ASSERT_GE(standby, 0);
    EXPECT_EQ(video_fields(old_receiver.messages()[static_cast<size_t>(standby)]).fourcc,
              make_fourcc('T', 'V', 'K', '2'));
    // The delta frame was not delivered: the receiver waits for a key frame.
    EXPECT_LT(wait_for_kind(t.rx, packet_kind_video, 0, 0ms), 0);
    f.parts = {{key.data(), static_cast<uint32_t>(key.size())}};
    t.c->s->send_video_compressed(h264, &f, nullptr, nullptr, nullptr, false, "<m a=\"1\"/>");
    const received_message* m = t.next_video();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(video_fields(*m).fourcc, h264);
    EXPECT_EQ(std::string(video_fields(*m).metadata), "<m a=\"1\"/>");
    // The key frame's payload arrives byte for byte as it was handed in.
    EXPECT_EQ(m->payload, key);
    // The delta frame, now after a key frame, arrives.
    f.parts = {{delta.data(), static_cast<uint32_t>(delta.size())}};
    t.c->s->send_video_compressed(h264, &f, nullptr, nullptr, nullptr, false, nullptr);
    m = t.next_video();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payload, delta);
}

TEST(SenderVideo, PreCompressedFlagsAndCopyRules) {
    auto c = make_sender(R"({"zav.embedded.send.max_copy_size": 0})");
    ASSERT_NE(c->s, nullptr);
    const uint32_t h264 = make_fourcc('H', '2', '6', '4');
    std::vector<uint8_t> data = h264_block(false, 10000);
    // Two parts of 6000 and 4000 bytes over one buffer, together the 10000-byte data_size.
    video_frame f = frame(1280, 720, {{data.data(), 6000}, {data.data() + 6000, 4000}});
    f.data_size = 10000;
    std::atomic<int> released{0};
    // The deleter only counts its runs and frees nothing, since the vector owns the bytes;
    // released therefore counts the points at which a keep-alive was let go.
    auto keep_alive = std::shared_ptr<void>(data.data(), [&](void*) { ++released; });
    packet_buffer* m = c->s->make_compressed_message(f, h264, 1, keep_alive, true, "", true, false, false);
    ASSERT_NE(m, nullptr);
    // After the test drops its own share, the deleter must still not run, because the message
    // holds the last share.
    keep_alive.reset();
    EXPECT_EQ(released, 0);  // the message holds the data
    // With zero copy allowed and a keep-alive given, the message points at the caller's bytes and
    // keeps both parts as they were.
    EXPECT_EQ(m->part_data(0), data.data());
    EXPECT_EQ(m->part_count(), 2u);
    EXPECT_EQ(m->flag1(), 1);
    EXPECT_EQ(m->flag2(), 0);
    // Releasing the message drops the last share, so the deleter runs once.
    m->release();
    EXPECT_EQ(released, 1);

    // Zero copy not allowed, or no keep-alive: copied into one block, the keep-alive let go at once.
    keep_alive = std::shared_ptr<void>(data.data(), [&](void*) { ++released; });
    // The fifth argument false refuses zero copy: the data is copied into one 10000-byte part, and
    // the keep-alive is let go inside the call (released reaches 2).
    m = c->s->make_compressed_message(f, h264, 1, std::move(keep_alive), false, "", true, true, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(released, 2);
    ASSERT_EQ(m->part_count(), 1u);
    ASSERT_EQ(m->part_size(0), 10000u);
    EXPECT_EQ(0, std::memcmp(m->part_data(0), data.data(), 10000));
    m->release();

    // A Tervik picture gets its form marks from its first byte.
    std::vector<uint8_t> tvk(64, 0);
    tvk[0] = 101;
    tvk[6] = 1;
    video_frame t = frame(64, 48, {{tvk.data(), 64}});
    t.data_size = 64;
    // This call passes no keep-alive and refuses zero copy.
    m = c->s->make_compressed_message(t, make_fourcc('T', 'V', 'K', '2'), 0, nullptr, false, "", false, true, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flag4(), 1);
    EXPECT_EQ(m->flag5(), 1);
    m->release();

    // With always_copy set, the data is copied even though zero copy is allowed and a keep-alive
    // is given, so the part pointer differs from the caller's and the keep-alive is let go at
    // once.
    auto copying = make_sender(R"({"zav.embedded.send.always_copy": true})");
    keep_alive = std::shared_ptr<void>(data.data(), [&](void*) { ++released; });
    m = copying->s->make_compressed_message(f, h264, 1, std::move(keep_alive), true, "", true, true, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(released, 3);
    EXPECT_NE(m->part_data(0), data.data());
    m->release();
}

TEST(SenderVideo, ZeroCopyDataIsReleasedAfterEveryConnectionSentIt) {
    auto c = make_sender(R"({"zav.embedded.send.max_copy_size": 0})");
    ASSERT_NE(c->s, nullptr);
    test_receiver a, b;
    for (test_receiver* rx : {&a, &b}) {
        ASSERT_TRUE(rx->connect(static_cast<uint16_t>(c->s->port())));
        ASSERT_TRUE(rx->send_opening(true, false));
    }
    // Both receivers must be counted as full-video receivers before the frame is sent, so that
    // both connections carry it.
    ASSERT_TRUE(
        c->owner.wait([&] { return !c->owner.receivers.empty() && c->owner.receivers.back()[1] == 2; }, scaled(10s)));
    const uint32_t tvk2 = make_fourcc('T', 'V', 'K', '2');
    std::vector<uint8_t> data(10000, 7);
    data[0] = 1;
    std::atomic<bool> released{false};
    video_frame f = frame(64, 48, {{data.data(), 10000}});
    f.data_size = 10000;
    c->s->send_video_compressed(tvk2, &f, std::shared_ptr<void>(data.data(), [&](void*) { released = true; }), nullptr,
                                nullptr, true, nullptr);
    for (test_receiver* rx : {&a, &b}) {
        const int i = wait_for_kind(*rx, packet_kind_video, 0, scaled(10s));
        ASSERT_GE(i, 0);
        // Each receiver gets the full 10000 bytes unchanged.
        EXPECT_EQ(rx->messages()[static_cast<size_t>(i)].payload, data);
    }
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released);
}

// Slots 5 and 6: a version change keeps the encoders; a permission change replaces them at the next
// picture.
TEST(SenderVideo, VersionAndPermissionChanges) {
    auto c = make_sender("{}");
    ASSERT_NE(c->s, nullptr);
    std::vector<uint8_t> uyvy = smooth_uyvy(W, H);
    const auto send = [&] {
        video_frame f = frame(W, H, {{uyvy.data(), 2 * W}});
        c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
    };
    // Even with no receiver connected, the first picture creates the full-quality encoder.
    send();
    auto& full = c->s->full_compressor();
    EXPECT_EQ(full.encoders_created(), 1u);
    // Reported versions of 3, 4 and 3 set the minimum video version to 3 without replacing the
    // encoder on the next picture.
    c->s->server_callbacks().on_versions(3, 4, 3);
    EXPECT_EQ(c->s->min_video_version(), 3);
    send();
    EXPECT_EQ(full.encoders_created(), 1u);

    // A change in feature support makes the next picture create a new encoder; with the second
    // argument true, both skip blocks and short DC are in use.
    c->s->server_callbacks().on_feature_support(false, false);
    send();
    EXPECT_EQ(full.encoders_created(), 2u);
    EXPECT_FALSE(full.skip_block_in_use());
    EXPECT_FALSE(full.short_dc_in_use());
    c->s->server_callbacks().on_feature_support(false, true);
    send();
    EXPECT_EQ(full.encoders_created(), 3u);
    EXPECT_TRUE(full.skip_block_in_use());
    EXPECT_TRUE(full.short_dc_in_use());
    // Repeating the same feature support creates no further encoder, so the count stays at 3.
    c->s->server_callbacks().on_feature_support(false, true);
    send();
    EXPECT_EQ(full.encoders_created(), 3u);
}

}  // namespace
}  // namespace zav::testing
