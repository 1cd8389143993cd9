/*
 * Turns each received video message into zero or more application frames. read_frame_header parses
 * the little-endian header, and decode_packet then gates the message and either passes the payload
 * on compressed or decodes it through video_decoder. video_decoder wraps a primary holder and
 * falls back to a placeholder holder while the stream is not accepted. decoded_ is the state
 * shared along the decode path: it holds the pending picture's format, is handed to the decoder's
 * get_frame to be updated, and a zero width or height in it ends the picture loop. Woven fields
 * are built across two deliver_picture calls through held_, which owns its buffer and metadata
 * until field 1 completes it or free_held releases it.
 */
#include "recv/receive_video.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "recv/codec_framework.h"
#include "recv/fourcc.h"
#include "recv/frame_allocators.h"
#include "recv/smooth_rows.h"

namespace zav::reference::recv {

namespace {

// read_frame_header reads fields at offsets 0 to 47, the last being the 8-byte timecode at offset
// 40, so 48 is the least header it accepts.
constexpr size_t video_header_bytes_v2 = 48;  // up to and including the timecode
constexpr size_t video_header_bytes_v3 = 56;  // with the timestamp; the metadata text follows

// Any structure other than the two fields and interleaved, picture_progressive included, maps to
// progressive.
int32_t frame_format_for(int32_t picture_structure) {
    switch (picture_structure) {
        case picture_field_0: return ZAVlib_frame_format_type_field_0;
        case picture_field_1: return ZAVlib_frame_format_type_field_1;
        case picture_interleaved: return ZAVlib_frame_format_type_interleaved;
        default: return ZAVlib_frame_format_type_progressive;
    }
}

// Exact 32-bit comparison, so case matters: "TVK3" and "TVK7" are listed in both cases, but
// "TVKB", "TVKD", "ZAV3" and "ZAV7" only in upper case.
bool carries_alpha(uint32_t code) {
    static constexpr uint32_t codes[] = {make_fourcc('T', 'V', 'K', '3'),
                                         make_fourcc('t', 'v', 'k', '3'),
                                         make_fourcc('T', 'V', 'K', '7'),
                                         make_fourcc('t', 'v', 'k', '7'),
                                         make_fourcc('T', 'V', 'K', 'B'),
                                         make_fourcc('T', 'V', 'K', 'D'),
                                         make_fourcc('Z', 'A', 'V', '3'),
                                         make_fourcc('Z', 'A', 'V', '7'),
                                         fourcc_A264,
                                         fourcc_AEVC};
    for (uint32_t c : codes)
        if (c == code) return true;
    return false;
}

// Output FourCC and bytes per pixel of a selector; false for a selector without a format.
bool selector_format(int32_t selector, bool alpha, uint32_t& code, int64_t& bytes_per_pixel) {
    // Selectors 1 and 2 give the same result, as do 3 and 4; 5, 6, 7 and any other value return
    // false and leave code and bytes_per_pixel unchanged. With the default settings (2 and 1) a
    // picture gets "BGRX", or "BGRA" if it has alpha.
    switch (selector) {
        case 0:
            code = alpha ? fourcc_UYVA : fourcc_UYVY;
            bytes_per_pixel = 2;
            return true;
        case 1:
        case 2:
            code = alpha ? fourcc_BGRA : fourcc_BGRX;
            bytes_per_pixel = 4;
            return true;
        case 3:
        case 4:
            code = alpha ? fourcc_RGBA : fourcc_RGBX;
            bytes_per_pixel = 4;
            return true;
        case 8:
            code = alpha ? fourcc_PA16 : fourcc_P216;
            bytes_per_pixel = 2;
            return true;
        default: return false;
    }
}

// Bytes of a picture of stride x height in a FourCC, planes after the first included.
uint64_t picture_bytes(uint32_t code, uint64_t stride, uint64_t height) {
    // Example for "UYVA" at 1920 wide: stride 3840 and height 1080 give a 4147200-byte plane plus
    // 1080 * 1920 alpha bytes, 6220800 in all. "P216" doubles the plane and "PA16" triples it; any
    // other FourCC is one plane.
    const uint64_t plane = stride * height;
    if (code == fourcc_UYVA) return plane + height * (stride / 2);
    if (code == fourcc_P216) return plane * 2;
    if (code == fourcc_PA16) return plane * 3;
    return plane;
}

// A frame record of the format's size, rate, aspect and times, in `code` and frame format type `mode`;
// the buffer, its stride and the metadata are still to come.
ZAVlib_video_frame_v2_t frame_record(const codec_video_format& f, uint32_t code, int32_t mode) {
    // Designated initializers must follow the record's declaration order; members not named get
    // their default or zero value.
    return {.width = f.width,
            .height = f.height,
            .fourcc_code = code,
            .rate_num = f.rate_num,
            .rate_den = f.rate_den,
            .aspect = f.aspect,
            .field_mode = static_cast<ZAVlib_frame_format_type_e>(mode),
            .timecode = f.timecode,
            .data = nullptr,
            .stride_bytes = 0,
            .metadata = nullptr,
            .timestamp = f.timestamp};
}

}  // namespace

// Linear lookup of the first row whose colour matches. An unlisted colour such as 306 returns
// false and leaves both outputs untouched. Example: 304 keeps fields, uses selector 0 for both
// formats, and sets video and audio levels of 3. Every row from 100 on keeps fields; 101 and 309
// to 312 use selector 8 with natural depth.
bool video_settings_for_colour_format(int32_t colour, video_output_settings& v, int32_t& audio_level) {
    struct row {
        int32_t colour, format, alpha;
        bool keep, natural;
        int32_t video_level, audio_level;
    };
    static constexpr row rows[] = {
        {0, 2, 1, false, false, 0, 0},  {1, 0, 1, false, false, 0, 0},  {2, 4, 3, false, false, 0, 0},
        {3, 0, 3, false, false, 0, 0},  {100, 0, 0, true, false, 0, 0}, {101, 8, 8, true, true, 0, 0},
        {300, 0, 0, true, false, 1, 0}, {301, 0, 0, true, false, 2, 0}, {302, 0, 0, true, false, 3, 0},
        {303, 0, 0, true, false, 4, 0}, {304, 0, 0, true, false, 3, 3}, {305, 0, 0, true, false, 4, 4},
        {307, 0, 0, true, false, 5, 0}, {308, 0, 0, true, false, 5, 5}, {309, 8, 8, true, true, 2, 0},
        {310, 8, 8, true, true, 3, 0},  {311, 8, 8, true, true, 4, 0},  {312, 8, 8, true, true, 5, 0},
    };
    for (const row& r : rows) {
        if (r.colour != colour) continue;
        v.video_format = r.format;
        v.video_format_alpha = r.alpha;
        v.keep_fields = r.keep;
        v.natural_depth = r.natural;
        v.compressed_video_level = r.video_level;
        audio_level = r.audio_level;
        return true;
    }
    return false;
}

// ---- video_decoder --------------------------------------------------------------------------------

video_decoder::video_decoder(const codec_services& services, uint64_t flags, std::span<const uint8_t> placeholder)
    : services_(services), flags_(flags), placeholder_(placeholder) {
    // Without a holder factory primary_ stays null; decode then has no holder to use and returns
    // false.
    if (services_.make_video_holder) primary_ = services_.make_video_holder(flags_);
    // decode_packet only passes positive sizes, so its first call to decode always counts as a
    // change.
    last_input_.width = 0;
    last_input_.height = 0;
    // The placeholder's size, FourCC and stream are fixed here; its rate and times are copied from
    // each input frame in decode.
    placeholder_format_.payload_size = static_cast<uint32_t>(placeholder_.size());
    placeholder_format_.fourcc = fourcc_TVK2;
    placeholder_format_.width = 1920;
    placeholder_format_.height = 1080;
    placeholder_format_.aspect = 16.0f / 9.0f;
    placeholder_format_.stream = 1;
}

video_decoder::~video_decoder() = default;

bool video_decoder::decode(codec_video_format& output, const codec_video_format& input, const uint8_t* payload,
                           uint32_t size) {
    // Only FourCC, width and height count as a change; a new rate or aspect does not make the
    // primary holder look at the stream again.
    const bool changed =
        input.fourcc != last_input_.fourcc || input.width != last_input_.width || input.height != last_input_.height;
    if (changed) {
        // last_input_ keeps no metadata pointer, since that points into the caller's per-message
        // text.
        last_input_ = input;
        last_input_.metadata = nullptr;
        // A success drops the placeholder holder, so get_frame then reads from the primary holder.
        if (primary_ != nullptr && primary_->process(output, input, payload, size)) {
            placeholder_holder_.reset();
            return true;
        }
        // A codec that accepted the stream but failed on this frame: drop it and try the next one.
        if (primary_ != nullptr && primary_->has_codec()) return false;
        // The placeholder holder is made once and kept across unchanged frames until a later
        // change is accepted by the primary holder.
        if (placeholder_holder_ == nullptr && services_.make_video_holder)
            placeholder_holder_ = services_.make_video_holder(flags_);
    } else if (placeholder_holder_ == nullptr) {
        // Unchanged stream with no placeholder active: the frame goes straight to the primary
        // holder.
        return primary_ != nullptr && primary_->process(output, input, payload, size);
    }
    // Also reached for every unchanged frame while the placeholder is active, so each input frame
    // is replaced by the placeholder picture.
    if (placeholder_holder_ == nullptr || placeholder_.empty()) return false;
    const bool field = input.picture_structure == picture_field_0 || input.picture_structure == picture_field_1;
    // The placeholder is progressive, so a field stream shows one picture per field: 30000/1001
    // fields give 60000/1001 frames.
    placeholder_format_.rate_num = field ? input.rate_num * 2 : input.rate_num;
    placeholder_format_.rate_den = input.rate_den;
    placeholder_format_.reserved = input.reserved;
    placeholder_format_.timecode = input.timecode;
    placeholder_format_.timestamp = input.timestamp;
    return placeholder_holder_->process(output, placeholder_format_, placeholder_.data(),
                                        static_cast<uint32_t>(placeholder_.size()));
}

bool video_decoder::get_frame(codec_video_format& pending, const codec_video_format& wanted, uint8_t* buffer,
                              int32_t stride) {
    // Reads from whichever holder decode last fed: the placeholder while it exists, else the
    // primary.
    video_holder* holder = placeholder_holder_ != nullptr ? placeholder_holder_.get() : primary_.get();
    return holder != nullptr && holder->get_frame(pending, wanted, buffer, stride);
}

bool video_decoder::process(Processing::ZAV::Codecs::codec_video_format& out,
                            const Processing::ZAV::Codecs::codec_video_format& in, uint8_t* payload, int64_t count) {
    codec_video_format output = from_codec_format(out);
    // The count is range-checked before narrowing; on refusal or failure `out` becomes a default
    // record.
    const bool ok = count >= 0 && count <= UINT32_MAX &&
                    decode(output, from_codec_format(in), payload, static_cast<uint32_t>(count));
    out = ok ? to_codec_format(output) : Processing::ZAV::Codecs::codec_video_format{};
    return ok;
}

bool video_decoder::get_frame(Processing::ZAV::Codecs::codec_video_format& out,
                              const Processing::ZAV::Codecs::codec_video_format& request, uint8_t* dst,
                              int64_t dst_count) {
    codec_video_format pending = from_codec_format(out);
    // dst_count is the stride and must fit an int32_t before being narrowed.
    const bool ok = dst_count >= 0 && dst_count <= INT32_MAX &&
                    get_frame(pending, from_codec_format(request), dst, static_cast<int32_t>(dst_count));
    out = ok ? to_codec_format(pending) : Processing::ZAV::Codecs::codec_video_format{};
    return ok;
}

// ---- receive_video_state ---------------------------------------------------------------------------

receive_video_state::receive_video_state(video_frame_allocator& allocator, const video_output_settings& settings,
                                         const codec_services& services, std::span<const uint8_t> placeholder)
    : allocator_(allocator), settings_(settings), services_(services), placeholder_(placeholder) {
    // Without a gate factory every message passes the gate.
    if (services_.make_frame_gate) gate_ = services_.make_frame_gate();
    decoded_.width = 0;
    decoded_.height = 0;
    // free_held resets only data, metadata and size, so these defaults stay in held_ until a woven
    // frame overwrites them.
    held_.fourcc_code = fourcc_UYVY;
    held_.rate_num = 30000;
    held_.rate_den = 1001;
    held_.field_mode = ZAVlib_frame_format_type_progressive;
    held_.timecode = INT64_MAX;
}

// Releases a field 0 frame still waiting for its field 1.
receive_video_state::~receive_video_state() { free_held(); }

// Returns false only for a short header. A structure outside 0..3 or a stream outside 0..1 leaves
// f's default in place, and alpha comes from the FourCC rather than the header.
bool receive_video_state::read_frame_header(const packet_buffer& message, codec_video_format& f) {
    const size_t n = message.header_size();
    if (n < video_header_bytes_v2) return false;
    const uint8_t* h = message.header_data();
    f.fourcc = zav_le::load32(h);
    f.width = static_cast<int32_t>(zav_le::load32(h + 4));
    f.height = static_cast<int32_t>(zav_le::load32(h + 8));
    f.rate_num = static_cast<int32_t>(zav_le::load32(h + 12));
    f.rate_den = static_cast<int32_t>(zav_le::load32(h + 16));
    const uint32_t aspect_bits = zav_le::load32(h + 20);
    // Copies the raw bits into the float, which a pointer cast could not do without breaking
    // aliasing rules.
    std::memcpy(&f.aspect, &aspect_bits, sizeof f.aspect);
    const auto structure = static_cast<int32_t>(zav_le::load32(h + 24));
    if (structure >= 0 && structure <= 3) f.picture_structure = structure;
    const auto stream = static_cast<int32_t>(zav_le::load32(h + 28));
    if (stream == 0 || stream == 1) f.stream = stream;
    f.reserved = zav_le::load64(h + 32);
    f.timecode = static_cast<int64_t>(zav_le::load64(h + 40));
    f.alpha = carries_alpha(f.fourcc) ? 1 : 0;
    f.payload_size = message.part_size(0);
    // f.metadata points into metadata_, so it stays valid only until the next message is read.
    f.metadata = read_header_timestamp_and_text(message, 3, video_header_bytes_v3, f.timestamp, metadata_);
    return true;
}

// Example: at level 4 an "HEVC" message is passed on, not decoded, while at level 2 it is decoded.
// At level 1 nothing is decoded, and pass_compressed keeps only tervik codes, so at level 1 an
// "H264" message gives no frame at all.
bool receive_video_state::decodes_fourcc(uint32_t code) const {
    const int32_t level = settings_.compressed_video_level;
    if (level <= 0) return true;
    if (level == 1) return false;
    if (is_tervik(code)) return false;
    if (level >= 3 && is_h264(code)) return false;
    if (level >= 4 && is_hevc(code)) return false;
    if (level >= 5 && (is_a264(code) || is_aevc(code))) return false;
    return true;
}

// Order: header, gate, size check, then either pass-through or decode. A gate refusal sets
// keyframe_needed_; any accepted message clears it, even if a later step fails.
bool receive_video_state::decode_packet(const packet_buffer& message, ZAVlib_video_frame_v2_t& frame) {
    codec_video_format format;
    if (!read_frame_header(message, format)) return false;
    const uint8_t* payload = message.part_data(0);
    const uint32_t size = message.part_size(0);
    if (gate_ != nullptr && !gate_->accept(format, payload, size)) {
        keyframe_needed_ = true;
        return false;
    }
    keyframe_needed_ = false;
    if (format.width <= 0 || format.height <= 0) return false;
    if (!decodes_fourcc(format.fourcc)) {
        // Dropping the decoder on pass-through means a fresh one is built once decoding resumes.
        decoder_.reset();
        return pass_compressed(message, format, frame);
    }
    // set_codec_flags may store from another thread; a change of flags rebuilds the decoder on the
    // next decoded message.
    const uint64_t flags = wanted_flags_.load(std::memory_order_relaxed);
    if (decoder_ == nullptr || decoder_->flags() != flags)
        decoder_ = std::make_unique<video_decoder>(services_, flags, placeholder_);
    codec_video_format output;
    // Starts progressive; the holder may set another structure in output.
    output.picture_structure = picture_progressive;
    if (!decoder_->decode(output, format, payload, size)) return false;
    decoded_ = output;
    decoded_.metadata = format.metadata;
    return next_picture(format.fourcc, frame);
}

bool receive_video_state::next_picture(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame) {
    // decoded_ is passed to get_frame as the pending format, so each delivered picture can change
    // what the loop sees next. The loop ends once a width or height is zero, which the decoder or
    // any failure path sets.
    while (decoded_.width > 0 && decoded_.height > 0) {
        const bool produced = deliver_picture(message_fourcc, frame);
        decoded_.metadata = nullptr;  // the metadata goes with the first picture only
        if (produced) return true;
    }
    return false;
}

bool receive_video_state::pass_compressed(const packet_buffer& message, const codec_video_format& format,
                                          ZAVlib_video_frame_v2_t& frame) {
    const uint32_t code = format.fourcc;
    const int32_t level = settings_.compressed_video_level;
    // Mirrors decodes_fourcc's levels; a FourCC that is neither decoded nor kept gives no frame.
    bool kept = is_tervik(code);
    if (level >= 3) kept = kept || is_h264(code);
    if (level >= 4) kept = kept || is_hevc(code);
    if (level >= 5) kept = kept || is_a264(code) || is_aevc(code);
    if (!kept) return false;
    const uint32_t size = message.part_size(0);
    // stride_bytes carries the payload size below, so the size must fit an int32_t.
    if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return false;

    uint32_t out_code = code;
    // On stream 0 the seven listed codes are delivered as fourcc_lower of themselves; other codes,
    // and stream 1, keep their code.
    if (format.stream == 0) {
        static constexpr uint32_t proxied[] = {make_fourcc('T', 'V', 'K', '0'),
                                               fourcc_TVK2,
                                               fourcc_TVK7,
                                               fourcc_A264,
                                               fourcc_H264,
                                               fourcc_AEVC,
                                               fourcc_HEVC};
        for (uint32_t p : proxied)
            if (code == p) out_code = fourcc_lower(code);
    }
    frame = frame_record(format, out_code, frame_format_for(format.picture_structure));
    // For a compressed frame stride_bytes holds the payload byte count, which video_frame_is_key
    // relies on.
    frame.stride_bytes = static_cast<int32_t>(size);
    return fill_compressed_frame(allocator_, message, format.metadata, frame);
}

// Used when no output frame can be made, so the decoder still consumes the picture into scratch_.
// Example: 1920 wide at 4 bytes per pixel gives a stride of 7680. scratch_ only ever grows.
bool receive_video_state::decode_into_scratch(const codec_video_format& wanted, int64_t bytes_per_pixel) {
    const uint64_t stride = static_cast<uint64_t>(bytes_per_pixel) * static_cast<uint64_t>(decoded_.width);
    const uint64_t bytes = picture_bytes(wanted.fourcc, stride, static_cast<uint64_t>(decoded_.height));
    if (stride > static_cast<uint64_t>(INT32_MAX) || bytes > max_frame_buffer_bytes) {
        decoded_.width = decoded_.height = 0;
        return false;
    }
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    if (!decoder_->get_frame(decoded_, wanted, scratch_.data(), static_cast<int32_t>(stride))) {
        decoded_.width = decoded_.height = 0;
        return false;
    }
    return true;
}

void receive_video_state::free_held() {
    free_frame_text(held_.metadata);
    held_.metadata = nullptr;
    if (held_.data != nullptr) allocator_.free(&held_);
    held_.data = nullptr;
    held_.width = held_.height = 0;
}

// Natural depth applies only to "H264", "A264", "HEVC" and "AEVC" messages decoded to one of five
// formats: 16-bit results stay "P216"/"PA16", and the rest become "UYVY"/"UYVA". Otherwise the
// alpha or non-alpha selector decides, and a selector without a format ends the loop.
bool receive_video_state::deliver_picture(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame) {
    const bool alpha = decoded_.alpha != 0;
    uint32_t out_code = 0;
    int64_t bytes_per_pixel = 0;
    if (settings_.natural_depth &&
        (message_fourcc == fourcc_H264 || message_fourcc == fourcc_A264 || message_fourcc == fourcc_HEVC ||
         message_fourcc == fourcc_AEVC) &&
        (decoded_.fourcc == fourcc_NV12 || decoded_.fourcc == fourcc_UYVY || decoded_.fourcc == fourcc_UYVA ||
         decoded_.fourcc == fourcc_P216 || decoded_.fourcc == fourcc_PA16)) {
        const bool deep = decoded_.fourcc == fourcc_P216 || decoded_.fourcc == fourcc_PA16;
        out_code = deep ? (alpha ? fourcc_PA16 : fourcc_P216) : (alpha ? fourcc_UYVA : fourcc_UYVY);
        bytes_per_pixel = 2;
    } else if (!selector_format(alpha ? settings_.video_format_alpha : settings_.video_format, alpha, out_code,
                                bytes_per_pixel)) {
        decoded_.width = decoded_.height = 0;
        return false;
    }
    const uint64_t line = static_cast<uint64_t>(bytes_per_pixel) * static_cast<uint64_t>(decoded_.width);
    // A zero or oversized line ends the picture loop.
    if (decoded_.width <= 0 || decoded_.height <= 0 || line > static_cast<uint64_t>(INT32_MAX)) {
        decoded_.width = decoded_.height = 0;
        return false;
    }
    codec_video_format wanted = decoded_;
    wanted.fourcc = out_code;

    const int32_t structure = decoded_.picture_structure;
    const bool field = structure == picture_field_0 || structure == picture_field_1;
    // The alpha plane of "UYVA" follows the whole picture at half the stride, so a woven field would
    // put field 1's alpha past the buffer: alpha fields are delivered as they come.
    const bool weave = !settings_.keep_fields && field && out_code != fourcc_UYVA;

    // Example: 1920x540 fields weave into a held 1920x1080 frame, so field 1 must match its width,
    // half its height, its rate, aspect and FourCC. On a mismatch the field is decoded into
    // scratch and dropped, and the loop goes on.
    if (weave && structure == picture_field_1) {
        const bool matches = held_.data != nullptr && held_.width == decoded_.width &&
                             held_.height == 2 * static_cast<int64_t>(decoded_.height) &&
                             held_.rate_num == decoded_.rate_num && held_.rate_den == decoded_.rate_den &&
                             held_.aspect == decoded_.aspect && held_.fourcc_code == out_code;
        if (!matches) {
            free_held();
            decode_into_scratch(wanted, bytes_per_pixel);
            return false;
        }
        // Ownership moves to `out`, so a later free_held cannot release this buffer or text.
        ZAVlib_video_frame_v2_t out = held_;
        held_.data = nullptr;
        held_.metadata = nullptr;
        // Field 0's metadata and timestamp take precedence; field 1's fill in only what is
        // missing.
        if (out.metadata == nullptr) out.metadata = copy_frame_text(decoded_.metadata);
        if (out.timestamp == INT64_MAX) out.timestamp = decoded_.timestamp;
        // Row 1 with step 2 writes field 1 into the odd rows.
        if (!write_picture(out, wanted, 1, 2)) return false;
        frame = out;
        return true;
    }
    // Any previous unpaired field is dropped, and a double-height interleaved frame is held with
    // field 0 in its even rows. It returns false because nothing is delivered until field 1
    // arrives.
    if (weave && structure == picture_field_0) {
        free_held();
        ZAVlib_video_frame_v2_t h = frame_record(decoded_, out_code, ZAVlib_frame_format_type_interleaved);
        h.height = decoded_.height * 2;
        h.stride_bytes = static_cast<int32_t>(line);
        // A height above INT32_MAX / 2 skips allocation; the field is then decoded into scratch
        // and dropped.
        if (decoded_.height > INT32_MAX / 2 || !allocator_.allocate(&h)) {
            decode_into_scratch(wanted, bytes_per_pixel);
            return false;
        }
        h.metadata = copy_frame_text(decoded_.metadata);
        // On failure write_picture has already freed h, so nothing is held.
        if (write_picture(h, wanted, 0, 2)) held_ = h;
        return false;
    }

    // Progressive pictures, kept fields and "UYVA" fields each get their own frame; a held field 0
    // is dropped unpaired here.
    free_held();
    ZAVlib_video_frame_v2_t out = frame_record(decoded_, out_code, frame_format_for(structure));
    out.stride_bytes = static_cast<int32_t>(line);
    if (!allocator_.allocate(&out)) {
        decode_into_scratch(wanted, bytes_per_pixel);
        return false;
    }
    out.metadata = copy_frame_text(decoded_.metadata);
    if (!write_picture(out, wanted, 0, 1)) return false;
    frame = out;
    return true;
}

bool receive_video_state::write_picture(ZAVlib_video_frame_v2_t& frame, const codec_video_format& wanted,
                                        int64_t first_row, int64_t row_step) {
    // Example: a 3840-byte stride at step 2 gives the decoder 7680, and first row 1 starts at byte
    // 3840.
    const int64_t stride = int64_t{frame.stride_bytes} * row_step;
    if (stride > INT32_MAX || !decoder_->get_frame(decoded_, wanted, frame.data + first_row * frame.stride_bytes,
                                                   static_cast<int32_t>(stride))) {
        decoded_.width = decoded_.height = 0;
        // keep_buffer is false, so the frame is released through release_frame along with the
        // picture.
        free_frame(frame, false);
        return false;
    }
    return true;
}

void receive_video_state::stamp_timestamp(ZAVlib_video_frame_v2_t& frame) {
    // A frame lasts rate_den / rate_num seconds.
    pacer_.stamp(frame.timestamp, frame.rate_den, frame.rate_num);
}

void receive_video_state::free_frame(ZAVlib_video_frame_v2_t& frame, bool keep_buffer) {
    release_frame(allocator_, frame, keep_buffer);
}

// data is cleared so the record no longer refers to the freed buffer.
void receive_video_state::free_frame_v1(ZAVlib_video_frame_t& frame) {
    allocator_.free_v1(&frame);
    frame.data = nullptr;
}

// Every FourCC outside the gated set counts as uncompressed, raw formats and tervik codes alike.
bool video_frame_is_uncompressed(const ZAVlib_video_frame_v2_t& frame) {
    return !is_gated_compressed(frame.fourcc_code);
}

bool video_frame_is_key(const ZAVlib_video_frame_v2_t& frame) {
    if (video_frame_is_uncompressed(frame)) return true;
    if (frame.stride_bytes <= 0) return false;
    // Uses stride_bytes as the payload length, as set by pass_compressed.
    return compressed_payload_is_key(frame.data, static_cast<uint64_t>(frame.stride_bytes));
}

// Frames without data or with a non-positive size are left unchanged, field mode included.
void smooth_interleaved_frame(ZAVlib_video_frame_v2_t& frame) {
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.stride_bytes <= 0) return;
    const int64_t stride = frame.stride_bytes;
    const int64_t w = frame.width;
    const int32_t h = frame.height;
    const uint32_t code = frame.fourcc_code;
    // Each plane is stride * h bytes and holds w 16-bit samples per row, matching picture_bytes'
    // two or three planes.
    if (code == fourcc_P216 || code == fourcc_PA16) {
        // Every plane, on 16-bit samples: luma, interleaved chroma and, for "PA16", alpha.
        const int planes = code == fourcc_PA16 ? 3 : 2;
        for (int p = 0; p < planes; ++p) smooth_rows_121_16(frame.data + p * stride * h, stride, w, h);
    } else if (code == fourcc_BGRX || code == fourcc_BGRA || code == fourcc_RGBX || code == fourcc_RGBA) {
        // Four bytes per pixel, so each row smooths w * 4 bytes.
        smooth_rows_121(frame.data, stride, w * 4, h);
    } else {
        // Every other FourCC is smoothed as two bytes per pixel; the "UYVA" alpha plane follows at
        // half the stride with one byte per pixel.
        smooth_rows_121(frame.data, stride, w * 2, h);
        if (code == fourcc_UYVA) smooth_rows_121(frame.data + stride * h, stride / 2, w, h);
    }
    // Set only after smoothing, so a frame skipped by the early return keeps its field mode.
    frame.field_mode = ZAVlib_frame_format_type_progressive;
}

}  // namespace zav::reference::recv
