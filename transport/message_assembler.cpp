/*
 * Routes bytes by how many have arrived: header bytes into wire_, first-part bytes into the packet
 * made from that header, and the rest as payload. With discarding_ set, bytes are counted but not
 * stored; finish() hands over the packet or counts the drop, then resets.
 */
#include "transport/message_assembler.h"

#include <algorithm>
#include <cstring>

namespace ZAV_multicast {

bool message_assembler::begin(uint64_t size) {
    // Checked before reset(), so a refused size leaves any message in progress as it was.
    if (size < packet_header_size) return false;
    reset();
    expected_ = size;
    return true;
}

void message_assembler::reset() {
    if (packet_ != nullptr) packet_->release();
    packet_ = nullptr;
    expected_ = 0;
    received_ = 0;
    discarding_ = false;
    refusal_ = limit_refusal{};
    header_ = packet_header{};
    std::memset(wire_, 0, sizeof wire_);
}

void message_assembler::discard() {
    // Given back at once: a refused payload never holds memory while its bytes stream past.
    if (packet_ != nullptr) packet_->release();
    packet_ = nullptr;
    discarding_ = true;
}

bool message_assembler::start_message() {
    packet_header h = packet_header::read(wire_);
    const uint64_t fixed = packet_header_size + uint64_t{h.first_part_size};
    // The announced size cannot even hold the header and first part: the message cannot be built
    // without taking bytes that belong to the next one.
    if (expected_ < fixed) return false;
    // E.g. expected_ 1000 with a 100-byte first part leaves 1000 - 12 - 100 = 888 payload bytes,
    // whatever payload size the header itself carried.
    const uint64_t payload = expected_ - fixed;
    if (payload > max_stream_message_bytes) return false;
    h.payload_size = static_cast<uint32_t>(payload);
    if (!packet_header_within_limits(h)) return false;
    header_ = h;
    // No payload storage yet: it is reserved once the first part shows the payload is worth keeping.
    packet_header bare = h;
    bare.payload_size = 0;
    packet_ = packet_buffer::create_from_header(bare, headroom_);
    return packet_ != nullptr;
}

void message_assembler::judge_payload() {
    // With no limit function the limit is the stream maximum, which start_message() already
    // enforced.
    const uint64_t limit =
        limit_ != nullptr ? limit_(header_, packet_->header_data(), packet_->header_size()) : max_stream_message_bytes;
    if (header_.payload_size > limit) {
        refusal_ = limit_refusal{true, header_, limit};
        discard();
        return;
    }
    // A failed reservation drops the message without recording a refusal, so it is not counted as
    // over the limit.
    if (header_.payload_size > 0 && !packet_->reserve_payload(header_.payload_size, headroom_)) discard();
}

uint64_t message_assembler::write(const uint8_t* bytes, uint64_t count) {
    if (expected_ == 0 || bytes == nullptr || count == 0) return 0;
    // Capped at what the message still lacks, so bytes of the next message are never consumed.
    const uint64_t take = std::min(count, expected_ - received_);
    if (take == 0) return 0;
    uint64_t done = 0;
    if (received_ < packet_header_size) {
        const uint64_t n = std::min<uint64_t>(take, packet_header_size - received_);
        std::memcpy(wire_ + received_, bytes, n);
        received_ += n;
        done = n;
        if (received_ == packet_header_size) {
            // A message with no first part reaches its payload right after the header, so it is
            // judged here; otherwise the end of the first part triggers the judgement.
            if (!start_message())
                discarding_ = true;
            else if (header_.first_part_size == 0)
                judge_payload();
        }
    }
    if (done < take && !discarding_) {
        const uint64_t first_end = packet_header_size + uint64_t{header_.first_part_size};
        if (received_ < first_end) {
            const uint64_t n = std::min(take - done, first_end - received_);
            std::memcpy(packet_->header_data() + (received_ - packet_header_size), bytes + done, n);
            received_ += n;
            done += n;
            if (received_ == first_end) judge_payload();
        }
        if (done < take && !discarding_) {
            const uint64_t n = take - done;
            // A null from append_payload drops the message, yet n still counts toward received_,
            // like every discarded byte.
            uint8_t* at = packet_->append_payload(static_cast<uint32_t>(n));
            if (at != nullptr) {
                std::memcpy(at, bytes + done, n);
            } else {
                discard();
            }
            received_ += n;
            done += n;
        }
    }
    // Bytes of a message that cannot be built are taken and forgotten.
    received_ += take - done;
    return take;
}

packet_buffer* message_assembler::finish(limit_refusal* refusal) {
    packet_buffer* out = nullptr;
    // Ownership passes to the caller by clearing packet_, so the reset() below does not release
    // it.
    if (complete() && !discarding_ && packet_ != nullptr) {
        out = packet_;
        packet_ = nullptr;
    } else if (expected_ != 0) {
        ++dropped_;
        if (refusal_.refused) ++over_limit_;
    }
    if (refusal != nullptr) *refusal = out == nullptr ? refusal_ : limit_refusal{};
    reset();
    return out;
}

}  // namespace ZAV_multicast
