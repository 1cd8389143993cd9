/*
 * Converts each kind's frame description between its fields and its little-endian byte layout,
 * choosing the layout from the header version with the scrambled bit masked off. Writers first cut
 * the metadata text at its first NUL, then demand a destination of exactly the size computed from
 * that cut length, so the size functions and the writers must be given the same text. Readers
 * accept any part at least as long as the fixed layout, and they clear timestamp and text first
 * when the version carries none. received_payload_limit unscrambles just the leading words of a
 * received part through packet_first_part_prefix and derives a payload bound from the two counts
 * found there.
 */
#include "foundation/stream_first_part.h"

#include <algorithm>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/packet_header.h"
#include "foundation/stream_scrambling.h"

namespace {

// Bit 15 marks scrambling, not layout; unmasked, a scrambled version 1 would compare far above 2
// and seem to carry a text it lacks.
uint16_t plain_version(uint16_t version) { return static_cast<uint16_t>(version & ~packet_scrambled_bit); }

// Video carries timestamp and text from version 3, audio from version 2; earlier versions use the
// shorter legacy layouts.
bool video_has_text(uint16_t version) { return plain_version(version) > 2; }
bool audio_has_text(uint16_t version) { return plain_version(version) > 1; }

// A view with no NUL is kept whole; otherwise it ends before the first NUL, so an embedded NUL
// shortens both the computed size and what is written.
std::string_view until_nul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Fixed bytes, the text and one terminator byte, summed in 64 bits and clamped at UINT32_MAX; e.g.
// 56 + 10 + 1 = 67 for a 10-byte text at video version 3.
uint32_t with_text(uint32_t fixed, size_t metadata_length) {
    const uint64_t size = uint64_t{fixed} + metadata_length + 1;
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// The terminator is always written, so an empty text still takes one byte; memcpy is skipped for
// an empty view, whose data may be null.
void write_text(uint8_t* destination, std::string_view text) {
    if (!text.empty()) std::memcpy(destination, text.data(), text.size());
    destination[text.size()] = 0;
}

// The text ends at the first NUL or at the end of the part, so a part with no terminator still
// yields a view bounded by size.
std::string_view read_text(const uint8_t* source, size_t size) {
    return until_nul(std::string_view(reinterpret_cast<const char*>(source), size));
}

// Copies the float's bit pattern through memcpy rather than a pointer cast, then stores it like
// any 32-bit word.
void store_float(uint8_t* at, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    zav_le::store32(at, bits);
}

float load_float(const uint8_t* at) {
    const uint32_t bits = zav_le::load32(at);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

// Legacy versions return the fixed legacy size whatever the metadata length, since their layout
// has no text.
uint32_t video_first_part_size(uint16_t version, size_t metadata_length) {
    return video_has_text(version) ? with_text(video_first_part_fixed_bytes, metadata_length)
                                   : video_first_part_legacy_bytes;
}

uint32_t audio_first_part_size(uint16_t version, size_t metadata_length) {
    return audio_has_text(version) ? with_text(audio_first_part_fixed_bytes, metadata_length)
                                   : audio_first_part_legacy_bytes;
}

// The size is checked against the cut text, so the buffer must be sized with video_first_part_size
// on that same text; null or any other size returns false before a byte is written. Signed fields
// are stored as their two's-complement bits.
bool write_video_first_part(uint8_t* destination, size_t size, uint16_t version, const video_first_part& fields) {
    const std::string_view text = until_nul(fields.metadata);
    if (destination == nullptr || size != video_first_part_size(version, text.size())) return false;
    uint8_t* d = destination;
    zav_le::store32(d + 0, fields.fourcc);
    zav_le::store32(d + 4, static_cast<uint32_t>(fields.width));
    zav_le::store32(d + 8, static_cast<uint32_t>(fields.height));
    zav_le::store32(d + 12, static_cast<uint32_t>(fields.rate_numerator));
    zav_le::store32(d + 16, static_cast<uint32_t>(fields.rate_denominator));
    store_float(d + 20, fields.aspect);
    zav_le::store32(d + 24, static_cast<uint32_t>(fields.frame_format));
    zav_le::store32(d + 28, static_cast<uint32_t>(fields.quality));
    zav_le::store64(d + 32, static_cast<uint64_t>(fields.quality_timestamp));
    zav_le::store64(d + 40, static_cast<uint64_t>(fields.timecode));
    // Legacy versions stop at offset 48: the fields' timestamp and metadata are not written.
    if (video_has_text(version)) {
        zav_le::store64(d + 48, static_cast<uint64_t>(fields.timestamp));
        write_text(d + video_first_part_fixed_bytes, text);
    }
    return true;
}

// Same contract as the video writer; the audio layout ends at 24 bytes for version 1, or 32 plus
// the text from version 2.
bool write_audio_first_part(uint8_t* destination, size_t size, uint16_t version, const audio_first_part& fields) {
    const std::string_view text = until_nul(fields.metadata);
    if (destination == nullptr || size != audio_first_part_size(version, text.size())) return false;
    uint8_t* d = destination;
    zav_le::store32(d + 0, fields.fourcc);
    zav_le::store32(d + 4, static_cast<uint32_t>(fields.samples));
    zav_le::store32(d + 8, static_cast<uint32_t>(fields.channels));
    zav_le::store32(d + 12, static_cast<uint32_t>(fields.sample_rate));
    zav_le::store64(d + 16, static_cast<uint64_t>(fields.timecode));
    if (audio_has_text(version)) {
        zav_le::store64(d + 24, static_cast<uint64_t>(fields.timestamp));
        write_text(d + audio_first_part_fixed_bytes, text);
    }
    return true;
}

bool write_metadata_first_part(uint8_t* destination, size_t size, int64_t timecode) {
    if (destination == nullptr || size != metadata_first_part_bytes) return false;
    zav_le::store64(destination, static_cast<uint64_t>(timecode));
    return true;
}

// Only a minimum size is checked, since a received part is longer than its fixed layout by its
// text; on false, fields are left unchanged.
bool read_video_first_part(const uint8_t* source, size_t size, uint16_t version, video_first_part& fields) {
    const bool text = video_has_text(version);
    if (source == nullptr || size < (text ? video_first_part_fixed_bytes : video_first_part_legacy_bytes)) {
        return false;
    }
    const uint8_t* s = source;
    fields.fourcc = zav_le::load32(s + 0);
    fields.width = static_cast<int32_t>(zav_le::load32(s + 4));
    fields.height = static_cast<int32_t>(zav_le::load32(s + 8));
    fields.rate_numerator = static_cast<int32_t>(zav_le::load32(s + 12));
    fields.rate_denominator = static_cast<int32_t>(zav_le::load32(s + 16));
    fields.aspect = load_float(s + 20);
    fields.frame_format = static_cast<int32_t>(zav_le::load32(s + 24));
    fields.quality = static_cast<int32_t>(zav_le::load32(s + 28));
    fields.quality_timestamp = static_cast<int64_t>(zav_le::load64(s + 32));
    fields.timecode = static_cast<int64_t>(zav_le::load64(s + 40));
    // Cleared before the version test so a legacy read leaves no values from an earlier call in
    // fields.
    fields.timestamp = 0;
    fields.metadata = {};
    if (text) {
        fields.timestamp = static_cast<int64_t>(zav_le::load64(s + 48));
        // The view points into source and is valid only while that buffer lives and stays
        // unchanged.
        fields.metadata = read_text(s + video_first_part_fixed_bytes, size - video_first_part_fixed_bytes);
    }
    return true;
}

bool read_audio_first_part(const uint8_t* source, size_t size, uint16_t version, audio_first_part& fields) {
    const bool text = audio_has_text(version);
    if (source == nullptr || size < (text ? audio_first_part_fixed_bytes : audio_first_part_legacy_bytes)) {
        return false;
    }
    const uint8_t* s = source;
    fields.fourcc = zav_le::load32(s + 0);
    fields.samples = static_cast<int32_t>(zav_le::load32(s + 4));
    fields.channels = static_cast<int32_t>(zav_le::load32(s + 8));
    fields.sample_rate = static_cast<int32_t>(zav_le::load32(s + 12));
    fields.timecode = static_cast<int64_t>(zav_le::load64(s + 16));
    fields.timestamp = 0;
    fields.metadata = {};
    if (text) {
        fields.timestamp = static_cast<int64_t>(zav_le::load64(s + 24));
        fields.metadata = read_text(s + audio_first_part_fixed_bytes, size - audio_first_part_fixed_bytes);
    }
    return true;
}

bool read_metadata_first_part(const uint8_t* source, size_t size, int64_t& timecode) {
    if (source == nullptr || size < metadata_first_part_bytes) return false;
    timecode = static_cast<int64_t>(zav_le::load64(source));
    return true;
}

// Gives 0 for any kind numbered above packet_kind_metadata and for a part shorter than its kind's
// default, a fixed bound for metadata, and otherwise a bound from the counts at offsets 4 and 8:
// width and height for video, samples and channels for audio.
uint64_t received_payload_limit(const packet_header& header, const uint8_t* first_part, size_t available) {
    const uint16_t kind = header.kind;
    if (kind > packet_kind_metadata) return 0;
    if (header.first_part_size < default_first_part_size(kind, header.version)) return 0;
    if (kind == packet_kind_metadata) return max_metadata_payload_bytes;
    const size_t needed = std::min<size_t>(first_part_limit_bytes, header.first_part_size);
    uint8_t plain[first_part_limit_bytes] = {};
    // Until the first 16 bytes (or all of a shorter part) are available, or the prefix can't be
    // read, nothing is decided and the maximum is returned.
    if (available < needed || !packet_first_part_prefix(header, first_part, needed, plain))
        return max_stream_message_bytes;
    const auto count = [&](size_t at) {
        // Counts are read as signed; zero or negative counts as 0, which leaves only the slack.
        const auto v = static_cast<int32_t>(zav_le::load32(plain + at));
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    };
    // Both counts are below 2^31: their product fits, and is compared before it is scaled.
    const uint64_t units = count(4) * count(8);
    // Checked before scaling, so the multiplication below works on a value already known to be
    // under the maximum.
    if (units >= max_stream_message_bytes) return max_stream_message_bytes;
    // Example: 1920 x 1080 video gives 2073600 units, 2073600 x 9 + 1048576 = 19710976 bytes; 1024
    // samples x 2 channels of audio gives 2048 x 4 + 262144 = 270336.
    const uint64_t limit =
        kind == packet_kind_video ? units * 9 + video_payload_slack : units * 4 + audio_payload_slack;
    return std::min(limit, max_stream_message_bytes);
}
