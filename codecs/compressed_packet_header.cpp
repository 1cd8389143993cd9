/*
 * Reads and writes the header field by field, with little-endian loads and stores at fixed
 * offsets, and builds every other test on read_compressed_packet_header. The locators and the
 * key-frame and sequence tests re-read the header from the payload on each call and keep nothing.
 * The only lasting state is in compressed_frame_gate, whose last format and last sequence number
 * decide whether the next frame reaches the decoder. FourCCs outside the header-carrying set are
 * either whole-buffer kinds or located as (null, 0).
 */
#include "codecs/compressed_packet_header.h"

#include "foundation/little_endian.h"

using namespace zav_le;

namespace Processing::ZAV::Codecs {

bool read_compressed_packet_header(const uint8_t* payload, int64_t count, compressed_packet_header& out) {
    // Both checks come before any load, so no read goes past count.
    if (payload == nullptr || count < compressed_packet_header_size) return false;
    compressed_packet_header h;
    h.header_size = static_cast<int32_t>(load32(payload));
    h.codec = load32(payload + 4);
    h.pts = static_cast<int64_t>(load64(payload + 8));
    h.dts = static_cast<int64_t>(load64(payload + 16));
    h.sequence = load64(payload + 24);
    h.flags = load32(payload + 32);
    h.data_size = load32(payload + 36);
    h.extra_size = load32(payload + 40);
    // Checked after loading because header_size comes from the payload; a negative value fails
    // here too.
    if (h.header_size < compressed_packet_header_size) return false;
    // Each size is below 2^32, so the 64-bit sum cannot wrap. Example: header 44, data 1000 and
    // extra 20 need count >= 1064.
    const uint64_t end = uint64_t(uint32_t(h.header_size)) + h.data_size + h.extra_size;
    if (end > static_cast<uint64_t>(count)) return false;
    // out is assigned only once every check has passed.
    out = h;
    return true;
}

// The caller provides at least 44 bytes at dst; the offsets mirror the reader's.
void write_compressed_packet_header(const compressed_packet_header& h, uint8_t* dst) {
    store32(dst, static_cast<uint32_t>(h.header_size));
    store32(dst + 4, h.codec);
    store64(dst + 8, static_cast<uint64_t>(h.pts));
    store64(dst + 16, static_cast<uint64_t>(h.dts));
    store64(dst + 24, h.sequence);
    store32(dst + 32, h.flags);
    store32(dst + 36, h.data_size);
    store32(dst + 40, h.extra_size);
}

bool is_compressed_video_fourcc(uint32_t f) {
    return f == fourcc("H264") || f == fourcc("HEVC") || f == fourcc("A264") || f == fourcc("AEVC") ||
           f == fourcc("VP90") || f == fourcc("M2V1");
}

namespace {

bool is_whole_buffer_video(uint32_t f) {
    return f == fourcc("TVK0") || f == fourcc("TVK2") || f == fourcc("TVK3") || f == fourcc("TVK7");
}

bool is_whole_buffer_audio(uint32_t f) {
    return f == fourcc("PCMp") || f == fourcc("FLTp") || f == fourcc("twos") || f == fourcc("sowt") ||
           f == fourcc("fowt") || f == fourcc("Opus");
}

located_bytes coded_data(const uint8_t* payload, int64_t count) {
    compressed_packet_header h;
    if (!read_compressed_packet_header(payload, count, h)) return {};
    // The coded data starts at header_size, so a header longer than 44 bytes is skipped.
    return {payload + h.header_size, h.data_size};
}

located_bytes extra_data(const uint8_t* payload, int64_t count) {
    compressed_packet_header h;
    if (!read_compressed_packet_header(payload, count, h)) return {};
    // Extra data follows the coded data; the read check has already shown that both lie within
    // count.
    return {payload + h.header_size + h.data_size, h.extra_size};
}

located_bytes whole(const uint8_t* payload, int64_t count) {
    // A null or empty buffer locates nothing.
    if (payload == nullptr || count <= 0) return {};
    return {payload, static_cast<size_t>(count)};
}

}  // namespace

located_bytes compressed_video_payload(const codec_video_format& format, const uint8_t* payload, int64_t count) {
    if (is_compressed_video_fourcc(format.FourCC)) return coded_data(payload, count);
    if (is_whole_buffer_video(format.FourCC)) return whole(payload, count);
    return {};
}

located_bytes compressed_video_extra_data(const codec_video_format& format, const uint8_t* payload, int64_t count) {
    if (is_compressed_video_fourcc(format.FourCC)) return extra_data(payload, count);
    return {};
}

located_bytes compressed_audio_payload(const codec_audio_format& format, const uint8_t* payload, int64_t count) {
    if (format.FourCC == aac_fourcc) return coded_data(payload, count);
    if (is_whole_buffer_audio(format.FourCC)) return whole(payload, count);
    return {};
}

located_bytes compressed_audio_extra_data(const codec_audio_format& format, const uint8_t* payload, int64_t count) {
    if (format.FourCC == aac_fourcc) return extra_data(payload, count);
    return {};
}

bool is_key_frame(const codec_video_format& format, const uint8_t* payload, int64_t count) {
    if (!is_compressed_video_fourcc(format.FourCC)) return true;
    compressed_packet_header h;
    if (!read_compressed_packet_header(payload, count, h)) return false;
    return (h.flags & compressed_key_frame_flag) != 0;
}

bool is_sequence_break(uint16_t& last_sequence, const codec_video_format& format, const uint8_t* payload,
                       int64_t count) {
    if (!is_compressed_video_fourcc(format.FourCC)) {
        // Tervik, uncompressed and unknown FourCCs carry no sequence; a FourCC no codec takes then meets
        // the receiver's placeholder rather than a gate closed for ever.
        last_sequence = 0;
        return false;
    }
    compressed_packet_header h;
    if (!read_compressed_packet_header(payload, count, h)) return true;
    // Only the low 16 bits count, and the +1 is compared in uint16_t, so 65535 is followed by 0.
    const auto s = static_cast<uint16_t>(h.sequence & 0xFFFF);
    // A key frame restarts the count from its own number, whatever came before.
    if ((h.flags & compressed_key_frame_flag) != 0 || s == static_cast<uint16_t>(last_sequence + 1)) {
        last_sequence = s;
        return false;
    }
    return true;
}

bool compressed_frame_gate::accept(const codec_video_format& format, const uint8_t* payload, int64_t count) {
    // Same FourCC and size: only a sequence break stops the frame. Other fields, such as the frame
    // rate, do not count as a format change.
    if (format.FourCC == last_format_.FourCC && format.xres == last_format_.xres && format.yres == last_format_.yres) {
        return !is_sequence_break(last_sequence_, format, payload, count);
    }
    if (!is_key_frame(format, payload, count)) return false;
    // After the key-frame test this cannot break; it records the frame's number in last_sequence_,
    // or 0 for a FourCC without a header.
    if (is_sequence_break(last_sequence_, format, payload, count)) return false;
    // The new format is adopted only here, so a refused frame leaves the old format in place.
    last_format_ = format;
    return true;
}

}  // namespace Processing::ZAV::Codecs
