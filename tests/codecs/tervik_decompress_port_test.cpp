/*
 * Checks the Tervik decompress port against the decoder called directly. Pictures come from the
 * encoder, or are written bit by bit for the 4:4:4 types, then are decoded with tvk_decoder into
 * reference planes in two output classes. expected_output lays those planes out as the port must
 * write them for each requested FourCC at a padded stride. Each test builds a port from a format
 * and payload, then calls process, which takes the frame, and get_frame, which writes it into the
 * caller's buffer. Further tests feed damaged payloads, refused formats and requests, and an odd
 * width into exactly sized guarded buffers.
 */
#include "codecs/tervik_decompress_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/tervik/tvk_bit_writer.h"
#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder_slice.h"
#include "codec/tervik/tvk_length_field.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/codec/tervik/tvk_test_pictures.h"
#include "tests/codecs/codec_test_support.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
using Processing::ZAV::Codecs::details::video_codec_impl::tervik::decompress_port;

// Copies f with another FourCC, used to name the layout requested from get_frame.
codec_video_format with_fourcc(codec_video_format f, uint32_t fourcc_value) {
    f.FourCC = fourcc_value;
    return f;
}

// A 4:4:4 picture written by hand (the encoder codes 4:2:2 and 4:2:0 only): one 16x16 macroblock.
bytes hand_444(uint32_t type) {
    // Writes a first byte of 90, not above 100, which decode_directly reads as the non-skip form.
    // Two 24-bit fields follow; the second is written as 0 and later ORed with byte_count() - 4
    // once the blocks are in place.
    const tvk_code_tables* t = tvk_init_tables_once();
    bytes out(64, 0);
    tvk_bit_writer w;
    w.init(out.data(), out.size());
    w.put_bits(90, 8);
    w.put_bits(4, 24);
    w.put_bits(0, 24);
    // Each block is flat: one DC difference code from the luma or chroma table, then the
    // end-of-block code, bit-reversed over its 4 bits.
    auto block = [&](int difference, bool luma) {
        const uint32_t dc = tvk_encoder_dc_code(t, difference, luma);
        w.put_bits(tvk_entry_bits(dc), tvk_entry_length(dc));
        w.put_bits(tvk_reverse_code(tvk_end_of_block_code.code, 4), 4);
    };
    // Four luma blocks with no DC change come first. Eight chroma blocks follow, where only the
    // first block of each group of four changes the DC.
    for (int i = 0; i < 4; ++i) block(0, true);
    for (int d : {224, 0, 0, 0, -400, 0, 0, 0}) block(d, false);
    // Type 9 appends four more blocks, coded with the luma table.
    if (type == 9) {
        for (int d : {-1016, 0, 0, 0}) block(d, true);
    }
    // Aligns to a byte so byte_count() covers whole bytes before the length is ORed in. Three
    // trailing 24-bit fields of value 3 end the picture, and the buffer is cut to the bytes
    // written.
    w.align();
    w.or_length24(4, static_cast<uint32_t>(w.byte_count() - 4));
    for (int i = 0; i < 3; ++i) w.put_bits(3, 24);
    out.resize(w.byte_count());
    return out;
}

// A coded picture of `type` at width x lines; frame_format picks how it is coded (fields: lines is the
// field's height). skip: the skip-block form.
bytes encode(uint32_t type, int width, int lines, int frame_format, bool skip = false, int coded_width = 0) {
    // Types 4 and 9 ignore width, lines and frame_format: they are always one 16x16 macroblock in
    // progressive form.
    if (type == 4 || type == 9) return hand_444(type);
    const int w = coded_width != 0 ? coded_width : width;
    const bool alpha = type == 7;
    const int frame_lines = frame_format == 3 ? lines : lines;
    // Type 7 is the only encoded type given an alpha source; make_picture builds it at the coded
    // width w, which may exceed width.
    tvk_test::source_picture source =
        tvk_test::make_picture(alpha ? tvk_source_uyva : tvk_source_uyvy, w, frame_lines, alpha, 11 + type, 1);
    test_encoder e;
    // Quality 80; the fourth argument turns the skip-block form on.
    EXPECT_TRUE(e.init(w, frame_lines, 80, skip ? 1 : 0, alpha ? tvk_source_uyva : tvk_source_uyvy, type));
    // Room for 8 bytes per pixel on a picture padded by 16 on each axis.
    bytes out(static_cast<size_t>(8 * (w + 16) * (frame_lines + 16)));
    size_t n = 0;
    // The skip form is coded as field 0 whatever frame_format says. Frame format 0 codes a
    // progressive frame, 3 an interleaved frame, and 1 or 2 field 0 or field 1.
    if (skip || frame_format == 0) {
        n = skip ? tvk_encoder_encode_field(e.get(), &source.picture, out.data(), out.size(), 0)
                 : tvk_encoder_encode_progressive(e.get(), &source.picture, out.data(), out.size());
    } else if (frame_format == 3) {
        n = tvk_encoder_encode_interleaved(e.get(), &source.picture, out.data(), out.size());
    } else {
        n = tvk_encoder_encode_field(e.get(), &source.picture, out.data(), out.size(), frame_format - 1);
    }
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// The decoder called directly: class 0 (UYVY + 8-bit alpha) or 16 (Y, UV, 16-bit alpha) in tight planes
// of whole pixel pairs.
struct direct_output {
    int width = 0, lines = 0;
    int colour_stride = 0, alpha_stride = 0;
    bytes p0, p1, p2;
};

direct_output decode_directly(uint32_t type, const bytes& picture, int width, int lines, int frame_format,
                              int output_class) {
    // The skip form is told apart by a first byte above 100.
    const bool skip = picture[0] > 100;
    const bool fields = frame_format == 1 || frame_format == 2;
    tvk_decoder d{};
    // For a field the decoder is set up with the full frame height, twice the field's lines; skip
    // and progressive pictures use lines unchanged.
    const int height = skip || !fields ? lines : 2 * lines;
    EXPECT_TRUE(tvk_decoder_init(&d, type, width, height, false, skip || !fields, 0));
    direct_output o;
    o.width = width;
    o.lines = lines;
    // Planes hold whole pixel pairs: width 1921 gives 961 pairs and a colour stride of 3844 bytes,
    // two more than 2*1921, a tail that crop later removes.
    const int pairs = (width + 1) / 2;
    o.colour_stride = 4 * pairs;
    // Class 16 alpha takes 16 bits per sample and class 0 alpha 8 bits, both rounded up to whole
    // pairs.
    o.alpha_stride = output_class == 16 ? 4 * pairs : 2 * pairs;
    o.p0.assign(static_cast<size_t>(o.colour_stride) * lines, 0);
    if (output_class == 16) o.p1.assign(o.p0.size(), 0);
    o.p2.assign(static_cast<size_t>(o.alpha_stride) * lines, 0);
    bytes input = picture;
    // For field 1 outside the skip form, the 24-bit field at byte 1 of this copy is overwritten
    // with 4; the caller's picture stays as it is.
    if (frame_format == 2 && !skip) tvk_write_length24(input.data() + 1, 4);
    // The decoder gets tvk_decoder_input_padding zero bytes past the picture, while the size
    // passed stays picture.size().
    input.resize(input.size() + tvk_decoder_input_padding, 0);
    uint8_t* p1 = output_class == 16 ? o.p1.data() : nullptr;
    const int s1 = output_class == 16 ? o.colour_stride : 0;
    bool ok;
    if (skip || !fields) {
        ok = tvk_decoder_decode_picture(&d, input.data(), picture.size(), o.p0.data(), o.colour_stride, p1, s1,
                                        o.p2.data(), o.alpha_stride, output_class);
    } else {
        ok = tvk_decoder_decode_field(&d, input.data(), picture.size(), o.p0.data(), o.colour_stride, p1, s1,
                                      o.p2.data(), o.alpha_stride, frame_format - 1, output_class);
    }
    EXPECT_TRUE(ok);
    tvk_decoder_destroy(&d);
    return o;
}

// Rows of `row_bytes` out of a plane of `stride`.
bytes crop(const bytes& plane, int stride, int row_bytes, int rows) {
    bytes out;
    for (int r = 0; r < rows; ++r) {
        out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(r) * stride,
                   plane.begin() + static_cast<std::ptrdiff_t>(r) * stride + row_bytes);
    }
    return out;
}

// What the port must write for a request, built from the direct decode: the planes one after the other
// at the caller's stride T.
bytes expected_output(uint32_t stream_fourcc, uint32_t request, const direct_output& d8, const direct_output& d16,
                      int T) {
    // d8 is the class 0 decode and d16 the class 16 decode of one picture; H is the number of
    // lines written, per field for field formats.
    const int W = d8.width, H = d8.lines;
    const bool alpha_stream = stream_fourcc == fourcc("TVK7") || stream_fourcc == fourcc("TVK9");
    bytes out;
    // Copies row_bytes from each of H rows and pads the row with zeros to dst_stride, which
    // matches a zero-filled destination whose row tails the port leaves alone.
    auto put = [&](const bytes& plane, int stride, int row_bytes, int dst_stride) {
        for (int r = 0; r < H; ++r) {
            bytes row(static_cast<size_t>(dst_stride), 0);
            std::memcpy(row.data(), plane.data() + static_cast<size_t>(r) * stride, static_cast<size_t>(row_bytes));
            out.insert(out.end(), row.begin(), row.end());
        }
    };
    if (request == fourcc("UYVY") || request == fourcc("UYVA")) {
        put(d8.p0, d8.colour_stride, 2 * W, T);
        // UYVA's alpha plane follows the colour rows at half the stride, one byte per pixel.
        if (request == fourcc("UYVA")) put(d8.p2, d8.alpha_stride, W, T / 2);
    } else if (request == fourcc("P216") || request == fourcc("PA16")) {
        put(d16.p0, d16.colour_stride, 2 * W, T);
        put(d16.p1, d16.colour_stride, 2 * W, T);
        // PA16 adds the 16-bit alpha plane at the full stride.
        if (request == fourcc("PA16")) put(d16.p2, d16.alpha_stride, 2 * W, T);
    } else {
        // RGB requests convert the class 0 planes with the 709 matrix argument. The alpha plane
        // feeds BGRA and RGBA only for TVK7 and TVK9 streams, and the X formats never read it.
        bytes rgb(static_cast<size_t>(T) * H, 0);
        const uint8_t* s = d8.p0.data();
        const uint8_t* a = d8.p2.data();
        const int S = d8.colour_stride, A = d8.alpha_stride;
        if (request == fourcc("BGRA")) {
            if (alpha_stream)
                kernels::uyva_to_bgra(s, S, a, A, rgb.data(), T, W, H, 709);
            else
                kernels::uyvy_to_bgra(s, S, rgb.data(), T, W, H, 709);
        } else if (request == fourcc("RGBA")) {
            if (alpha_stream)
                kernels::uyva_to_rgba(s, S, a, A, rgb.data(), T, W, H, 709);
            else
                kernels::uyvy_to_rgba(s, S, rgb.data(), T, W, H, 709);
        } else if (request == fourcc("BGRX")) {
            kernels::uyvy_to_bgrx(s, S, rgb.data(), T, W, H, 709);
        } else if (request == fourcc("RGBX")) {
            kernels::uyvy_to_rgbx(s, S, rgb.data(), T, W, H, 709);
        } else {
            kernels::uyvy_to_rgb24(s, S, rgb.data(), T, W, H, 709);
        }
        out = rgb;
    }
    return out;
}

// Bytes per pixel of the first plane: 3 for RGB, 4 for the 32-bit RGB layouts, and 2 for UYVY,
// UYVA and the 16-bit luma plane of P216 and PA16.
int bytes_per_pixel(uint32_t request) {
    if (request == fourcc("RGB ")) return 3;
    if (request == fourcc("BGRA") || request == fourcc("RGBA") || request == fourcc("BGRX") ||
        request == fourcc("RGBX")) {
        return 4;
    }
    return 2;
}

// Rows of the destination buffer the request writes, at stride T.
int planes_of(uint32_t request) {
    // The destination is sized as planes_of(request) blocks of lines rows at stride T.
    if (request == fourcc("PA16")) return 3;
    if (request == fourcc("P216")) return 2;
    if (request == fourcc("UYVA")) return 2;  // the alpha plane's rows are half a stride, counted as whole
    return 1;
}

// Crosses each stream type with each frame format, the skip form and each request. The
// hand-written 4:4:4 types run only progressive and without skip, at 16x16, and the skip form runs
// only with frame format 0.
TEST(TervikDecompressPort, EveryTypeFrameFormatAndOutput) {
    const char* streams[] = {"TVK0", "TVK2", "TVK7", "TVK4", "TVK9"};
    const char* requests[] = {"UYVY", "UYVA", "P216", "PA16", "BGRA", "RGBA", "BGRX", "RGBX", "RGB "};
    for (const char* stream : streams) {
        const uint32_t sf = fourcc(*reinterpret_cast<const char(*)[5]>(stream));
        // The type number is the FourCC's fourth character, so TVK7 gives 7.
        const uint32_t type = static_cast<uint32_t>(stream[3] - '0');
        const bool hand = type == 4 || type == 9;
        const int W = hand ? 16 : 64;
        for (int ff = 0; ff <= 3; ++ff) {
            if (hand && ff != 0) continue;
            for (bool skip : {false, true}) {
                if (skip && (hand || ff != 0)) continue;
                // Field formats decode 16 lines per field; progressive and interleaved pictures
                // have 32 lines, or 16 for the hand-written ones.
                const int lines = (ff == 1 || ff == 2) ? 16 : (hand ? 16 : 32);
                const bytes picture = encode(type, W, lines, ff, skip);
                const direct_output d8 = decode_directly(type, picture, W, lines, ff, 0);
                const direct_output d16 = decode_directly(type, picture, W, lines, ff, 16);
                codec_video_format in = video_format(sf, W, lines, ff);
                decompress_port port(in, picture.data(), static_cast<int64_t>(picture.size()));
                ASSERT_FALSE(port.refused());
                for (const char* request : requests) {
                    const uint32_t rf = fourcc(*reinterpret_cast<const char(*)[5]>(request));
                    const std::string where =
                        std::string(stream) + " ff " + std::to_string(ff) + (skip ? " skip " : " plain ") + request;
                    bytes payload = picture;
                    // For field 1 outside the skip form, the port is given the payload size in the
                    // 24-bit field at byte 1.
                    if (ff == 2 && !skip) tvk_write_length24(payload.data() + 1, static_cast<uint32_t>(payload.size()));
                    // Kept to show that process and get_frame leave the payload bytes unchanged.
                    const bytes before = payload;
                    codec_video_format out;
                    ASSERT_TRUE(port.process(out, in, payload.data(), static_cast<int64_t>(payload.size()))) << where;
                    // Types 7 and 9 carry alpha, so the port reports UYVA; the other types report
                    // UYVY.
                    EXPECT_EQ(type == 7 || type == 9 ? fourcc("UYVA") : fourcc("UYVY"), out.FourCC) << where;
                    // Stride T leaves 8 spare bytes per row: for RGB at W = 64 it is 3*64+8 = 200,
                    // and for UYVY 2*64+8 = 136.
                    const int T = bytes_per_pixel(rf) * W + 8;
                    bytes dst(static_cast<size_t>(T) * lines * planes_of(rf), 0);
                    codec_video_format request_format = in;
                    request_format.FourCC = rf;
                    codec_video_format next;
                    ASSERT_TRUE(port.get_frame(next, request_format, dst.data(), T)) << where;
                    // Once the frame is handed over, next reports FourCC 0.
                    EXPECT_EQ(0u, next.FourCC) << where;
                    const bytes expected = expected_output(sf, rf, d8, d16, T);
                    // Compare the bytes each row owns; the row tails stay 0.
                    ASSERT_GE(dst.size(), expected.size()) << where;
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin())) << where;
                    EXPECT_EQ(before, payload) << where;
                    // A second get writes nothing.
                    bytes untouched(dst.size(), 0xEE);
                    EXPECT_TRUE(port.get_frame(next, request_format, untouched.data(), T)) << where;
                    EXPECT_EQ(bytes(dst.size(), 0xEE), untouched) << where;
                }
            }
        }
    }
}

// Per its name, the payload sits at a protected page of a guarded plane, so decoding must not read
// beyond its size. Damaged pictures are accepted by process and fail only in get_frame.
TEST(TervikDecompressPort, PayloadAtAProtectedPageAndDamagedPictures) {
    const bytes picture = encode(2, 64, 32, 0);
    guarded_plane source(static_cast<int64_t>(picture.size()), 1, static_cast<int>(picture.size()), 0, true);
    source.set_pixels(picture);
    const codec_video_format in = video_format(fourcc("TVK2"), 64, 32);
    decompress_port port(in, source.data(), static_cast<int64_t>(picture.size()));
    // 128 bytes per row hold 64 UYVY pixels, and there are 32 rows.
    bytes dst(128 * 32);
    codec_video_format out, next;
    ASSERT_TRUE(port.process(out, in, source.data(), static_cast<int64_t>(picture.size())));
    EXPECT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));

    // Half a picture: accepted by process, failed by get_frame.
    bytes truncated(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(picture.size() / 2));
    ASSERT_TRUE(port.process(out, in, truncated.data(), static_cast<int64_t>(truncated.size())));
    EXPECT_FALSE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));
    bytes corrupt = picture;
    // Overwrites the 24-bit field at byte 4 with its largest value.
    tvk_write_length24(corrupt.data() + 4, 0xFFFFFF);
    ASSERT_TRUE(port.process(out, in, corrupt.data(), static_cast<int64_t>(corrupt.size())));
    EXPECT_FALSE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));
    // The failed frame is dropped: nothing is pending any more.
    EXPECT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));
}

TEST(TervikDecompressPort, RefusalsKeepOrDropTheFrame) {
    const bytes picture = encode(2, 64, 32, 0);
    const codec_video_format in = video_format(fourcc("TVK2"), 64, 32);
    decompress_port port(in, picture.data(), static_cast<int64_t>(picture.size()));
    bytes p = picture;
    codec_video_format out, next;
    bytes dst(128 * 32 * 2);
    // A frame format outside 0..3, a size beyond the limits, a null payload with bytes: refused.
    codec_video_format bad = in;
    bad.frame_format = 4;
    EXPECT_FALSE(port.process(out, bad, p.data(), static_cast<int64_t>(p.size())));
    EXPECT_EQ(0u, out.size);
    bad = in;
    bad.xres = max_video_dimension + 2;
    EXPECT_FALSE(port.process(out, bad, p.data(), static_cast<int64_t>(p.size())));
    EXPECT_FALSE(port.process(out, in, nullptr, 10));
    // Mismatching, unknown or too narrow requests leave the frame pending.
    ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
    codec_video_format request = in;
    // 16 lines do not match the frame's 32.
    request.yres = 16;
    request.FourCC = fourcc("UYVY");
    EXPECT_FALSE(port.get_frame(next, request, dst.data(), 128));
    request = with_fourcc(in, fourcc("NV12"));
    EXPECT_FALSE(port.get_frame(next, request, dst.data(), 128));
    // 127 is one byte short of a 64-pixel UYVY row.
    EXPECT_FALSE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 127));
    EXPECT_FALSE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), nullptr, 128));
    // UYVY, then P216, then UYVY: the decoder follows each request.
    EXPECT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));
    // The first UYVY decode, kept to compare with the decode after switching to P216 and back.
    const bytes first(dst.begin(), dst.begin() + 128 * 32);
    request = in;
    request.FourCC = fourcc("P216");
    // Each successful get_frame takes the frame, so the payload goes through process again before
    // every request.
    ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
    EXPECT_TRUE(port.get_frame(next, request, dst.data(), 128));
    ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
    std::fill(dst.begin(), dst.end(), 0);
    EXPECT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), dst.data(), 128));
    EXPECT_EQ(first, bytes(dst.begin(), dst.begin() + 128 * 32));
    // A FourCC the port does not decode empties the stream.
    codec_video_format other = in;
    other.FourCC = fourcc("TVK3");
    EXPECT_FALSE(port.process(out, other, p.data(), static_cast<int64_t>(p.size())));
    // TVK3 is refused at construction as well as by process, and so is a negative payload size.
    decompress_port refused(other, p.data(), 10);
    EXPECT_TRUE(refused.refused());
    decompress_port negative(in, p.data(), -1);
    EXPECT_TRUE(negative.refused());
}

// An odd width: the picture is coded at 1922 in skip-block form and declared 1921; destinations of exactly
// 2 x 1921 bytes per row must see nothing written past them, progressive or as a woven field pair.
TEST(TervikDecompressPort, OddWidthWritesNothingOutside) {
    const int W = 1921, lines = 16;
    // Coded at width 1922 in skip form; the decoder and the port are told 1921.
    const bytes picture = encode(2, W, lines, 0, true, 1922);
    const direct_output d8 = decode_directly(2, picture, W, lines, 0, 0);
    const direct_output d16 = decode_directly(2, picture, W, lines, 0, 16);
    // The reference UYVY with the whole-pair tail cut, leaving 2*1921 bytes per row.
    const bytes expected_uyvy = crop(d8.p0, d8.colour_stride, 2 * W, lines);
    {
        // Progressive, UYVY and P216 (two planes of 2W bytes per row in one guarded plane).
        codec_video_format in = video_format(fourcc("TVK2"), W, lines, 0);
        decompress_port port(in, picture.data(), static_cast<int64_t>(picture.size()));
        bytes p = picture;
        codec_video_format out, next;
        // A guarded plane of exactly lines rows of 2W bytes at stride 2W, so any write past those
        // rows shows in outside_unchanged.
        guarded_plane uyvy(2 * W, lines, 2 * W);
        ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
        ASSERT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), uyvy.data(), 2 * W));
        EXPECT_TRUE(uyvy.outside_unchanged()) << uyvy.outside_changes();
        EXPECT_EQ(expected_uyvy, uyvy.pixels());
        // P216 writes the Y plane and then the UV plane, so the plane needs 2*lines rows of 2W
        // bytes.
        guarded_plane p216(2 * W, 2 * lines, 2 * W);
        codec_video_format request = in;
        request.FourCC = fourcc("P216");
        ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
        ASSERT_TRUE(port.get_frame(next, request, p216.data(), 2 * W));
        EXPECT_TRUE(p216.outside_unchanged()) << p216.outside_changes();
        bytes expected = crop(d16.p0, d16.colour_stride, 2 * W, lines);
        const bytes uv = crop(d16.p1, d16.colour_stride, 2 * W, lines);
        expected.insert(expected.end(), uv.begin(), uv.end());
        EXPECT_EQ(expected, p216.pixels());
    }
    {
        // Two fields woven into one frame: each field at twice the frame's stride.
        guarded_plane frame(2 * W, 2 * lines, 2 * W);
        for (int field = 0; field < 2; ++field) {
            // Frame format 1 + field picks field 0 or field 1, each decoded from the same
            // skip-form picture.
            codec_video_format in = video_format(fourcc("TVK2"), W, lines, 1 + field);
            decompress_port port(in, picture.data(), static_cast<int64_t>(picture.size()));
            bytes p = picture;
            codec_video_format out, next;
            ASSERT_TRUE(port.process(out, in, p.data(), static_cast<int64_t>(p.size())));
            // Field 0 starts at row 0 and field 1 at row 1; stride 4W steps over the other field's
            // rows.
            ASSERT_TRUE(port.get_frame(next, with_fourcc(in, fourcc("UYVY")), frame.row(field), 4 * W));
        }
        EXPECT_TRUE(frame.outside_unchanged()) << frame.outside_changes();
        const bytes woven = frame.pixels();
        // Both fields come from one picture, so for even r woven rows r and r+1 each equal
        // reference row r/2.
        for (int r = 0; r < 2 * lines; ++r) {
            ASSERT_TRUE(std::equal(expected_uyvy.begin() + (r / 2) * 2 * W, expected_uyvy.begin() + (r / 2 + 1) * 2 * W,
                                   woven.begin() + r * 2 * W))
                << r;
        }
    }
}

}  // namespace
}  // namespace zav::testing
