/*
 * Wraps the Tervik decoder as a video codec in two steps. process checks a Tervik frame and keeps
 * a padded private copy in pending_, and get_frame decodes that copy into the layout the caller
 * requests. The decoder is initialised lazily in get_frame and rebuilt whenever the requested
 * output FourCC, the skip-block form of the picture or the stream's format changes. Outputs the
 * decoder can write directly go straight into the caller's buffer; RGB outputs and odd widths pass
 * through scratch_ and then a copy or colour kernel.
 */
#include "codecs/tervik_decompress_port.h"

#include <cstring>

#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_length_field.h"
#include "foundation/tvk_picture_form.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "kernels/packed/plane_copy.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik {

namespace {

// The output layouts get_frame can produce; none marks any other FourCC.
enum class output_kind { none, uyvy, uyva, p216, pa16, bgra, rgba, bgrx, rgbx, rgb24 };

output_kind output_of(uint32_t f) {
    if (f == fourcc("UYVY")) return output_kind::uyvy;
    if (f == fourcc("UYVA")) return output_kind::uyva;
    if (f == fourcc("P216")) return output_kind::p216;
    if (f == fourcc("PA16")) return output_kind::pa16;
    if (f == fourcc("BGRA")) return output_kind::bgra;
    if (f == fourcc("RGBA")) return output_kind::rgba;
    if (f == fourcc("BGRX")) return output_kind::bgrx;
    if (f == fourcc("RGBX")) return output_kind::rgbx;
    if (f == fourcc("RGB ")) return output_kind::rgb24;
    return output_kind::none;
}

// The smallest accepted destination stride: 2 bytes per pixel for the 4:2:2 and 16-bit layouts, 3
// for 24-bit RGB, and 4 for the 32-bit RGB forms.
int64_t row_bytes(output_kind k, int64_t width) {
    switch (k) {
        case output_kind::uyvy:
        case output_kind::uyva:
        case output_kind::p216:
        case output_kind::pa16: return 2 * width;
        case output_kind::rgb24: return 3 * width;
        case output_kind::none: return 0;
        default: return 4 * width;
    }
}

// These outputs always go through scratch_ and a colour kernel.
bool is_rgb(output_kind k) {
    return k == output_kind::bgra || k == output_kind::rgba || k == output_kind::bgrx || k == output_kind::rgbx ||
           k == output_kind::rgb24;
}

// The colour matrix argument passed to every RGB kernel.
constexpr int bt709 = 709;

}  // namespace

// Any other FourCC gives -1, which makes the constructor, process and the factory reject it.
int decompress_port::decoder_type(uint32_t f) {
    if (f == fourcc("TVK0")) return 0;
    if (f == fourcc("TVK2")) return 2;
    if (f == fourcc("TVK4")) return 4;
    if (f == fourcc("TVK7")) return 7;
    if (f == fourcc("TVK9")) return 9;
    return -1;
}

decompress_port::decompress_port(const codec_video_format& in, const uint8_t* payload, int64_t count)
    : decoder_(std::make_unique<tvk_decoder>()) {
    // Zeroed so that initialised reads false until tvk_decoder_init sets it; the destructor and
    // get_frame both test it.
    std::memset(static_cast<void*>(decoder_.get()), 0, sizeof(tvk_decoder));
    // A count of 0 is accepted; the payload itself is not examined here.
    if (tvk_decoder_available() && count >= 0 && decoder_type(in.FourCC) >= 0) refused_ = false;
}

decompress_port::~decompress_port() {
    if (decoder_->initialised) tvk_decoder_destroy(decoder_.get());
}

bool decompress_port::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) {
    out = {};
    alpha_ = false;
    const int type = decoder_type(in.FourCC);
    // A non-Tervik frame drops the pending frame and forgets the stream format, so the next Tervik
    // frame starts a fresh stream.
    if (type < 0) {
        has_pending_ = false;
        stream_format_ = {};
        return false;
    }
    // Other rejected frames drop the pending frame but keep the stream format.
    if (!payload_acceptable(payload, count) || !video_size_acceptable(in) || in.frame_format < frame_progressive ||
        in.frame_format > frame_interleaved) {
        has_pending_ = false;
        return false;
    }
    codec_video_format result = in;
    // Types 7 and 9 carry alpha and report UYVA; the others report UYVY.
    if (type == 7 || type == 9) {
        alpha_ = true;
        result.FourCC = fourcc("UYVA");
        result.has_alpha = 1;
    } else {
        result.FourCC = fourcc("UYVY");
        result.has_alpha = 0;
    }
    auto single_field = [](const codec_video_format& f) {
        return f.frame_format == frame_field_0 || f.frame_format == frame_field_1;
    };
    // A change of width, frame height, field-versus-frame mode or FourCC starts a new stream;
    // resetting decoder_output_ makes the next get_frame rebuild the decoder.
    if (in.xres != stream_format_.xres || frame_height(in) != frame_height(stream_format_) ||
        single_field(in) != single_field(stream_format_) || in.FourCC != stream_format_.FourCC) {
        stream_format_ = in;
        decoder_output_ = 0;
    }
    // The frame format is updated on every frame, so decode_into picks the path for this frame's
    // field.
    stream_format_.frame_format = in.frame_format;
    const auto size = static_cast<size_t>(count);
    // The tail is zeroed on every frame, since a shorter frame reuses the buffer of a longer one.
    pending_.resize(size + tvk_decoder_input_padding);
    if (size > 0) std::memcpy(pending_.data(), payload, size);
    std::memset(pending_.data() + size, 0, tvk_decoder_input_padding);
    pending_size_ = size;
    has_pending_ = true;
    out = result;
    return true;
}

bool decompress_port::decode_into(uint8_t* p0, int32_t s0, uint8_t* p1, int32_t s1, uint8_t* p2, int32_t s2,
                                  int output_class, bool skip_form) {
    uint8_t* data = pending_.data();
    const size_t size = pending_size_;
    // Skip-block pictures, whole frames and interleaved frames all decode as one picture.
    if (skip_form || stream_format_.frame_format == frame_progressive ||
        stream_format_.frame_format == frame_interleaved) {
        return tvk_decoder_decode_picture(decoder_.get(), data, size, p0, s0, p1, s1, p2, s2, output_class);
    }
    if (stream_format_.frame_format == frame_field_0) {
        return tvk_decoder_decode_field(decoder_.get(), data, size, p0, s0, p1, s1, p2, s2, 0, output_class);
    }
    // A second field on its own: its header marks it as a whole picture (length field 4).
    if (size >= 4) tvk_write_length24(data + 1, 4);
    // The length rewrite touches bytes 1 to 3, so it is skipped for pictures under 4 bytes.
    return tvk_decoder_decode_field(decoder_.get(), data, size, p0, s0, p1, s1, p2, s2, 1, output_class);
}

// Decodes the pending frame once; a call with nothing pending, or an empty frame, returns true
// with out cleared.
bool decompress_port::get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                                int64_t dst_stride) {
    out = {};
    if (!has_pending_ || pending_size_ == 0) {
        has_pending_ = false;
        return true;
    }
    // A mismatch leaves the frame pending, so the caller can retry with a matching request.
    if (request.xres != stream_format_.xres || request.yres != stream_format_.yres ||
        request.frame_format != stream_format_.frame_format) {
        return false;
    }
    const output_kind kind = output_of(request.FourCC);
    const int64_t width = stream_format_.xres;
    const int64_t height = stream_format_.yres;
    if (kind == output_kind::none || dst == nullptr || dst_stride < row_bytes(kind, width) ||
        dst_stride > INT32_MAX / 4) {
        return false;
    }
    // The decoder is initialised differently for skip-block pictures, so a change of form also
    // rebuilds it.
    const bool skip = tvk_picture_is_skip_block(pending_.data(), pending_size_);
    if (decoder_output_ != request.FourCC || decoder_skip_form_ != skip) {
        if (decoder_->initialised) tvk_decoder_destroy(decoder_.get());
        const int type = decoder_type(stream_format_.FourCC);
        if (type < 0) return false;
        const bool fields =
            stream_format_.frame_format == frame_field_0 || stream_format_.frame_format == frame_field_1;
        // Skip-block pictures use yres and initialise as progressive; other pictures use the frame
        // height and are progressive unless the stream is single fields.
        const int init_height = skip ? stream_format_.yres : static_cast<int>(frame_height(stream_format_));
        const bool progressive = skip || !fields;
        tvk_decoder_init(decoder_.get(), static_cast<uint32_t>(type), stream_format_.xres, init_height, false,
                         progressive);
        decoder_output_ = request.FourCC;
        decoder_skip_form_ = skip;
    }
    // Catches an init that failed; the frame stays pending.
    if (!decoder_->initialised) return false;

    const auto T = static_cast<int32_t>(dst_stride);
    const auto W = static_cast<int>(width);
    const auto H = static_cast<int>(height);
    const bool sixteen = kind == output_kind::p216 || kind == output_kind::pa16;
    const int output_class = sixteen ? 16 : 0;
    bool ok = false;
    // The direct path needs an even width, since the decoder writes whole pixel pairs.
    if (!is_rgb(kind) && width % 2 == 0) {
        // Straight into the caller's planes.
        uint8_t* p1 = sixteen ? dst + height * T : nullptr;
        const int32_t s1 = sixteen ? T : 0;
        uint8_t* p2 = nullptr;
        int32_t s2 = 0;
        if (kind == output_kind::uyva) {
            p2 = dst + height * T;
            s2 = T / 2;
        } else if (kind == output_kind::pa16) {
            p2 = dst + 2 * height * T;
            s2 = T;
        }
        ok = decode_into(dst, T, p1, s1, p2, s2, output_class, skip);
    } else {
        // Rows of whole pixel pairs in the port's buffer, then W pixels of each row copied or converted.
        const int64_t pairs = (width + 1) / 2;
        // Example: W = 1919 gives 960 pairs, S = 3840 and Sa = 1920; each row is decoded to 1920
        // pixels and only 1919 are copied out.
        const auto S = static_cast<int32_t>(4 * pairs);   // UYVY and 16-bit rows
        const auto Sa = static_cast<int32_t>(2 * pairs);  // 8-bit alpha rows
        // Alpha is decoded only when the output keeps it; an alpha stream requested as BGRX, RGBX
        // or 24-bit RGB decodes colour alone.
        const bool want_alpha = kind == output_kind::uyva || kind == output_kind::pa16 ||
                                (alpha_ && (kind == output_kind::bgra || kind == output_kind::rgba));
        // 16-bit output needs three planes of H x S, and 8-bit output needs one colour plane and
        // one alpha plane; scratch_ only grows.
        const size_t need = sixteen ? static_cast<size_t>(3 * height * S) : static_cast<size_t>(height * (S + Sa));
        if (scratch_.size() < need) scratch_.resize(need);
        uint8_t* base = scratch_.data();
        if (sixteen) {
            // For P216 the alpha slot stays null and the last third of scratch_ is unused.
            uint8_t* a = want_alpha ? base + 2 * height * S : nullptr;
            ok = decode_into(base, S, base + height * S, S, a, want_alpha ? S : 0, 16, skip);
            if (ok) {
                zav::kernels::copy_plane(base, S, dst, T, 2 * W, H);
                zav::kernels::copy_plane(base + height * S, S, dst + height * T, T, 2 * W, H);
                if (a != nullptr) zav::kernels::copy_plane(a, S, dst + 2 * height * T, T, 2 * W, H);
            }
        } else {
            uint8_t* a = want_alpha ? base + height * S : nullptr;
            ok = decode_into(base, S, nullptr, 0, a, want_alpha ? Sa : 0, 0, skip);
            if (ok) {
                switch (kind) {
                    case output_kind::uyvy: zav::kernels::copy_plane(base, S, dst, T, 2 * W, H); break;
                    case output_kind::uyva:
                        zav::kernels::copy_plane(base, S, dst, T, 2 * W, H);
                        // The 8-bit alpha is W bytes per row, written after the colour rows at
                        // half the caller's stride.
                        zav::kernels::copy_plane(a, Sa, dst + height * T, T / 2, W, H);
                        break;
                    case output_kind::bgra:
                        // An alpha stream takes its alpha from the decoded plane; otherwise the
                        // colour-only kernel is used.
                        if (a != nullptr) {
                            zav::kernels::uyva_to_bgra(base, S, a, Sa, dst, T, W, H, bt709);
                        } else {
                            zav::kernels::uyvy_to_bgra(base, S, dst, T, W, H, bt709);
                        }
                        break;
                    case output_kind::rgba:
                        if (a != nullptr) {
                            zav::kernels::uyva_to_rgba(base, S, a, Sa, dst, T, W, H, bt709);
                        } else {
                            zav::kernels::uyvy_to_rgba(base, S, dst, T, W, H, bt709);
                        }
                        break;
                    case output_kind::bgrx: zav::kernels::uyvy_to_bgrx(base, S, dst, T, W, H, bt709); break;
                    case output_kind::rgbx: zav::kernels::uyvy_to_rgbx(base, S, dst, T, W, H, bt709); break;
                    case output_kind::rgb24: zav::kernels::uyvy_to_rgb24(base, S, dst, T, W, H, bt709); break;
                    default: break;
                }
            }
        }
    }
    // Cleared whatever the result, so a failed decode drops the frame.
    has_pending_ = false;
    return ok;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik
