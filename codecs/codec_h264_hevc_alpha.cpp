/*
 * Splits the double-height pictures of an inner H.264 or HEVC decoder into colour and alpha.
 * process checks the packet's inner codec, doubles the height for the inner holder and queues each
 * frame's aspect ratio. announce rewrites each inner record that comes out as the alpha format at
 * half height, taking the oldest queued aspect. get_frame fetches the 8-bit UYVY or 16-bit P216
 * double picture into an internal buffer, announces the next picture, and converts the upper half
 * (colour) and the lower half (alpha) into the requested layout.
 */
#include "codecs/codec_h264_hevc_alpha.h"

#include "codecs/compressed_packet_header.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/packed/alpha_planes.h"
#include "kernels/packed/plane_copy.h"
#include "kernels/packed/planes_16bit.h"
#include "kernels/packed/uyvy_to_planar.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

namespace {

constexpr size_t max_queued_aspects = 32;

enum class split { none, uyva, uyvy, nv12, bgra, rgba, pa16, p216 };

// Maps a requested FourCC to a conversion. 8-bit pictures cannot give PA16 or P216, and 16-bit
// ones cannot give NV12.
split split_of(uint32_t f, bool sixteen) {
    if (f == fourcc("UYVA")) return split::uyva;
    if (f == fourcc("UYVY")) return split::uyvy;
    if (f == fourcc("NV12")) return sixteen ? split::none : split::nv12;
    if (f == fourcc("BGRA") || f == fourcc("BGRX")) return split::bgra;
    if (f == fourcc("RGBA") || f == fourcc("RGBX")) return split::rgba;
    if (f == fourcc("PA16")) return sixteen ? split::pa16 : split::none;
    if (f == fourcc("P216")) return sixteen ? split::p216 : split::none;
    return split::none;
}

// The least destination stride for width w: one byte per pixel for NV12's luma rows, four for
// BGRA/RGBA, and two for UYVY and the 16-bit planes.
int64_t split_row_bytes(split s, int64_t w) {
    if (s == split::nv12) return w;
    if (s == split::bgra || s == split::rgba) return 4 * w;
    return 2 * w;
}

}  // namespace

codec_h264_hevc_alpha::codec_h264_hevc_alpha(const codec_video_format& in, const uint8_t*, int64_t, uint64_t flags)
    : inner_(flags) {
    refused_ = !(in.FourCC == fourcc("A264") || in.FourCC == fourcc("AEVC"));
}

void codec_h264_hevc_alpha::announce(codec_video_format& out) {
    // Taken from each inner record announced, so it describes the next picture get_frame will
    // fetch.
    sixteen_bit_ = out.FourCC == fourcc("P216");
    out.FourCC = sixteen_bit_ ? fourcc("PA16") : fourcc("UYVA");
    out.has_alpha = 1;
    out.yres /= 2;
    if (!aspects_.empty()) {
        out.picture_aspect_ratio = aspects_.front();
        aspects_.pop_front();
    }
}

bool codec_h264_hevc_alpha::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload,
                                    int64_t count) {
    out = {};
    compressed_packet_header header;
    if (!payload_acceptable(payload, count) || !read_compressed_packet_header(payload, count, header)) return false;
    // Only a plain codec may sit inside: "A264" naming itself would nest decoders without end.
    if (header.codec != fourcc("H264") && header.codec != fourcc("HEVC")) return false;
    codec_video_format inner = in;
    inner.FourCC = header.codec;
    inner.yres = in.yres * 2;
    if (in.yres <= 0 || !video_size_acceptable(inner)) return false;
    // A new inner codec or size drops the aspects queued for the old stream.
    if (inner.FourCC != inner_fourcc_ || inner.xres != inner_xres_ || inner.yres != inner_yres_) {
        aspects_.clear();
        inner_fourcc_ = inner.FourCC;
        inner_xres_ = inner.xres;
        inner_yres_ = inner.yres;
    }
    if (!inner_.process(out, inner, payload, count)) return false;
    // Pushed after the inner process succeeds. When the inner decoder gives this frame's picture
    // at once, announce pops it right away, so the queue pairs frames and pictures first in, first
    // out.
    aspects_.push_back(in.picture_aspect_ratio);
    if (aspects_.size() > max_queued_aspects) aspects_.pop_front();
    if (out.FourCC != 0) announce(out);
    return true;
}

bool codec_h264_hevc_alpha::get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* D,
                                      int64_t dst_stride) {
    out = {};
    const bool sixteen = sixteen_bit_;  // of the picture about to be fetched
    const split to = split_of(request.FourCC, sixteen);
    const int64_t W = request.xres;
    const int64_t H = request.yres;
    if (to == split::none || D == nullptr || W < 1 || H < 1 || W > max_video_dimension || 2 * H > max_video_dimension ||
        W * 2 * H > max_video_pixels || dst_stride < split_row_bytes(to, W) || dst_stride > INT32_MAX / 4) {
        return false;
    }
    // S = 2W is the row size of both inner layouts: UYVY has 2 bytes per pixel, and P216's luma
    // and interleaved half-width chroma rows are each 2 bytes per pixel column. For 1920 x 1080
    // this needs 3840 x 2160 bytes for 8-bit and twice that for 16-bit.
    const int64_t S = 2 * W;
    const auto T = static_cast<int>(dst_stride);
    const size_t need = static_cast<size_t>((sixteen ? 2 : 1) * 2 * H * S);
    if (double_picture_.size() < need) double_picture_.resize(need);
    codec_video_format inner_request = request;
    inner_request.FourCC = sixteen ? fourcc("P216") : fourcc("UYVY");
    inner_request.yres = static_cast<int32_t>(2 * H);
    if (!inner_.get_frame(out, inner_request, double_picture_.data(), S)) {
        out = {};
        return false;
    }
    // Announcing the next picture may change sixteen_bit_, so the local copy taken above decides
    // the split below.
    if (out.FourCC != 0) announce(out);

    namespace k = zav::kernels;
    const int w = static_cast<int>(W), h = static_cast<int>(H), s = static_cast<int>(S);
    uint8_t* P = double_picture_.data();
    if (!sixteen) {
        // The lower half of the UYVY double picture, whose luma carries alpha.
        uint8_t* A = P + H * S;
        switch (to) {
            case split::uyva:
                k::copy_uyvy(P, s, D, T, w, h);
                // UYVA layout: the UYVY picture first, then at D + H x T an alpha plane whose
                // stride is half the destination's.
                k::uyvy_to_alpha(A, s, D + H * T, T / 2, w, h, false);
                return true;
            case split::uyvy: k::copy_uyvy(P, s, D, T, w, h); return true;
            case split::nv12: k::uyvy_to_nv12(P, s, D, T, D + H * T, T, w, h); return true;
            case split::bgra:
            case split::rgba: {
                // Alpha is held as a packed W x H byte plane, the conversion's alpha input.
                if (rgb_scratch_.size() < static_cast<size_t>(W * H)) rgb_scratch_.resize(static_cast<size_t>(W * H));
                k::uyvy_to_alpha(A, s, rgb_scratch_.data(), w, w, h, false);
                if (to == split::bgra) {
                    k::uyva_to_bgra_bt709(P, s, rgb_scratch_.data(), w, D, T, w, h);
                } else {
                    k::uyva_to_rgba_bt709(P, s, rgb_scratch_.data(), w, D, T, w, h);
                }
                return true;
            }
            default: return false;
        }
    }
    // P216 double picture: a Y plane of 2H rows whose lower half is alpha, then the chroma plane,
    // whose upper H rows belong to the colour picture.
    uint8_t* Y = P;
    uint8_t* A = P + H * S;
    uint8_t* UV = P + 2 * H * S;
    switch (to) {
        // PA16 layout: luma at D, chroma at D + H x T and alpha at D + 2H x T, each row 2w bytes.
        // The fall-through writes the first two.
        case split::pa16: k::copy_plane(A, s, D + 2 * H * T, T, 2 * w, h); [[fallthrough]];
        case split::p216:
            k::copy_plane(Y, s, D, T, 2 * w, h);
            k::copy_plane(UV, s, D + H * T, T, 2 * w, h);
            return true;
        case split::uyva:
            k::p216_to_uyvy(Y, s, UV, s, D, T, w, h);
            k::plane16_to_plane8(A, s, D + H * T, T / 2, w, h);
            return true;
        case split::uyvy: k::p216_to_uyvy(Y, s, UV, s, D, T, w, h); return true;
        case split::bgra:
        case split::rgba: {
            // Colour as 8-bit UYVY in the first H x S bytes, followed by alpha as a plane W bytes
            // wide.
            const size_t scratch = static_cast<size_t>(2 * H * S);
            if (rgb_scratch_.size() < scratch) rgb_scratch_.resize(scratch);
            uint8_t* colour = rgb_scratch_.data();
            uint8_t* alpha = colour + H * S;
            k::p216_to_uyvy(Y, s, UV, s, colour, s, w, h);
            k::plane16_to_plane8(A, s, alpha, w, w, h);
            if (to == split::bgra) {
                k::uyva_to_bgra_bt709(colour, s, alpha, w, D, T, w, h);
            } else {
                k::uyva_to_rgba_bt709(colour, s, alpha, w, D, T, w, h);
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
