// The video decoding state over the codec framework's holders: every colour format against both Tervik
// stream types, progressive and as fields, compared byte for byte with a direct decode of the same
// payloads, and against the H.264 fixture (when FFmpeg loads), compared with the holder driven directly.
#include <gtest/gtest.h>

#include "codecs/ffmpeg_loader.h"
#include "codecs/video_codec_holder.h"
#include "recv/placeholder_picture.h"
#include "recv/receive_video.h"
#include "tests/codecs/codec_test_support.h"
#include "tests/recv/recv_test_support.h"
#include "tests/recv/tervik_streams.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Both dimensions are small, so every colour format and field case decodes quickly. height is per
// field, which makes a woven frame 32 lines high.
constexpr int width = 32;
constexpr int height = 16;  // of a picture, or of one field

// The codec framework's holders and gate.
codec_services tervik_services() { return codec_services{}; }

// Bytes per pixel and plane bytes of a delivered picture of w x h with stride s.
size_t picture_size(uint32_t fourcc, int32_t stride, int h) {
    // Example with stride 64 and h 16: the plane is 1024 bytes. UYVA adds 16 * 32 = 512 for 1536
    // bytes, P216 gives 2048 and PA16 gives 3072.
    const size_t plane = static_cast<size_t>(stride) * h;
    if (fourcc == fourcc_UYVA) return plane + static_cast<size_t>(h) * (stride / 2);
    if (fourcc == fourcc_P216) return plane * 2;
    if (fourcc == fourcc_PA16) return plane * 3;
    return plane;
}

int bytes_per_pixel(uint32_t fourcc) {
    // Only the four 8-bit RGB orders take 4 bytes per pixel; every other delivered format is
    // counted as 2.
    return (fourcc == fourcc_BGRA || fourcc == fourcc_BGRX || fourcc == fourcc_RGBA || fourcc == fourcc_RGBX) ? 4 : 2;
}

TEST(TervikMatrix, EveryColourFormatAgainstTheDirectDecode) {
    // Levels from 300 up hand Tervik over compressed, while the lower values select decoded
    // formats.
    const int32_t colours[] = {0, 1, 2, 3, 100, 101, 300, 301, 309};
    const codec_services services = tervik_services();
    for (int type : {2, 7}) {
        const uint32_t stream = type == 7 ? fourcc_TVK7 : fourcc_TVK2;
        // The last argument differs between the two fields, so woven lines from the wrong field
        // would not match.
        const std::vector<uint8_t> field0 = tervik_encode(width, height, type, 1);
        const std::vector<uint8_t> field1 = tervik_encode(width, height, type, 2);
        ASSERT_FALSE(field0.empty());
        for (int32_t colour : colours) {
            for (bool fields : {false, true}) {
                const std::string label = "colour " + std::to_string(colour) + " TVK" + std::to_string(type) +
                                          (fields ? " fields" : " progressive");
                test_owner owner;
                video_output_settings settings;
                int32_t audio_level = 0;
                ASSERT_TRUE(video_settings_for_colour_format(colour, settings, audio_level));
                receive_video_state state(owner.video_allocator(), settings, services, {});
                std::vector<ZAVlib_video_frame_v2_t> frames;
                for (int f = 0; f < (fields ? 2 : 1); ++f) {
                    video_message_desc desc;
                    desc.fourcc = stream;
                    desc.width = width;
                    desc.height = height;
                    desc.structure = fields ? (f == 0 ? picture_field_0 : picture_field_1) : picture_progressive;
                    desc.payload = f == 0 ? field0 : field1;
                    desc.timestamp = 100 + f;
                    packet_buffer* m = make_video_message(desc);
                    ZAVlib_video_frame_v2_t frame{};
                    // decode_packet yields the first picture and next_picture yields any more.
                    // Each frame is reset before the next fetch so that nothing is left over from
                    // the last one.
                    if (state.decode_packet(*m, frame)) {
                        do {
                            frames.push_back(frame);
                            frame = {};
                        } while (state.next_picture(stream, frame));
                    }
                    m->release();
                }
                if (colour >= 300) {
                    // Tervik is handed over compressed at every pass-through level.
                    ASSERT_EQ(fields ? 2u : 1u, frames.size()) << label;
                    for (size_t i = 0; i < frames.size(); ++i) {
                        const auto& payload = i == 0 ? field0 : field1;
                        EXPECT_EQ(stream, frames[i].fourcc_code) << label;
                        // A compressed handover gives the payload length as its stride, and the
                        // bytes are compared with the payload directly.
                        ASSERT_EQ(static_cast<int32_t>(payload.size()), frames[i].stride_bytes) << label;
                        EXPECT_EQ(0, std::memcmp(frames[i].data, payload.data(), payload.size())) << label;
                    }
                } else {
                    const bool alpha = type == 7;
                    uint32_t expected_fourcc = 0;
                    // The alpha stream type 7 is checked against the alpha format selector, and
                    // type 2 against the plain one.
                    const int32_t selector = alpha ? settings.video_format_alpha : settings.video_format;
                    switch (selector) {
                        case 0: expected_fourcc = alpha ? fourcc_UYVA : fourcc_UYVY; break;
                        case 1:
                        case 2: expected_fourcc = alpha ? fourcc_BGRA : fourcc_BGRX; break;
                        case 3:
                        case 4: expected_fourcc = alpha ? fourcc_RGBA : fourcc_RGBX; break;
                        case 8: expected_fourcc = alpha ? fourcc_PA16 : fourcc_P216; break;
                    }
                    // Two fields are woven into one frame unless keep_fields is set or the format
                    // is UYVA. Those cases come as two separate field frames.
                    const bool woven = fields && !settings.keep_fields && expected_fourcc != fourcc_UYVA;
                    ASSERT_EQ(fields && !woven ? 2u : 1u, frames.size()) << label;
                    const int32_t stride = bytes_per_pixel(expected_fourcc) * width;
                    // Both fields are decoded directly at the delivered format and stride, giving
                    // the reference bytes.
                    const auto direct0 = tervik_direct(field0, width, height, type, expected_fourcc, stride,
                                                       picture_size(expected_fourcc, stride, height));
                    const auto direct1 = tervik_direct(field1, width, height, type, expected_fourcc, stride,
                                                       picture_size(expected_fourcc, stride, height));
                    ASSERT_FALSE(direct0.empty()) << label;
                    for (size_t i = 0; i < frames.size(); ++i) {
                        const auto& f = frames[i];
                        EXPECT_EQ(expected_fourcc, f.fourcc_code) << label;
                        EXPECT_EQ(stride, f.stride_bytes) << label;
                        // Times, rate and aspect come through the holder from the frame header.
                        EXPECT_EQ(100 + static_cast<int64_t>(i), f.timestamp) << label;
                        EXPECT_EQ(5, f.timecode) << label;
                        EXPECT_EQ(30000, f.rate_num) << label;
                        EXPECT_EQ(1001, f.rate_den) << label;
                        EXPECT_EQ(2.0f, f.aspect) << label;
                        if (woven) {
                            EXPECT_EQ(2 * height, f.height) << label;
                            EXPECT_EQ(ZAVlib_frame_format_type_interleaved, f.field_mode) << label;
                            for (int y = 0; y < 2 * height; ++y) {
                                const auto& direct = (y % 2 == 0) ? direct0 : direct1;
                                ASSERT_EQ(0, std::memcmp(f.data + int64_t{y} * stride,
                                                         direct.data() + int64_t{y / 2} * stride, stride))
                                    << label << " line " << y;
                            }
                        } else {
                            const auto& direct = i == 0 ? direct0 : direct1;
                            EXPECT_EQ(height, f.height) << label;
                            // Field frames carry modes 2 and 3 in order, and a progressive frame
                            // carries 1.
                            EXPECT_EQ(fields ? (i == 0 ? 2 : 3) : 1, f.field_mode) << label;
                            EXPECT_EQ(0, std::memcmp(f.data, direct.data(), direct.size())) << label;
                        }
                    }
                }
                // Every frame is freed back to the allocator, and no allocation may be left
                // outstanding.
                for (auto& f : frames) state.free_frame(f, false);
                EXPECT_EQ(0u, owner.video_allocator().outstanding()) << label;
            }
        }
    }
}

TEST(TervikMatrix, PlaceholderStandsInWhileNoCodecAcceptsTheStream) {
    const codec_services services = tervik_services();
    test_owner owner;
    video_output_settings settings;
    int32_t audio_level = 0;
    ASSERT_TRUE(video_settings_for_colour_format(1, settings, audio_level));
    // The placeholder bytes given here are what the state shows when no codec accepts the stream.
    receive_video_state state(owner.video_allocator(), settings, services, placeholder_picture_bytes());
    video_message_desc desc;
    desc.fourcc = make_fourcc('T', 'V', 'K', '3');  // a Tervik form no decoder takes
    desc.payload = {1, 2, 3, 4};
    desc.rate_num = 50;
    desc.rate_den = 1;
    packet_buffer* m = make_video_message(desc);
    ZAVlib_video_frame_v2_t frame{};
    // A placeholder frame is still produced for a stream no decoder takes, and its rate comes from
    // the message at 50/1.
    ASSERT_TRUE(state.decode_packet(*m, frame));
    m->release();
    EXPECT_EQ(1920, frame.width);
    EXPECT_EQ(1080, frame.height);
    EXPECT_EQ(50, frame.rate_num);
    EXPECT_EQ(fourcc_UYVY, frame.fourcc_code);
    const std::vector<uint8_t> payload(placeholder_picture_bytes().begin(), placeholder_picture_bytes().end());
    // The placeholder bytes are decoded as a type 2 stream at 1920 x 1080 UYVY, with a stride of 2
    // * 1920 = 3840.
    const auto direct = tervik_direct(payload, 1920, 1080, 2, fourcc_UYVY, 3840, size_t{3840} * 1080);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(0, std::memcmp(frame.data, direct.data(), direct.size()));
    state.free_frame(frame, false);
}

// The settings' delivered FourCC of a picture without alpha, and its bytes per pixel.
uint32_t delivered_without_alpha(const video_output_settings& settings, uint32_t decoded) {
    // With natural depth, a P216 decode stays P216 and any other decode is delivered as UYVY.
    if (settings.natural_depth) return decoded == fourcc_P216 ? fourcc_P216 : fourcc_UYVY;
    switch (settings.video_format) {
        case 0: return fourcc_UYVY;
        case 1:
        case 2: return fourcc_BGRX;
        case 3:
        case 4: return fourcc_RGBX;
        case 8: return fourcc_P216;
    }
    // A format value outside these cases gives 0.
    return 0;
}

TEST(TervikMatrix, H264FixtureEveryColourFormatAgainstTheHolder) {
    namespace codecs = Processing::ZAV::Codecs;
    // The loader object has to stay alive for the whole test so that FFmpeg stays loaded.
    const codecs::details::ffmpeg_dynamic_loading load;
    if (!codecs::details::ffmpeg_available()) GTEST_SKIP() << "FFmpeg is not available here";
    const std::vector<bytes> units = annexb_access_units(read_fixture("h264_zerolatency.h264"), false);
    ASSERT_GE(units.size(), 4u);
    constexpr int w = 320, h = 180;
    std::vector<bytes> payloads;
    for (size_t i = 0; i < 4; ++i)
        payloads.push_back(compressed_frame(fourcc_H264, i == 0, static_cast<uint16_t>(i), units[i], {},
                                            static_cast<int64_t>(i), static_cast<int64_t>(i)));
    const int32_t colours[] = {0, 1, 2, 3, 100, 101, 300, 301, 309};
    for (int32_t colour : colours) {
        const std::string label = "colour " + std::to_string(colour);
        test_owner owner;
        video_output_settings settings;
        int32_t audio_level = 0;
        ASSERT_TRUE(video_settings_for_colour_format(colour, settings, audio_level));
        const codec_services services = tervik_services();
        receive_video_state state(owner.video_allocator(), settings, services, placeholder_picture_bytes());
        std::vector<ZAVlib_video_frame_v2_t> frames;
        for (size_t i = 0; i < payloads.size(); ++i) {
            video_message_desc desc;
            desc.fourcc = fourcc_H264;
            desc.width = w;
            desc.height = h;
            desc.payload = payloads[i];
            desc.timestamp = 100 + static_cast<int64_t>(i);
            packet_buffer* m = make_video_message(desc);
            ZAVlib_video_frame_v2_t frame{};
            if (state.decode_packet(*m, frame)) {
                do {
                    frames.push_back(frame);
                    frame = {};
                } while (state.next_picture(fourcc_H264, frame));
            }
            m->release();
        }
        // At level 300 only Tervik is handed over, so an H.264 stream yields nothing.
        if (colour == 300) {
            // Level 1 hands over Tervik only.
            EXPECT_TRUE(frames.empty()) << label;
            continue;
        }
        // The same payloads through the holder directly, fetched as the receiver fetches them.
        codecs::video_codec_holder holder(codecs::codec_flag_ffmpeg);
        std::vector<std::vector<uint8_t>> reference;
        uint32_t expected = 0;
        int32_t stride = 0;
        // The loop keeps fetching while the holder reports a valid format, collecting every
        // picture it produces in order.
        for (bytes p : payloads) {
            codecs::codec_video_format out = codecs::default_video_format();
            ASSERT_TRUE(holder.process(out, video_format(fourcc_H264, w, h), p.data(), static_cast<int64_t>(p.size())))
                << label;
            while (out.FourCC != 0 && out.xres > 0 && out.yres > 0) {
                // expected and stride are set again for each picture, so the values left at the
                // end of the loop apply to every frame checked below.
                expected = delivered_without_alpha(settings, out.FourCC);
                const int bpp = (expected == fourcc_BGRX || expected == fourcc_RGBX) ? 4 : 2;
                stride = bpp * w;
                codecs::codec_video_format request = out;
                request.FourCC = expected;
                std::vector<uint8_t> picture(picture_size(expected, stride, h));
                ASSERT_TRUE(holder.get_frame(out, request, picture.data(), stride)) << label;
                reference.push_back(std::move(picture));
            }
        }
        ASSERT_FALSE(reference.empty()) << label;
        // The receiver has to produce as many pictures as the holder driven directly.
        ASSERT_EQ(reference.size(), frames.size()) << label;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            EXPECT_EQ(expected, f.fourcc_code) << label;
            EXPECT_EQ(w, f.width) << label;
            EXPECT_EQ(h, f.height) << label;
            ASSERT_EQ(stride, f.stride_bytes) << label;
            EXPECT_EQ(ZAVlib_frame_format_type_progressive, f.field_mode) << label;
            EXPECT_EQ(100 + static_cast<int64_t>(i), f.timestamp) << label;  // paired through the decoder
            EXPECT_EQ(2.0f, f.aspect) << label;
            EXPECT_EQ(0, std::memcmp(f.data, reference[i].data(), reference[i].size())) << label << " frame " << i;
        }
        for (auto& f : frames) state.free_frame(f, false);
        EXPECT_EQ(0u, owner.video_allocator().outstanding()) << label;
    }
}

// A first frame the accepted codec fails on is dropped; the stream goes on with the next one.
TEST(TervikMatrix, ACorruptFirstFrameDoesNotStopLaterOnes) {
    const codec_services services = tervik_services();
    test_owner owner;
    video_output_settings settings;
    int32_t audio_level = 0;
    ASSERT_TRUE(video_settings_for_colour_format(1, settings, audio_level));
    receive_video_state state(owner.video_allocator(), settings, services, placeholder_picture_bytes());
    const auto good = tervik_encode(width, height, 2, 7);
    // Only the first 12 bytes of a good frame are kept, so the codec fails on them.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + 12);
    for (const auto* payload : {&cut, &good}) {
        video_message_desc desc;
        desc.width = width;
        desc.height = height;
        desc.payload = *payload;
        packet_buffer* m = make_video_message(desc);
        ZAVlib_video_frame_v2_t frame{};
        const bool produced = state.decode_packet(*m, frame);
        m->release();
        // The cut frame produces nothing, and the good frame after it decodes.
        EXPECT_EQ(payload == &good, produced);
        if (!produced) continue;
        // The state was given placeholder bytes, yet the good frame shows a decoded picture rather
        // than the placeholder.
        EXPECT_FALSE(state.decoder()->showing_placeholder());
        ASSERT_EQ(width, frame.width);
        const auto direct = tervik_direct(good, width, height, 2, fourcc_UYVY, 2 * width, size_t{2} * width * height);
        EXPECT_EQ(0, std::memcmp(frame.data, direct.data(), direct.size()));
        state.free_frame(frame, false);
    }
    EXPECT_EQ(0u, owner.video_allocator().outstanding());
}

// 16-bit fields woven by decoding with a doubled stride: the codec puts each later plane at the field's
// height times that stride, which is the woven frame's own plane offset, so every plane's even and odd
// lines hold field 0 and field 1.
TEST(TervikMatrix, SixteenBitFieldsWovenPlaneByPlane) {
    const codec_services services = tervik_services();
    video_output_settings settings;
    // Format 8 selects P216 without alpha and PA16 with it.
    settings.video_format = 8;
    settings.video_format_alpha = 8;
    for (int type : {2, 7}) {
        const uint32_t expected = type == 7 ? fourcc_PA16 : fourcc_P216;
        const int planes = type == 7 ? 3 : 2;
        test_owner owner;
        receive_video_state state(owner.video_allocator(), settings, services, {});
        const auto f0 = tervik_encode(width, height, type, 5);
        const auto f1 = tervik_encode(width, height, type, 6);
        ZAVlib_video_frame_v2_t frame{};
        for (int i = 0; i < 2; ++i) {
            video_message_desc desc;
            desc.fourcc = type == 7 ? fourcc_TVK7 : fourcc_TVK2;
            desc.width = width;
            desc.height = height;
            desc.structure = i == 0 ? picture_field_0 : picture_field_1;
            desc.payload = i == 0 ? f0 : f1;
            packet_buffer* m = make_video_message(desc);
            // The first field produces nothing. The second completes the woven frame.
            EXPECT_EQ(i == 1, state.decode_packet(*m, frame)) << type;
            m->release();
        }
        ASSERT_EQ(expected, frame.fourcc_code);
        ASSERT_EQ(2 * height, frame.height);
        const int32_t stride = 2 * width;
        ASSERT_EQ(stride, frame.stride_bytes);
        const auto direct0 =
            tervik_direct(f0, width, height, type, expected, stride, picture_size(expected, stride, height));
        const auto direct1 =
            tervik_direct(f1, width, height, type, expected, stride, picture_size(expected, stride, height));
        ASSERT_FALSE(direct0.empty());
        for (int p = 0; p < planes; ++p) {
            for (int y = 0; y < 2 * height; ++y) {
                const auto& direct = y % 2 == 0 ? direct0 : direct1;
                ASSERT_EQ(0, std::memcmp(frame.data + (int64_t{p} * 2 * height + y) * stride,
                                         direct.data() + (int64_t{p} * height + y / 2) * stride, stride))
                    << "type " << type << " plane " << p << " line " << y;
            }
        }
        state.free_frame(frame, false);
    }
}

// An application allocator handing out guarded pictures, so a woven field that strays faults or
// changes a canary.
struct guarded_allocator {
    std::vector<std::unique_ptr<guarded_plane>> planes;
    static bool allocate(void* user, ZAVlib_video_frame_v2_t* f) {
        auto* self = static_cast<guarded_allocator*>(user);
        // Every allocation is sized at 4 bytes per pixel, whatever format is asked for.
        const int bpp = 4;
        self->planes.push_back(
            std::make_unique<guarded_plane>(int64_t{f->width} * bpp, f->height, f->width * bpp, 0, true));
        f->data = self->planes.back()->data();
        f->stride_bytes = f->width * bpp;
        return true;
    }
    // release does nothing; the planes are freed when the allocator is destroyed.
    static bool release(void*, ZAVlib_video_frame_v2_t*) { return true; }
};

TEST(TervikMatrix, WovenFieldPairStaysInsideItsPicture) {
    const codec_services services = tervik_services();
    test_owner owner;
    guarded_allocator app;
    owner.video_allocator().set(&app, &guarded_allocator::allocate, &guarded_allocator::release);
    video_output_settings settings;
    int32_t audio_level = 0;
    // Colour format 0 with an alpha stream delivers BGRA, which is what the fixed 4 bytes per
    // pixel above cover.
    ASSERT_TRUE(video_settings_for_colour_format(0, settings, audio_level));
    receive_video_state state(owner.video_allocator(), settings, services, {});
    const auto f0 = tervik_encode(width, height, 7, 3);
    const auto f1 = tervik_encode(width, height, 7, 4);
    ZAVlib_video_frame_v2_t frame{};
    for (int i = 0; i < 2; ++i) {
        video_message_desc desc;
        desc.fourcc = fourcc_TVK7;
        desc.width = width;
        desc.height = height;
        desc.structure = i == 0 ? picture_field_0 : picture_field_1;
        desc.payload = i == 0 ? f0 : f1;
        packet_buffer* m = make_video_message(desc);
        EXPECT_EQ(i == 1, state.decode_packet(*m, frame));
        m->release();
    }
    ASSERT_EQ(fourcc_BGRA, frame.fourcc_code);
    // A woven pair takes a single allocation.
    ASSERT_EQ(1u, app.planes.size());
    // Any write past the picture changes a guard, and that shows here.
    EXPECT_TRUE(app.planes[0]->outside_unchanged()) << app.planes[0]->outside_changes();
    const auto direct1 = tervik_direct(f1, width, height, 7, fourcc_BGRA, width * 4, size_t{width} * 4 * height);
    // The last woven line has to be the last line of field 1, so the weaving reached the end of
    // the picture without going past it.
    EXPECT_EQ(0, std::memcmp(app.planes[0]->row(2 * height - 1), direct1.data() + (height - 1) * width * 4, width * 4));
    state.free_frame(frame, false);
}

}  // namespace
}  // namespace zav::testing
