// The 44-byte little-endian header in front of every pre-compressed video frame (H.264, HEVC, their
// alpha forms, VP9, MPEG-2) and AAC block; the locators of its coded data and extra data (codec
// configuration); the key-frame and sequence tests; and the gate that keeps such frames from a decoder
// until a key frame arrives, after a format change and again after a lost frame.
//
// The header comes from a peer. A payload is used only when it holds the whole header (count >= 44),
// the header size is at least 44, and header size + data size + extra size fits in the count (64-bit
// sum). Otherwise the locators give (null, 0), the frame is no key frame and breaks the sequence, and
// decoders refuse it. Tervik frames and uncompressed pictures carry no header: their locators give the
// whole buffer, they always count as key frames and carry no sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs {

inline constexpr int32_t compressed_packet_header_size = 44;
inline constexpr uint32_t compressed_key_frame_flag = 1;

struct compressed_packet_header {
    int32_t header_size = compressed_packet_header_size;  // offset of the coded data
    uint32_t codec = 0;                                   // "H264" or "HEVC"
    int64_t pts = 0;
    int64_t dts = 0;
    uint64_t sequence = 0;  // the low 16 bits are the per-stream frame count
    uint32_t flags = 0;     // bit 0: key frame
    uint32_t data_size = 0;
    uint32_t extra_size = 0;
};

// Reads the fields; false (and `out` untouched) when the payload is not usable as described above.
bool read_compressed_packet_header(const uint8_t* payload, int64_t count, compressed_packet_header& out);
// Writes the 44 bytes (header_size as given) to dst.
void write_compressed_packet_header(const compressed_packet_header& header, uint8_t* dst);

// True for "H264", "HEVC", "A264", "AEVC", "VP90" and "M2V1": the video FourCCs that carry the header.
bool is_compressed_video_fourcc(uint32_t fourcc);

struct located_bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Compressed video: the coded data. Tervik ("TVK0", "TVK2", "TVK3", "TVK7"): the whole buffer. Else (null, 0).
located_bytes compressed_video_payload(const codec_video_format& format, const uint8_t* payload, int64_t count);
// Compressed video: the extra data (size 0 when there is none). Else (null, 0).
located_bytes compressed_video_extra_data(const codec_video_format& format, const uint8_t* payload, int64_t count);
// AAC (FourCC 255): the coded data; "PCMp", "FLTp", "twos", "sowt", "fowt", "Opus": the whole buffer.
located_bytes compressed_audio_payload(const codec_audio_format& format, const uint8_t* payload, int64_t count);
// AAC: the extra data. Else (null, 0).
located_bytes compressed_audio_extra_data(const codec_audio_format& format, const uint8_t* payload, int64_t count);

// Compressed video: the header's key bit (false when the header is unusable). Every other FourCC: true.
bool is_key_frame(const codec_video_format& format, const uint8_t* payload, int64_t count);

// Compressed video: a break unless the frame is a key frame or its sequence number follows
// `last_sequence` by one (modulo 65536); when it is no break, last_sequence takes its number. An unusable
// header is a break. Every other FourCC: last_sequence becomes 0, no break.
bool is_sequence_break(uint16_t& last_sequence, const codec_video_format& format, const uint8_t* payload,
                       int64_t count);

class compressed_frame_gate {
public:
    compressed_frame_gate() = default;
    // True when the frame may go to the decoder. Within one format (FourCC and size) a frame passes unless
    // it breaks the sequence; a new format is adopted only by a key frame that breaks nothing.
    bool accept(const codec_video_format& format, const uint8_t* payload, int64_t count);

    const codec_video_format& last_format() const { return last_format_; }
    uint16_t last_sequence() const { return last_sequence_; }

private:
    codec_video_format last_format_ = default_video_format();
    uint16_t last_sequence_ = 0;
};

}  // namespace Processing::ZAV::Codecs
