// The sender's audio, metadata, connection metadata, failover, tally and capability entry points.
#include <cstring>

#include "foundation/buffer_pack.h"
#include "foundation/packet_header.h"
#include "foundation/stream_first_part.h"
#include "foundation/xml_text.h"
#include "send/audio_pack.h"
#include "send/sender.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_trace;
using Processing::ZAV::Config::log_warning;

namespace {

// The code stamped on every message make_audio_message builds, since that path repacks the
// caller's float samples itself; compressed audio carries the caller's own code instead.
constexpr uint32_t fourcc_fowt = make_fourcc('f', 'o', 'w', 't');

// Writes into the header space that create_pooled or create_with_parts reserved from
// audio_first_part_size(version, metadata.size()), so the metadata must be the same string used
// for that sizing; a false result leaves the caller to release the message.
bool write_audio_header(packet_buffer* m, uint32_t fourcc, const send_audio_frame& audio, const std::string& metadata) {
    audio_first_part fields;
    fields.fourcc = fourcc;
    fields.samples = audio.samples;
    fields.channels = audio.channels;
    fields.sample_rate = audio.sample_rate;
    fields.timecode = audio.timecode;
    fields.timestamp = audio.timestamp;
    fields.metadata = metadata;
    return write_audio_first_part(m->header_data(), m->header_size(), audio_version_current, fields);
}

// Receivers skip a metadata payload (text and NUL) above the limit, so it is not sent.
bool metadata_fits(size_t length) { return static_cast<uint64_t>(length) + 1 <= max_metadata_payload_bytes; }

}  // namespace

// A null message from make_audio_message (dropped input) reaches send_one, which sends nothing for
// it.
void sender::send_audio(const send_audio_frame& audio, const char* metadata_text) {
    logger_->printf(log_trace, "%s: %d samples, %d channels @ %d Hz", "send_fltp_audio", audio.samples, audio.channels,
                    audio.sample_rate);
    send_one(packet_kind_audio, make_audio_message(audio, metadata_text));
}

packet_buffer* sender::make_audio_message(const send_audio_frame& audio, const char* metadata_text) {
    // stride_or_size is the per-channel stride here; zero is rejected before it is used to find
    // any sample.
    if (audio.data == nullptr || audio.stride_or_size == 0) return nullptr;
    const auto* samples = static_cast<const float*>(audio.data);
    // The geometry is validated before the capacity is computed or any sample is read.
    if (!fowt_input_valid(samples, audio.stride_or_size, audio.samples, audio.channels)) return nullptr;
    const int64_t capacity = fowt_max_payload_bytes(audio.samples, audio.channels);
    // A capacity of zero or less, or above the per-message limit, drops the frame, so the uint32_t
    // casts below only see a value this check has bounded.
    if (capacity <= 0 || static_cast<uint64_t>(capacity) > max_stream_message_bytes) return nullptr;
    // Invalid metadata text becomes empty rather than dropping the audio.
    const std::string metadata = Processing::ZAV::Plugins::Lib::valid_xml_or_empty(metadata_text);

    packet_buffer* m = packet_buffer::create_pooled(packet_kind_audio, 0,
                                                    audio_first_part_size(audio_version_current, metadata.size()),
                                                    static_cast<uint32_t>(capacity), audio_pool_.get());
    if (m == nullptr) return nullptr;
    // flag1 is 0 for this repacked form and 1 for compressed audio (see
    // make_compressed_audio_message); flag2 is 1 on both.
    m->flag1() = 0;
    m->flag2() = 1;
    m->rate_pair() = audio_rate_pair(audio.samples, audio.sample_rate);
    // The payload is only appended once the header fits; a null out skips packing and leads to the
    // release below.
    uint8_t* out = write_audio_header(m, fourcc_fowt, audio, metadata)
                       ? m->append_payload(static_cast<uint32_t>(capacity))
                       : nullptr;
    const int64_t packed = out != nullptr ? pack_fowt(samples, audio.stride_or_size, audio.samples, audio.channels, out,
                                                      static_cast<size_t>(capacity))
                                          : -1;
    // pack_fowt may use fewer bytes than the worst-case capacity, so the payload is shrunk to the
    // packed count; any failure releases the only reference.
    if (packed <= 0 || m->resize_payload(static_cast<uint32_t>(packed)) == nullptr) {
        m->release();
        return nullptr;
    }
    return m;
}

void sender::send_compressed_audio(uint32_t fourcc, const send_audio_frame& audio, std::shared_ptr<void> keep_alive,
                                   const char* metadata_text) {
    logger_->printf(log_trace, "%s: %d samples, %d channels @ %d Hz", "send_compressed_audio", audio.samples,
                    audio.channels, audio.sample_rate);
    send_one(packet_kind_audio, make_compressed_audio_message(fourcc, audio, std::move(keep_alive), metadata_text));
}

packet_buffer* sender::make_compressed_audio_message(uint32_t fourcc, const send_audio_frame& audio,
                                                     std::shared_ptr<void> keep_alive, const char* metadata_text) {
    // Here stride_or_size is the byte size of the compressed block.
    if (audio.data == nullptr || audio.stride_or_size <= 0) return nullptr;
    const std::string metadata = Processing::ZAV::Plugins::Lib::valid_xml_or_empty(metadata_text);
    const uint32_t first_part = audio_first_part_size(audio_version_current, metadata.size());
    const uint32_t size = static_cast<uint32_t>(audio.stride_or_size);
    packet_buffer* m = nullptr;
    // Without a keep-alive, nothing would keep the caller's bytes alive, so they are copied into a
    // pooled block. With one, the message references the bytes and holds the keep-alive, with no
    // size threshold and no copy settings applied.
    if (keep_alive == nullptr) {
        m = packet_buffer::create_pooled(packet_kind_audio, 0, first_part, size, audio_pool_.get());
        if (m != nullptr && !m->append_payload_copy(audio.data, size)) {
            m->release();
            m = nullptr;
        }
    } else {
        const packet_part part{audio.data, size};
        m = packet_buffer::create_with_parts(packet_kind_audio, 0, first_part, std::span<const packet_part>(&part, 1),
                                             std::move(keep_alive));
    }
    if (m == nullptr) return nullptr;
    m->flag1() = 1;
    m->flag2() = 1;
    m->rate_pair() = audio_rate_pair(audio.samples, audio.sample_rate);
    // Unlike the uncompressed path, the header is written after the payload is in place; both
    // orders release on failure.
    if (!write_audio_header(m, fourcc, audio, metadata)) {
        m->release();
        return nullptr;
    }
    return m;
}

void sender::send_metadata(const char* text, int64_t timecode) {
    logger_->printf(log_trace, "%s: %s", "send_metadata", text != nullptr ? text : "(null)");
    // A null text is traced, then ignored.
    if (text == nullptr) return;
    const size_t length = std::strlen(text);
    // The limit counts the text plus its NUL, so a text one byte shorter than
    // max_metadata_payload_bytes is the longest that passes.
    if (!metadata_fits(length)) {
        logger_->printf(log_warning, "send_metadata: %zu bytes exceed the metadata limit; dropped", length);
        return;
    }
    // Malformed XML is dropped without a warning.
    if (!Processing::ZAV::Plugins::Lib::is_valid_xml(text)) return;
    // The 18 characters are "<zav_capabilities " with its trailing space. Capabilities become
    // connection metadata on the server instead of a stream message; without a server they are
    // dropped.
    if (std::strncmp(text, "<zav_capabilities ", 18) == 0) {
        if (server_ != nullptr) server_->add_metadata_text(text, timecode, true, true);
        return;
    }
    send_one(packet_kind_metadata, make_metadata_message(text, length, timecode));
}

packet_buffer* sender::make_metadata_message(const char* text, size_t length, int64_t timecode) {
    // Not pooled: the payload holds the text and its NUL (length + 1).
    packet_buffer* m = packet_buffer::create(packet_kind_metadata, 0, 0, static_cast<uint32_t>(length + 1), 0);
    if (m == nullptr) return nullptr;
    // flag0 is 0 for text starting with "<zav_" and 1 for any other element, such as "<custom/>".
    m->flag0() = std::strncmp(text, "<zav_", 5) == 0 ? 0 : 1;
    if (!write_metadata_first_part(m->header_data(), m->header_size(), timecode) ||
        !m->append_payload_copy(text, static_cast<uint32_t>(length + 1))) {
        m->release();
        return nullptr;
    }
    return m;
}

// Every make_* function may return null, so the null check lives here. The pack takes over the
// caller's single reference.
void sender::send_one(uint16_t kind, packet_buffer* message) {
    if (message == nullptr) return;
    zav::reference::buffer_pack pack;
    pack.init(kind, 1);
    pack.slots[0] = message;
    send_pack(pack);
}

void sender::add_connection_metadata(const char* text, int64_t timecode, bool is_capabilities) {
    if (server_ == nullptr || text == nullptr) return;
    // No XML check here, unlike send_metadata; only the size limit, counted with the NUL.
    if (!metadata_fits(std::strlen(text))) {
        logger_->printf(log_warning, "connection metadata of %zu bytes exceeds the metadata limit; dropped",
                        std::strlen(text));
        return;
    }
    server_->add_metadata_text(text, timecode, is_capabilities, true);
}

void sender::replace_connection_metadata(const char* text, int64_t timecode) {
    if (server_ == nullptr || text == nullptr) return;
    if (!metadata_fits(std::strlen(text))) {
        logger_->printf(log_warning, "connection metadata of %zu bytes exceeds the metadata limit; dropped",
                        std::strlen(text));
        return;
    }
    server_->replace_connection_metadata(text, timecode);
}

void sender::clear_connection_metadata() {
    // Without a server (after destroy or a failed start), these setters do nothing.
    if (server_ != nullptr) server_->clear_connection_metadata(true);
}

void sender::set_failover(const char* name, const char* address) {
    // Null name or address is passed on as an empty string.
    if (server_ != nullptr) server_->set_failover(name != nullptr ? name : "", address != nullptr ? address : "");
}

void sender::set_tally_state(bool on_program, bool on_preview) {
    // Exclusive, so the comparison and the update of both stored states happen as one step.
    std::unique_lock<std::shared_mutex> lock(tally_lock_);
    // Each delta is -1, 0 or +1: the program delta is computed by subtraction, the preview delta
    // by comparison. For example, program false→true with preview unchanged gives (+1, 0).
    const int32_t program_delta = static_cast<int32_t>(on_program) - static_cast<int32_t>(tally_program_);
    const int32_t preview_delta = on_preview == tally_preview_ ? 0 : (on_preview ? 1 : -1);
    // A repeat of the current state returns early, so the server never sees a zero change.
    if (program_delta == 0 && preview_delta == 0) return;
    // The state is stored even without a server.
    tally_program_ = on_program;
    tally_preview_ = on_preview;
    if (server_ == nullptr) return;
    // The server is given changes, not states, and then sends the echo.
    server_->update_tally(program_delta, preview_delta, true);
    server_->send_tally_echo(nullptr, true);
}

void sender::set_slow_quality_change(bool slow) {
    if (server_ != nullptr) server_->merge_capabilities(slow);
}

}  // namespace zav::reference::send
