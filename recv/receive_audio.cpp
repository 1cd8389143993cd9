/*
 * Decodes received audio messages. read_frame_header takes the fixed fields, then the timestamp
 * and text from the header. decode_packet either passes Opus or AAC through compressed when the
 * level allows, or feeds the payload to an audio holder made on first need and keeps its output in
 * pending_. next_frame turns pending_ into a planar-float frame with an allocator buffer. The free
 * functions return buffers and texts to the allocator.
 */
#include "recv/receive_audio.h"

#include <climits>
#include <cstdlib>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "recv/fourcc.h"
#include "recv/frame_allocators.h"

namespace zav::reference::recv {

namespace {

constexpr size_t audio_header_bytes_v1 = 24;  // up to and including the timecode
constexpr size_t audio_header_bytes_v2 = 32;  // with the timestamp; the metadata text follows

}  // namespace

receive_audio_state::receive_audio_state(audio_frame_allocator& allocator, int32_t compressed_audio_level,
                                         const codec_services& services)
    : allocator_(allocator), level_(compressed_audio_level), services_(services) {}

receive_audio_state::~receive_audio_state() = default;

bool receive_audio_state::read_frame_header(const packet_buffer& message, codec_audio_format& f) {
    const size_t n = message.header_size();
    if (n < audio_header_bytes_v1) return false;
    const uint8_t* h = message.header_data();
    f.fourcc = zav_le::load32(h);
    f.samples = static_cast<int32_t>(zav_le::load32(h + 4));
    f.channels = static_cast<int32_t>(zav_le::load32(h + 8));
    f.sample_rate = static_cast<int32_t>(zav_le::load32(h + 12));
    f.timecode = static_cast<int64_t>(zav_le::load64(h + 16));
    f.payload_size = message.part_size(0);
    // The timestamp and text are read with version 2 and a 32-byte header as bounds. The text goes
    // to metadata_, which pass_compressed hands on.
    f.metadata = read_header_timestamp_and_text(message, 2, audio_header_bytes_v2, f.timestamp, metadata_);
    return true;
}

bool receive_audio_state::decode_packet(const packet_buffer& message, ZAVlib_audio_frame_v3_t& frame) {
    codec_audio_format input;
    if (!read_frame_header(message, input)) return false;
    // Counts of zero or below are refused before any codec or allocation is touched.
    if (input.samples <= 0 || input.channels <= 0) return false;
    const bool opus = input.fourcc == fourcc_Opus;
    const bool aac = input.fourcc == fourcc_AAC;
    // Opus passes compressed from level 5 and AAC from level 3, so at level 4 AAC is passed on and
    // Opus decoded. Dropping the holder means a later decoded message starts with a fresh one.
    if ((opus && level_ >= 5) || (aac && level_ >= 3)) {
        holder_.reset();
        return pass_compressed(message, input, frame);
    }
    // The holder is made on first need; services without make_audio_holder give no frame.
    if (holder_ == nullptr && services_.make_audio_holder) holder_ = services_.make_audio_holder(4);
    if (holder_ == nullptr) return false;
    codec_audio_format output;
    if (!holder_->process(output, input, message.part_data(0), message.part_size(0))) return false;
    pending_ = output;
    // The holder's output replaces the format, but the message's own text is kept.
    pending_.metadata = input.metadata;
    return next_frame(frame);
}

bool receive_audio_state::next_frame(ZAVlib_audio_frame_v3_t& frame) {
    // Cleared first, so an early false return hands back no stale pointers.
    frame.data = nullptr;
    frame.metadata = nullptr;
    if (pending_.samples <= 0 || pending_.channels <= 0 || holder_ == nullptr) return false;
    frame.fourcc_code = fourcc_FLTp;
    frame.channels = pending_.channels;
    frame.rate_hz = pending_.sample_rate;
    frame.timecode = pending_.timecode;
    frame.samples = pending_.samples;
    frame.timestamp = pending_.timestamp;
    frame.stride_bytes = 0;
    const char* metadata = pending_.metadata;
    pending_.metadata = nullptr;  // only the first frame of a message carries it
    if (!allocator_.allocate(&frame)) {
        // Zeroed samples make later next_frame calls return false until a new message refills
        // pending_.
        pending_.samples = 0;
        return false;
    }
    frame.metadata = copy_frame_text(metadata);
    if (!holder_->get_planar_float(pending_, frame.data, frame.stride_bytes)) {
        pending_.samples = 0;
        // Releases the buffer and the copied text, without keeping the buffer.
        free_frame(frame, false);
        return false;
    }
    return true;
}

bool receive_audio_state::pass_compressed(const packet_buffer& message, const codec_audio_format& format,
                                          ZAVlib_audio_frame_v3_t& frame) {
    const uint32_t size = message.part_size(0);
    // stride_bytes is a signed 32-bit count, so an empty payload or one above INT32_MAX is
    // refused.
    if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return false;
    frame.fourcc_code = format.fourcc;
    frame.rate_hz = format.sample_rate;
    frame.channels = format.channels;
    frame.samples = format.samples;
    frame.timecode = format.timecode;
    frame.timestamp = format.timestamp;
    frame.stride_bytes = static_cast<int32_t>(size);
    // Every versioned message hands its text over, an empty one too.
    const bool versioned = packet_header_version(message.header()) >= 2;
    // Older messages carry no text, so their frames get none.
    return fill_compressed_frame(allocator_, message, versioned ? metadata_.c_str() : nullptr, frame);
}

void receive_audio_state::stamp_timestamp(ZAVlib_audio_frame_v3_t& frame) {
    pacer_.stamp(frame.timestamp, frame.samples, frame.rate_hz);
}

void receive_audio_state::free_frame(ZAVlib_audio_frame_v3_t& frame, bool keep_buffer) {
    release_frame(allocator_, frame, keep_buffer);
}

void receive_audio_state::free_frame_v2(ZAVlib_audio_frame_v2_t& frame) {
    free_frame_text(frame.metadata);
    frame.metadata = nullptr;
    if (frame.data != nullptr) allocator_.free_v2(&frame);
    frame.data = nullptr;
}

void receive_audio_state::free_frame_v1(ZAVlib_audio_frame_t& frame) {
    if (frame.data != nullptr) allocator_.free_v1(&frame);
    frame.data = nullptr;
}

}  // namespace zav::reference::recv
