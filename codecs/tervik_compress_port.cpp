/*
 * Wraps the Tervik encoder as a video codec. process reads the `compress` settings from each
 * frame's metadata and keeps or rebuilds the encoder. It then puts the source picture into the
 * planes the encoder reads: UYVY, UYVA, P216 and PA16 are used in place, and other layouts are
 * converted into colour_ and alpha_. It encodes into output_ and reports the coded size, and
 * get_frame then copies those bytes out once. The encoder, its job threads and the settings in
 * force persist between frames; a change of size, field mode, source FourCC, target FourCC or
 * quality rebuilds the encoder. The constructor only decides whether the port is refused.
 */
#include "codecs/tervik_compress_port.h"

#include <cstdlib>
#include <cstring>

#include "codec/tervik/tvk_encoder.h"
#include "foundation/job_thread.h"
#include "kernels/colour_matrix/rgb24_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/packed/packed_422_repack.h"
#include "kernels/packed/plane_fill.h"
#include "kernels/packed/yuva_444.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/yuv420p_repack.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik {

namespace {

// One row of the bit-rate table: at this pixel rate (pixels per second), this many megabits per
// second; rates between two rows are interpolated linearly.
struct rate_row {
    int64_t pixel_rate;
    float mbits;
};
// Pixel rates ascend; the last two rows share 700, so any rate past the seventh row stays flat at
// 700 Mbit/s.
constexpr rate_row rate_table[8] = {{0, 5},           {6912000, 15},     {10368000, 50},    {62208000, 90},
                                    {497664000, 200}, {1990656000, 500}, {7962624000, 700}, {INT64_MAX, 700}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Stops at the end of either string and is true only if both end together, so "tvk2" equals "TVK2"
// but "TVK20" does not.
bool equals_ignoring_case(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

// A non-empty text of length n equal to the first n characters of "auto", ignoring case.
bool is_auto_prefix(const char* text) {
    static const char word[] = "auto";
    const size_t n = std::strlen(text);
    // Accepts "a", "au", "aut" or "auto" in any case; an empty text or anything longer than four
    // characters is not automatic.
    if (n == 0 || n > 4) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(text[i]) != word[i]) return false;
    }
    return true;
}

// Bytes per row of each source layout's first plane.
int64_t source_row_bytes(uint32_t f, int64_t width) {
    // process uses this as the smallest stride it accepts; NV12 and YV12 have one byte per luma
    // sample in their first plane.
    if (f == fourcc("NV12") || f == fourcc("YV12")) return width;
    if (f == fourcc("BGR ")) return 3 * width;
    if (f == fourcc("BGRA") || f == fourcc("BGRX") || f == fourcc("AYUV")) return 4 * width;
    return 2 * width;  // UYVY, UYVA, YUY2, P216, PA16
}

// Layouts that already carry alpha; for any other source, an alpha stream gets a plane filled in
// process.
bool source_has_alpha_plane(uint32_t f) {
    return f == fourcc("UYVA") || f == fourcc("PA16") || f == fourcc("BGRA") || f == fourcc("AYUV");
}

// The 16-bit layouts, coded in place with a separate U/V plane at the same stride.
bool is_sixteen_bit(uint32_t f) { return f == fourcc("P216") || f == fourcc("PA16"); }

}  // namespace

// Finds the first row whose pixel rate is not below p, capped at row 7, and interpolates from the
// row before it. Example: 1920 x 1080 x 30 gives p = 62208000, which stops at row 3 (62208000,
// 90). lo is row 2 (10368000, 50), so r = 50 + 40 x 1 = 90, then x 1.25 = 112.5, giving 112500000
// bits per second. A pixel rate of 0 stays at i = 1 and gives 5 x 1.25 Mbit/s.
uint32_t tervik_target_bit_rate(int32_t xres, int32_t frame_height, int32_t fps, bool alpha) {
    const int64_t p = int64_t{xres} * frame_height * fps;
    int i = 1;
    while (i < 7 && p > rate_table[i].pixel_rate) ++i;
    const rate_row& lo = rate_table[i - 1];
    const rate_row& hi = rate_table[i];
    float r = lo.mbits + (hi.mbits - lo.mbits) * static_cast<float>(p - lo.pixel_rate) /
                             static_cast<float>(hi.pixel_rate - lo.pixel_rate);
    // With alpha the two factors multiply, so the total is 1.5625 times the table value.
    if (alpha) r *= 1.25f;
    r *= 1.25f;
    // The last step in double precision: a float cannot hold every whole number of bits per second.
    return static_cast<uint32_t>(static_cast<double>(r) * 1000000.0 + 0.5);
}

// The source layouts process can read; the factory also checks this before building a compress
// port.
bool is_uncompressed_video_fourcc(uint32_t f) {
    return f == fourcc("BGR ") || f == fourcc("NV12") || f == fourcc("YV12") || f == fourcc("YUY2") ||
           f == fourcc("P216") || f == fourcc("PA16") || f == fourcc("BGRA") || f == fourcc("UYVA") ||
           f == fourcc("AYUV") || f == fourcc("BGRX") || f == fourcc("UYVY");
}

// Stays refused unless the source layout is readable and the settings name a usable FourCC,
// automatic_fourcc included; the payload, count and flags are not looked at. Parsing here also
// sets version_ for later frames.
compress_port::compress_port(const codec_video_format& in, const uint8_t*, int64_t, uint64_t) {
    uint32_t f = 0;
    int32_t q = 0;
    if (is_uncompressed_video_fourcc(in.FourCC) && parse_settings(in.p_metadata, f, q) && f != 0) {
        target_fourcc_ = f;
        quality_in_force_ = q;
        refused_ = false;
    }
}

// The threads outlive encoder rebuilds and are released only here.
compress_port::~compress_port() {
    tvk_encoder_destroy(encoder_);
    for (job_thread*& t : threads_) {
        job_thread_destroy(t);
        t = nullptr;
    }
}

// Both results start at 0, so every false return leaves no FourCC and quality 0.
bool compress_port::parse_settings(const char* text, uint32_t& fourcc_result, int32_t& quality) {
    fourcc_result = 0;
    quality = 0;
    if (text == nullptr) return false;
    // Skips a UTF-8 byte order mark; the checks short-circuit, so a shorter text is never read
    // past its terminator.
    if (static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
        static_cast<uint8_t>(text[2]) == 0xBF) {
        text += 3;
    }
    // The parsed document lives in settings_, so the node pointers below stay valid until the next
    // parse.
    if (!Plugins::Lib::application_xml_parse(text, settings_)) return false;
    const rapidxml::xml_node<char>* compress = settings_.document.first_node("compress");
    if (compress == nullptr) return false;
    // An empty `compress` element means automatic quality with no FourCC, which the constructor
    // refuses and process treats as keeping the settings in force.
    if (compress->first_node() == nullptr) {
        quality = automatic_quality;
        return true;
    }
    if (const auto* node = compress->first_node("FourCC"); node != nullptr && node->value_size() > 0) {
        const char* v = node->value();
        // The bytes are packed with the first character lowest, the order process relies on when
        // it takes the stream type from the top byte.
        for (const char* name : {"TVK0", "TVK2", "TVK3", "TVK7"}) {
            if (equals_ignoring_case(v, name)) {
                fourcc_result = uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 |
                                uint32_t(uint8_t(name[2])) << 16 | uint32_t(uint8_t(name[3])) << 24;
            }
        }
        if (equals_ignoring_case(v, "TVK")) fourcc_result = automatic_fourcc;
        // Stream type 3 has no input fetchers in the encoder: such a setting names nothing it can code.
        if (fourcc_result == fourcc("TVK3")) fourcc_result = 0;
    }
    // Quality is automatic unless Q holds a whole number from 50 to 99; text that is neither
    // "auto" nor a number reads as 0 through strtol and also falls back to automatic.
    quality = automatic_quality;
    if (const auto* node = compress->first_node("Q"); node != nullptr && node->value_size() > 0) {
        const char* v = node->value();
        if (!is_auto_prefix(v)) {
            const long n = std::strtol(v, nullptr, 10);
            if (n >= 50 && n <= 99) quality = static_cast<int32_t>(n);
        }
    }
    // version_ changes only when the element is present, so a setting carries over into frames
    // that omit it; a non-numeric value gives 0.
    if (const auto* node = compress->first_node("version"); node != nullptr && node->value_size() > 0) {
        version_ = static_cast<int32_t>(std::strtol(node->value(), nullptr, 10));
    }
    return true;
}

// Encodes one frame into output_ and fills out with the input format, retargeted to the Tervik
// FourCC and the coded size; any rejected input or failed encode returns false with out cleared.
bool compress_port::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t stride) {
    out = {};
    if (!is_uncompressed_video_fourcc(in.FourCC)) return false;
    if (!video_size_acceptable(in) || in.xres % 2 != 0 || payload == nullptr) return false;
    if (in.frame_format < frame_progressive || in.frame_format > frame_interleaved) return false;
    // The stride must hold a whole row of the first plane and stay below INT32_MAX / 4, so it fits
    // the int32 S and the uint32 plane strides below.
    if (stride < source_row_bytes(in.FourCC, in.xres) || stride > INT32_MAX / 4) return false;
    const int64_t H2 = frame_height(in);

    uint32_t wanted = 0;
    int32_t quality = 0;
    // A frame whose settings are missing, or name no usable FourCC, keeps the FourCC and quality
    // in force; before any encoder exists, that FourCC is the constructor's target_fourcc_.
    if (!parse_settings(in.p_metadata, wanted, quality) || wanted == 0) {
        wanted = fourcc_in_force_ != 0 ? fourcc_in_force_ : target_fourcc_;
        quality = quality_in_force_;
    }
    // Automatic choice: alpha selects TVK7; a width of 3840 or a frame height of 2160 or more
    // selects TVK0; anything smaller selects TVK2. Example: 1920 x 1080 without alpha gives TVK2.
    if (wanted == automatic_fourcc) {
        if (in.has_alpha) {
            wanted = fourcc("TVK7");
        } else if (H2 > 2159 || in.xres > 3839) {
            wanted = fourcc("TVK0");
        } else {
            wanted = fourcc("TVK2");
        }
    }
    // Neither the frame nor the state in force names a FourCC, so the frame is refused.
    if (wanted == 0) return false;
    const bool fields = in.frame_format != frame_progressive;
    // Besides TVK0 and TVK2, only TVK7 can reach this point, so this marks a stream with alpha.
    const bool alpha_output = wanted != fourcc("TVK0") && wanted != fourcc("TVK2");
    const auto W = in.xres;
    const auto H = in.yres;

    // Any change of frame height, width, field mode, source layout, target FourCC or quality
    // rebuilds the encoder; otherwise the same encoder codes every frame.
    if (encoder_ == nullptr || H2 != frame_height_in_force_ || W != width_in_force_ || fields != fields_in_force_ ||
        in.FourCC != source_fourcc_ || wanted != fourcc_in_force_ || quality != quality_in_force_) {
        tvk_encoder_destroy(encoder_);
        encoder_ = nullptr;
        colour_.clear();
        colour_.shrink_to_fit();
        alpha_.clear();
        alpha_.shrink_to_fit();
        // Cleared before the rebuild, so a failed create or init leaves encoder_ null and no
        // FourCC in force; the next frame then falls back to target_fourcc_ and tries again.
        fourcc_in_force_ = 0;
        // Threads are created only when the encoder allows them for this size, and each slot is
        // filled only once.
        if (tvk_encoder_threads_allowed(W, static_cast<int>(H2))) {
            for (job_thread*& t : threads_) {
                if (t == nullptr) t = job_thread_create(0, "tvkc");
            }
        }
        // The encoder is given the thread array and a count of 4 only if all four threads exist;
        // otherwise it gets no threads.
        bool all_threads = true;
        for (job_thread* t : threads_) all_threads = all_threads && t != nullptr;
        const uint32_t source_class = is_sixteen_bit(in.FourCC) ? tvk_source_p216
                                      : alpha_output            ? tvk_source_uyva
                                                                : tvk_source_uyvy;
        // The stream type is the digit in the fourth character: "TVK7" gives 7.
        const uint32_t type = static_cast<uint32_t>((wanted >> 24) & 0xFF) - '0';
        const uint32_t flags = tvk_encoder_simd_enabled() ? (tvk_flag_simd | (tvk_encoder_simd2_enabled() ? 3 : 0))
                                                          : (tvk_encoder_simd2_enabled() ? 3 : 0);
        tvk_encoder* e = tvk_encoder_create();
        if (e == nullptr) return false;
        // A negative (automatic) quality is passed to init as 96.
        if (!tvk_encoder_init(e, W, H, quality < 0 ? 96 : quality, 0, 0, source_class, type, flags, all_threads ? 4 : 0,
                              all_threads ? threads_ : nullptr)) {
            tvk_encoder_destroy(e);
            return false;
        }
        // The settings are recorded only after a successful init, so a failure never leaves them
        // describing an encoder that does not exist.
        encoder_ = e;
        frame_height_in_force_ = H2;
        width_in_force_ = W;
        fields_in_force_ = fields;
        source_fourcc_ = in.FourCC;
        quality_in_force_ = quality;
        fourcc_in_force_ = wanted;
    }

    // Automatic quality sets a byte target on every frame except a second field, which keeps the
    // target set before it.
    if (quality < 0 && in.frame_format != frame_field_1) {
        const int64_t den = in.frame_rate_D;
        // Rounds the frame rate to whole frames per second: 30000/1001 gives (30000 + 500) / 1001
        // = 30. A zero or negative denominator gives 0 and clears the target.
        const int64_t fps = den > 0 ? (int64_t{in.frame_rate_N} + den / 2) / den : 0;
        if (fps > 0 && fps < INT32_MAX) {
            uint32_t bits =
                tervik_target_bit_rate(W, static_cast<int32_t>(H2), static_cast<int32_t>(fps), alpha_output);
            // A lone first field gets half the bit budget.
            if (in.frame_format == frame_field_0) bits /= 2;
            // Converts bits per second to bytes per frame: 112500000 / (30 x 8) = 468750 bytes.
            tvk_encoder_set_target_size(encoder_, static_cast<int64_t>(bits) / (fps * 8));
        } else {
            tvk_encoder_set_target_size(encoder_, 0);
        }
    }

    // The planes the encoder reads.
    const auto S = static_cast<int32_t>(stride);
    const uint32_t f = in.FourCC;
    tvk_encoder_picture picture{};
    picture.width = W;
    picture.height = H;
    // Sizes colour_ for 2 bytes per pixel and makes it plane 0 at stride 2W, the layout every
    // conversion kernel below writes.
    auto colour_buffer = [&]() {
        colour_.resize(static_cast<size_t>(2) * W * H);
        picture.planes[0] = colour_.data();
        picture.strides[0] = static_cast<uint32_t>(2 * W);
        return colour_.data();
    };
    // Sizes alpha_ for W x H samples of the given byte width; the caller sets the plane and its
    // stride.
    auto alpha_buffer = [&](int bytes_per_sample) {
        alpha_.resize(static_cast<size_t>(bytes_per_sample) * W * H);
        return alpha_.data();
    };
    // The size of one plane of H rows at the caller's stride; the further planes of a multi-plane
    // source start at multiples of it.
    const int64_t plane = int64_t{H} * S;
    if (f == fourcc("UYVY") || f == fourcc("UYVA")) {
        picture.planes[0] = payload;
        picture.strides[0] = static_cast<uint32_t>(S);
        if (f == fourcc("UYVA")) {
            // UYVA's 8-bit alpha follows the colour rows at half the stride.
            picture.planes[1] = payload + plane;
            picture.strides[1] = static_cast<uint32_t>(S / 2);
        }
    } else if (is_sixteen_bit(f)) {
        picture.planes[0] = payload;
        // For the 16-bit layouts, the U/V plane follows at the same stride, and PA16's alpha plane
        // comes after that.
        picture.planes[1] = payload + plane;
        picture.strides[0] = picture.strides[1] = static_cast<uint32_t>(S);
        if (f == fourcc("PA16")) {
            picture.planes[2] = payload + 2 * plane;
            picture.strides[2] = static_cast<uint32_t>(S);
        }
    } else if (f == fourcc("YUY2")) {
        zav::kernels::yuy2_to_uyvy(payload, S, colour_buffer(), 2 * W, W, H);
    } else if (f == fourcc("BGR ")) {
        zav::kernels::bgr_to_uyvy_bt709(payload, S, colour_buffer(), 2 * W, W, H);
    } else if (f == fourcc("BGRX")) {
        zav::kernels::bgrx_to_uyvy_bt709(payload, S, colour_buffer(), 2 * W, W, H);
    } else if (f == fourcc("BGRA")) {
        uint8_t* a = alpha_buffer(1);
        zav::kernels::bgra_to_uyva_bt709(payload, S, colour_buffer(), 2 * W, a, W, W, H, nullptr);
        picture.planes[1] = a;
        picture.strides[1] = static_cast<uint32_t>(W);
    } else if (f == fourcc("AYUV")) {
        uint8_t* a = alpha_buffer(1);
        zav::kernels::ayuv_to_uyva(payload, S, colour_buffer(), 2 * W, a, W, W, H, nullptr);
        picture.planes[1] = a;
        picture.strides[1] = static_cast<uint32_t>(W);
    } else if (f == fourcc("NV12")) {
        zav::kernels::nv12_to_uyvy(payload, S, payload + plane, S, colour_buffer(), 2 * W, W, H);
    } else if (f == fourcc("YV12")) {
        // YV12 stores Cr before Cb, each H/2 rows at half the stride; the kernel takes them in the
        // order Cb, Cr.
        const uint8_t* cr = payload + plane;
        const uint8_t* cb = cr + int64_t{H / 2} * (S / 2);
        zav::kernels::convert_yuv420p_to_uyvy(payload, S, cb, S / 2, cr, S / 2, colour_buffer(), 2 * W, W, H);
    } else {
        return false;
    }
    // An alpha stream needs an alpha plane even when the source has none; it goes in the slot that
    // layout's alpha would use, plane 2 for 16-bit sources and plane 1 otherwise.
    if (alpha_output && !source_has_alpha_plane(f)) {
        // A stream with alpha from a picture without: opaque.
        if (is_sixteen_bit(f)) {
            uint8_t* a = alpha_buffer(2);
            // Every byte is 0xFF, so each 16-bit sample is 0xFFFF.
            zav::kernels::fill_plane(a, 2 * W, 2 * W, H, 0xFF);
            picture.planes[2] = a;
            picture.strides[2] = static_cast<uint32_t>(2 * W);
        } else {
            uint8_t* a = alpha_buffer(1);
            zav::kernels::fill_plane(a, W, W, H, 0xFF);
            picture.planes[1] = a;
            picture.strides[1] = static_cast<uint32_t>(W);
        }
    }

    // Allows 4 bytes per pixel (6 with alpha) over the picture plus 16 in each direction, rounded
    // up to a multiple of 16. Example: 1920 x 1080 without alpha gives 4 x 1936 x 1096 = 8487424
    // bytes.
    const int64_t capacity = ((alpha_output ? 6 : 4) * (int64_t{W} + 16) * (int64_t{H} + 16) + 15) / 16 * 16;
    output_.resize(static_cast<size_t>(capacity));
    output_.shrink_to_fit();
    size_t coded = 0;
    switch (in.frame_format) {
        case frame_progressive:
            // With version 1, progressive frames take the interleaved path.
            coded = version_ == 1 ? tvk_encoder_encode_interleaved(encoder_, &picture, output_.data(), output_.size())
                                  : tvk_encoder_encode_progressive(encoder_, &picture, output_.data(), output_.size());
            break;
        case frame_field_0:
            coded = tvk_encoder_encode_field(encoder_, &picture, output_.data(), output_.size(), 0);
            break;
        case frame_field_1:
            coded = tvk_encoder_encode_field(encoder_, &picture, output_.data(), output_.size(), 1);
            break;
        case frame_interleaved:
            coded = tvk_encoder_encode_interleaved(encoder_, &picture, output_.data(), output_.size());
            break;
        default: break;
    }
    // Recorded even when 0, so a failed encode leaves nothing for get_frame to copy.
    coded_length_ = static_cast<int64_t>(coded);
    if (coded == 0) return false;
    out = in;
    // out keeps the input's size and frame format, and the metadata pointer is dropped.
    out.FourCC = fourcc_in_force_;
    out.has_alpha = alpha_output ? 1 : 0;
    out.data_size = static_cast<uint32_t>(coded);
    out.p_metadata = nullptr;
    return true;
}

// Hands out the coded frame once: the request must match the width, frame height, coded length and
// FourCC of the last process, and the capacity must hold the coded bytes.
bool compress_port::get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                              int64_t capacity) {
    out = {};
    if (request.xres != width_in_force_ || frame_height(request) != frame_height_in_force_ ||
        int64_t{request.data_size} != coded_length_ || capacity < coded_length_ || request.FourCC != fourcc_in_force_) {
        return false;
    }
    if (coded_length_ > 0) {
        if (dst == nullptr) return false;
        std::memcpy(dst, output_.data(), static_cast<size_t>(coded_length_));
    }
    // Cleared after the copy, so a repeated request for the same frame no longer matches its
    // length.
    coded_length_ = 0;
    return true;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik
