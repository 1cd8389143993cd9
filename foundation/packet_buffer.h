// The stream message: one frame of video, audio or metadata as it crosses the network.
//
// A message is the 12-byte packet_header, a first part (the frame description, always the message's
// own bytes) and a payload held in exactly one of: a block lent by a buffer_pool, a list of external
// parts kept alive by an owner reference, or the message's own byte array. Messages are reference
// counted (1 after creation) and their objects come from the process-wide message pool; the last
// release gives the object and a pooled payload block back to their pools.
//
// The creating thread fills header, first part, payload, flags and rate pair before it shares the
// message; afterwards they are only read. A connection that must change header or first part works
// on its own copies in a zav::reference::buffer_item. What many connections send alike (the message
// scrambled at one version as it goes on the wire, or with its payload gathered into one piece) is a
// message of its own, made once from this one and kept with it (shared_form): each connection's item
// holds a reference to it, so a message sent to many connections is copied once per form, never per
// connection, and lives only as long as something still sends it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "foundation/buffer_pool.h"
#include "foundation/byte_array.h"
#include "foundation/packet_header.h"

namespace zav::reference {
struct buffer_item;
}

// One piece of a payload or of a gathered message.
struct packet_part {
    const void* data = nullptr;
    uint32_t size = 0;
};

// Largest headroom (readable slack behind the payload) a message reserves.
inline constexpr uint32_t max_payload_headroom = uint32_t{1} << 20;

// The process-wide pool of message objects.
buffer_pool& message_pool();

class packet_buffer {
public:
    // The message's duration in seconds is first / second.
    struct rate_pair_type {
        uint32_t first = 1;
        uint32_t second = 0;
    };

    // Every creation returns a message with count 1, or null when the sizes are out of bounds (first
    // part above max_first_part_bytes, message above max_stream_message_bytes, or a kind without
    // defaults given no explicit version and first-part size) or memory is short.
    //
    // The general form. Version 0 means the kind's current version; first-part size 0 the default of
    // the kind at that version. With a payload size and a pool the payload is a block of that pool
    // (payload + headroom bytes); with a payload size and no pool the own array reserves payload +
    // headroom; with payload size 0 the external parts (copied list, parts not copied) make the
    // payload. The header's payload size starts at 0 except for external parts (their sum).
    static packet_buffer* init(uint16_t kind, uint16_t version, uint32_t first_part_size, uint32_t payload_size,
                               uint32_t headroom, buffer_pool* pool, std::span<const packet_part> parts,
                               std::shared_ptr<void> owner);
    static packet_buffer* create_pooled(uint16_t kind, uint16_t version, uint32_t first_part_size,
                                        uint32_t payload_size, buffer_pool* pool);
    static packet_buffer* create_with_parts(uint16_t kind, uint16_t version, uint32_t first_part_size,
                                            std::span<const packet_part> parts, std::shared_ptr<void> owner);
    static packet_buffer* create(uint16_t kind, uint16_t version, uint32_t first_part_size, uint32_t payload_size,
                                 uint32_t headroom);
    // A message to be filled from the network: kind, version (bit 15 included) and first-part size as
    // received; capacity for the announced payload plus headroom; header payload size 0 until bytes
    // are appended. Null when the header exceeds the size limits.
    static packet_buffer* create_from_header(const packet_header& header, uint32_t headroom);
    static packet_buffer* create_from_header(const uint8_t* wire_bytes, uint32_t headroom);

    void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
    // The last release destroys the message and recycles its storage.
    void release();
    int32_t reference_count() const { return count_.load(std::memory_order_relaxed); }

    uint8_t* wire_header() { return header_; }
    const uint8_t* wire_header() const { return header_; }
    static constexpr size_t wire_header_size() { return packet_header_size; }
    packet_header header() const { return packet_header::read(header_); }
    void set_header_version(uint16_t version) { zav_le::store16(header_, version); }

    uint8_t* header_data() { return first_part_.data(); }
    const uint8_t* header_data() const { return first_part_.data(); }
    size_t header_size() const { return static_cast<size_t>(first_part_.length()); }

    // Payload parts: one for a pooled or own payload, else the external parts. An index beyond the
    // parts gives null and 0.
    uint32_t part_count() const;
    const uint8_t* part_data(uint32_t index) const;
    uint32_t part_size(uint32_t index) const;
    // The payload bytes when the message owns them (pooled block or own array), else null.
    uint8_t* writable_payload();

    // Grow the payload by n bytes and return the write position; the header's payload size follows.
    // Null (nothing changed) with external parts, beyond a pooled block's size, or beyond the message
    // size limit; also when the own array cannot grow (its storage is then gone).
    uint8_t* append_payload(uint32_t n);
    bool append_payload_copy(const void* source, uint32_t n);
    // Own payload only: room for n more bytes and `headroom` readable bytes behind them, so that
    // appending them moves nothing. A receiver reserves once it knows the payload is worth keeping.
    // False with an external or pooled payload, beyond the message size limit, or when memory is
    // short (the payload's storage is then gone).
    bool reserve_payload(uint32_t n, uint32_t headroom);
    // Set the payload size to n and return the payload start; 0 is refused (null, nothing changed).
    uint8_t* resize_payload(uint32_t n);
    // No first part, or no payload storage at all.
    bool is_empty() const;

    // flag0: may be withheld from a receiver that has not enabled its medium (0: protocol message).
    // flag1: pass-through compressed payload. flag2: key frame. flag3: HLG or PQ transfer.
    // flag4: Tervik skip-block form. flag5: Tervik short DC (implies flag4).
    uint8_t& flag0() { return flags_[0]; }
    uint8_t& flag1() { return flags_[1]; }
    uint8_t& flag2() { return flags_[2]; }
    uint8_t& flag3() { return flags_[3]; }
    uint8_t& flag4() { return flags_[4]; }
    uint8_t& flag5() { return flags_[5]; }
    uint8_t flag0() const { return flags_[0]; }
    uint8_t flag1() const { return flags_[1]; }
    uint8_t flag2() const { return flags_[2]; }
    uint8_t flag3() const { return flags_[3]; }
    uint8_t flag4() const { return flags_[4]; }
    uint8_t flag5() const { return flags_[5]; }
    // Sets flag4 and flag5 from the Tervik picture in the first payload part.
    void mark_tvk_form();

    rate_pair_type& rate_pair() { return rate_pair_; }
    const rate_pair_type& rate_pair() const { return rate_pair_; }

    // The scatter list of an item for its transport: header, first part, payload, each from the
    // item's own copy when it has one. Empty when the header in use claims more bytes than the pieces
    // hold (sending it would break the stream), or when the item carries no message.
    static std::vector<packet_part> gather_parts(const zav::reference::buffer_item& item);

    // A form of this message that many items send alike, made once per key and kept while this
    // message lives; a new reference (the caller's), or null when make() gave none. Keys: 0 the
    // message with its payload gathered into one part; 1 to 3 the message scrambled as it goes on the
    // wire at that version. make() returns a new message (count 1) and runs at most once per key,
    // under this message's own lock, so a second caller waits for the first and shares its form; a
    // key outside the slots is made afresh each time. made: whether this call made it.
    static constexpr int shared_form_gathered = 0;
    static constexpr int shared_form_slots = 4;
    template <class Make>
    packet_buffer* shared_form(int key, Make&& make, bool* made = nullptr) {
        if (made != nullptr) *made = false;
        if (key < 0 || key >= shared_form_slots) {
            packet_buffer* fresh = make();
            if (fresh != nullptr) fresh->count_as_shared_form();
            if (made != nullptr) *made = fresh != nullptr;
            return fresh;
        }
        std::lock_guard<std::mutex> lock(forms_mutex_);
        if (forms_[key] == nullptr) {
            forms_[key] = make();
            if (forms_[key] == nullptr) return nullptr;
            forms_[key]->count_as_shared_form();
            if (made != nullptr) *made = true;
        }
        forms_[key]->retain();
        return forms_[key];
    }
    // Copies the six flags and the rate pair of one message to another (a form made from it).
    static void copy_marks(const packet_buffer& from, packet_buffer& to) {
        for (int i = 0; i < 6; ++i) to.flags_[i] = from.flags_[i];
        to.rate_pair_ = from.rate_pair_;
    }
    // Shared forms alive in the process, and the first-part and payload bytes they hold.
    static uint64_t shared_forms_alive();
    static uint64_t shared_form_bytes_alive();

private:
    packet_buffer() = default;
    ~packet_buffer();
    packet_buffer(const packet_buffer&) = delete;
    packet_buffer& operator=(const packet_buffer&) = delete;

    static packet_buffer* allocate_object();
    void count_as_shared_form();
    // Writes the header and sizes the zeroed first part; a message that cannot be completed goes back
    // and the result is null.
    static packet_buffer* finish_creation(packet_buffer* m, bool payload_ready, const packet_header& h);
    void set_payload_size(uint64_t n);
    uint64_t payload_bytes() const;

    // Where the payload lives; fixed at creation.
    enum class payload_mode : uint8_t {
        own,     // payload_: reserved for payload plus headroom, or empty
        pooled,  // pooled_block_ from payload_pool_, never null on a created message
        parts,   // parts_ (at least one, none empty) kept alive by owner_
    };

    uint8_t flags_[6] = {1, 0, 1, 0, 0, 0};
    uint8_t header_[packet_header_size] = {};
    payload_mode mode_ = payload_mode::own;
    byte_array first_part_;
    byte_array payload_;
    buffer_pool* payload_pool_ = nullptr;  // as given to init, even when no block was asked for
    uint8_t* pooled_block_ = nullptr;
    uint64_t pooled_used_ = 0;
    uint64_t pooled_limit_ = 0;  // payload plus headroom: what the block holds
    std::shared_ptr<void> owner_;
    std::vector<packet_part> parts_;
    uint32_t parts_total_ = 0;
    rate_pair_type rate_pair_;
    std::mutex forms_mutex_;
    packet_buffer* forms_[shared_form_slots] = {};  // one reference each
    uint64_t shared_form_bytes_ = 0;                // counted while this is a shared form
    bool shared_form_ = false;
    std::atomic<int32_t> count_{1};
};

// The rate pair of a video message: frame-rate denominator, then numerator, doubled for a single
// field (frame format 1 or 2: each message carries half a frame's time).
inline packet_buffer::rate_pair_type video_rate_pair(int32_t rate_numerator, int32_t rate_denominator,
                                                     int32_t frame_format) {
    const uint32_t factor = (frame_format == 1 || frame_format == 2) ? 2 : 1;
    return {static_cast<uint32_t>(rate_denominator), static_cast<uint32_t>(rate_numerator) * factor};
}

// The rate pair of an audio message: samples per channel, then sample rate.
inline packet_buffer::rate_pair_type audio_rate_pair(int32_t samples, int32_t sample_rate) {
    return {static_cast<uint32_t>(samples), static_cast<uint32_t>(sample_rate)};
}
