/*
 * Creates, sizes and recycles stream messages. Every creation path ends in init or
 * create_from_header, which check the sizes, take an object from the process-wide message pool,
 * prepare one payload form and hand over to finish_creation to write the header and zero the first
 * part. The payload accessors switch on mode_, so pooled, parts and own payloads look alike to
 * callers, and every payload growth rewrites the header's payload-size field. The last release
 * destroys the object in place and returns its memory to the message pool. gather_parts turns a
 * buffer_item into a scatter list and prefers the item's own copies.
 */
#include "foundation/packet_buffer.h"

#include "foundation/tvk_picture_form.h"

#include <cstring>
#include <new>
#include <utility>

#include "foundation/buffer_item.h"

namespace {

// Placement new needs memory aligned for packet_buffer, and at least 8 bytes is requested even
// when the type needs less.
constexpr size_t message_alignment = alignof(packet_buffer) < 8 ? 8 : alignof(packet_buffer);

// The sum is taken in 64 bits so it cannot wrap: a first part of 100 and a payload of 0xFFFFFFFF
// is compared as about 4.29e9, not as a small wrapped value.
bool sizes_within_limits(uint32_t first_part_size, uint64_t payload_size, uint32_t headroom) {
    return first_part_size <= max_first_part_bytes && headroom <= max_payload_headroom &&
           packet_header_size + uint64_t{first_part_size} + payload_size <= max_stream_message_bytes;
}

}  // namespace

buffer_pool& message_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

packet_buffer* packet_buffer::allocate_object() {
    void* memory = message_pool().allocate(sizeof(packet_buffer), message_alignment);
    // Constructing in place applies the member initialisers, so a new message starts with count 1
    // and flags {1,0,1,0,0,0}.
    return memory == nullptr ? nullptr : new (memory) packet_buffer;
}

namespace {

std::atomic<uint64_t> shared_forms{0};
std::atomic<uint64_t> shared_form_bytes{0};

}  // namespace

uint64_t packet_buffer::shared_forms_alive() { return shared_forms.load(std::memory_order_relaxed); }

uint64_t packet_buffer::shared_form_bytes_alive() { return shared_form_bytes.load(std::memory_order_relaxed); }

// A second call does nothing, so a form is counted once. The byte figure is fixed now (both
// capacities plus the pooled block size), and the destructor subtracts this same stored value so
// the process counters balance even if the message grows later.
void packet_buffer::count_as_shared_form() {
    if (shared_form_) return;
    shared_form_ = true;
    shared_form_bytes_ =
        first_part_.capacity() + payload_.capacity() + (mode_ == payload_mode::pooled ? pooled_limit_ : 0);
    shared_forms.fetch_add(1, std::memory_order_relaxed);
    shared_form_bytes.fetch_add(shared_form_bytes_, std::memory_order_relaxed);
}

// Each held form reference is released here, which may in turn destroy those forms. The pool
// release is called even when no block was taken, with whatever pooled_block_ holds.
packet_buffer::~packet_buffer() {
    if (shared_form_) {
        shared_forms.fetch_sub(1, std::memory_order_relaxed);
        shared_form_bytes.fetch_sub(shared_form_bytes_, std::memory_order_relaxed);
    }
    for (packet_buffer*& form : forms_) {
        if (form != nullptr) form->release();
        form = nullptr;
    }
    buffer_pool_release(payload_pool_, pooled_block_);
    pooled_block_ = nullptr;
    parts_.clear();
    parts_.shrink_to_fit();
    // Dropping the owner reference ends this message's hold on the external parts.
    owner_.reset();
    first_part_.clear();
    payload_.clear();
}

void packet_buffer::release() {
    // Only the thread that moves the count from 1 to 0 destroys the message; acq_rel makes other
    // holders' earlier writes visible first. The object was placement-constructed in pool memory,
    // so it is destroyed explicitly and its memory goes back to the pool rather than to delete.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~packet_buffer();
    message_pool().release(this);
}

packet_buffer* packet_buffer::init(uint16_t kind, uint16_t version, uint32_t first_part_size, uint32_t payload_size,
                                   uint32_t headroom, buffer_pool* pool, std::span<const packet_part> parts,
                                   std::shared_ptr<void> owner) {
    // Version 0 or first-part size 0 takes the kind's default; a kind whose default is itself 0
    // cannot be created this way.
    if (version == 0) {
        version = current_packet_version(kind);
        if (version == 0) return nullptr;
    }
    if (first_part_size == 0) {
        first_part_size = default_first_part_size(kind, version);
        if (first_part_size == 0) return nullptr;
    }

    // External parts only make the payload when no payload size is asked for; empty parts carry
    // nothing and would end a gathered list early, so they are left out.
    uint64_t parts_total = 0;
    // Parts are looked at only when no payload size is given; with a payload size they are
    // ignored. A non-empty part with null data fails the whole creation.
    if (payload_size == 0) {
        for (const packet_part& part : parts) {
            if (part.size == 0) continue;
            if (part.data == nullptr) return nullptr;
            parts_total += part.size;
        }
    }
    // With payload 0 and parts of 100 and 200 bytes, 300 is what gets checked against the limits.
    if (!sizes_within_limits(first_part_size, payload_size == 0 ? parts_total : payload_size, headroom)) {
        return nullptr;
    }

    packet_buffer* m = allocate_object();
    if (m == nullptr) return nullptr;
    m->payload_pool_ = pool;
    m->owner_ = std::move(owner);
    uint32_t header_payload = 0;
    bool ok = true;
    // Mode choice: payload size and pool gives pooled; payload size without pool gives own; no
    // payload size but non-empty parts gives parts; anything else stays own with an empty array.
    if (payload_size > 0 && pool != nullptr) {
        m->mode_ = payload_mode::pooled;
        // Payload 1000 and headroom 64 give a 1064-byte block; append_payload can later use all
        // 1064.
        m->pooled_limit_ = uint64_t{payload_size} + headroom;
        m->pooled_block_ = static_cast<uint8_t*>(buffer_pool_allocate(pool, m->pooled_limit_, 8));
        ok = m->pooled_block_ != nullptr;
    } else if (payload_size > 0) {
        // The own array is only reserved: its length and the header's payload size stay 0 until
        // bytes are appended.
        ok = m->payload_.reserve(uint64_t{payload_size} + headroom);
    } else if (parts_total > 0) {
        m->mode_ = payload_mode::parts;
        // bad_alloc from the vector is caught so the failure becomes a null result through
        // finish_creation.
        try {
            m->parts_.reserve(parts.size());
            for (const packet_part& part : parts) {
                if (part.size != 0) m->parts_.push_back(part);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        // Only this mode starts with a non-zero header payload size: the sum of the parts.
        m->parts_total_ = static_cast<uint32_t>(parts_total);
        header_payload = m->parts_total_;
    }
    return finish_creation(m, ok, packet_header{version, kind, first_part_size, header_payload});
}

// The header is written even on failure; release then takes the count from 1 to 0, so a pooled
// block or owner already attached goes back too.
packet_buffer* packet_buffer::finish_creation(packet_buffer* m, bool payload_ready, const packet_header& h) {
    h.write(m->header_);
    if (payload_ready && m->first_part_.resize(h.first_part_size)) {
        if (h.first_part_size > 0) std::memset(m->first_part_.data(), 0, h.first_part_size);
        return m;
    }
    m->release();
    return nullptr;
}

packet_buffer* packet_buffer::create_pooled(uint16_t kind, uint16_t version, uint32_t first_part_size,
                                            uint32_t payload_size, buffer_pool* pool) {
    return init(kind, version, first_part_size, payload_size, 0, pool, {}, nullptr);
}

packet_buffer* packet_buffer::create_with_parts(uint16_t kind, uint16_t version, uint32_t first_part_size,
                                                std::span<const packet_part> parts, std::shared_ptr<void> owner) {
    return init(kind, version, first_part_size, 0, 0, nullptr, parts, std::move(owner));
}

packet_buffer* packet_buffer::create(uint16_t kind, uint16_t version, uint32_t first_part_size, uint32_t payload_size,
                                     uint32_t headroom) {
    return init(kind, version, first_part_size, payload_size, headroom, nullptr, {}, nullptr);
}

packet_buffer* packet_buffer::create_from_header(const packet_header& header, uint32_t headroom) {
    if (!packet_header_within_limits(header) || headroom > max_payload_headroom) return nullptr;
    packet_buffer* m = allocate_object();
    if (m == nullptr) return nullptr;
    // The announced payload size sets only the capacity; the header is then reset to 0 so it
    // counts bytes actually present. Announcing 5000 with headroom 0 reserves 5000 while the
    // header says 0.
    const uint64_t capacity = uint64_t{header.payload_size} + headroom;
    // A zero capacity skips the reservation, so an empty payload allocates nothing.
    const bool ok = capacity == 0 || m->payload_.reserve(capacity);
    packet_header h = header;
    h.payload_size = 0;
    return finish_creation(m, ok, h);
}

packet_buffer* packet_buffer::create_from_header(const uint8_t* wire_bytes, uint32_t headroom) {
    if (wire_bytes == nullptr) return nullptr;
    // wire_bytes must hold at least packet_header_size bytes for this read.
    return create_from_header(packet_header::read(wire_bytes), headroom);
}

uint32_t packet_buffer::part_count() const {
    // Pooled and own payloads report one part even when empty; callers treat a size of 0 as the
    // end.
    return mode_ == payload_mode::parts ? static_cast<uint32_t>(parts_.size()) : 1;
}

const uint8_t* packet_buffer::part_data(uint32_t index) const {
    switch (mode_) {
        case payload_mode::pooled: return index == 0 ? pooled_block_ : nullptr;
        case payload_mode::parts:
            return index < parts_.size() ? static_cast<const uint8_t*>(parts_[index].data) : nullptr;
        case payload_mode::own: break;
    }
    return index == 0 ? payload_.data() : nullptr;
}

uint32_t packet_buffer::part_size(uint32_t index) const {
    switch (mode_) {
        // The pooled size is the bytes appended so far, not the block size.
        case payload_mode::pooled: return index == 0 ? static_cast<uint32_t>(pooled_used_) : 0;
        case payload_mode::parts: return index < parts_.size() ? parts_[index].size : 0;
        case payload_mode::own: break;
    }
    return index == 0 ? static_cast<uint32_t>(payload_.length()) : 0;
}

uint8_t* packet_buffer::writable_payload() {
    switch (mode_) {
        case payload_mode::pooled: return pooled_block_;
        case payload_mode::parts: return nullptr;
        case payload_mode::own: break;
    }
    return payload_.data();
}

uint64_t packet_buffer::payload_bytes() const {
    switch (mode_) {
        case payload_mode::pooled: return pooled_used_;
        case payload_mode::parts: return parts_total_;
        case payload_mode::own: break;
    }
    return payload_.length();
}

// The header's payload size is the 32-bit field at byte offset 8; the cast keeps only the low 32
// bits of n.
void packet_buffer::set_payload_size(uint64_t n) { zav_le::store32(header_ + 8, static_cast<uint32_t>(n)); }

uint8_t* packet_buffer::append_payload(uint32_t n) {
    if (mode_ == payload_mode::parts) return nullptr;
    // With a pooled limit of 1064 and 1000 used, appending 64 returns block + 1000, while
    // appending 65 returns null.
    const uint64_t grown = payload_bytes() + n;
    if (packet_header_size + header_size() + grown > max_stream_message_bytes) return nullptr;
    if (mode_ == payload_mode::pooled) {
        if (grown > pooled_limit_) return nullptr;
        uint8_t* at = pooled_block_ + pooled_used_;
        pooled_used_ = grown;
        set_payload_size(grown);
        return at;
    }
    const uint64_t old_length = payload_.length();
    if (!payload_.resize(grown)) {
        // After a failed resize the header's payload size is reset to 0 to match the lost storage.
        set_payload_size(0);
        return nullptr;
    }
    set_payload_size(grown);
    return payload_.data() + old_length;
}

bool packet_buffer::reserve_payload(uint32_t n, uint32_t headroom) {
    // The length and the header's payload size stay unchanged; only capacity grows.
    if (mode_ != payload_mode::own || headroom > max_payload_headroom) return false;
    const uint64_t grown = payload_.length() + uint64_t{n};
    if (packet_header_size + header_size() + grown > max_stream_message_bytes) return false;
    if (!payload_.reserve(grown + headroom)) {
        set_payload_size(0);
        return false;
    }
    return true;
}

bool packet_buffer::append_payload_copy(const void* source, uint32_t n) {
    // Zero bytes succeed before the source is checked, so a null source with n 0 returns true.
    if (n == 0) return true;
    if (source == nullptr) return false;
    uint8_t* at = append_payload(n);
    if (at == nullptr) return false;
    std::memcpy(at, source, n);
    return true;
}

// Sets the size outright, so it can shrink as well as grow; a pooled payload only moves
// pooled_used_ and copies nothing.
uint8_t* packet_buffer::resize_payload(uint32_t n) {
    if (n == 0) return nullptr;
    if (mode_ == payload_mode::parts) return nullptr;
    if (packet_header_size + header_size() + n > max_stream_message_bytes) return nullptr;
    if (mode_ == payload_mode::pooled) {
        if (n > pooled_limit_) return nullptr;
        pooled_used_ = n;
        set_payload_size(n);
        return pooled_block_;
    }
    if (!payload_.resize(n)) {
        set_payload_size(0);
        return nullptr;
    }
    set_payload_size(n);
    return payload_.data();
}

bool packet_buffer::is_empty() const {
    // A message with a pool but a payload that is not pooled (create_pooled with payload size 0)
    // counts as empty; without a pool, only an own payload with neither length nor capacity does,
    // and a parts payload never does.
    if (first_part_.length() == 0) return true;
    // A pool but no block counts as no storage, whatever else the message holds.
    if (payload_pool_ != nullptr) return mode_ != payload_mode::pooled;
    return mode_ == payload_mode::own && payload_.length() == 0 && payload_.capacity() == 0;
}

void packet_buffer::mark_tvk_form() {
    // Only the first payload part is inspected; with external parts that is parts_[0], not the
    // whole payload.
    const uint8_t* picture = part_data(0);
    const uint32_t size = part_size(0);
    flags_[4] = tvk_picture_is_skip_block(picture, size) ? 1 : 0;
    flags_[5] = tvk_picture_has_short_dc(picture, size) ? 1 : 0;
}

std::vector<packet_part> packet_buffer::gather_parts(const zav::reference::buffer_item& item) {
    std::vector<packet_part> out;
    const packet_buffer* m = item.packet;
    if (m == nullptr) return out;

    const uint8_t* header = m->header_;
    // The item's header copy, when present, decides every length below and must be at least
    // packet_header_size bytes. If the header says a 40-byte first part but only 32 bytes are
    // available, the result is empty.
    if (!item.header_copy.empty()) {
        if (item.header_copy.size() < packet_header_size) return out;
        header = item.header_copy.data();
    }
    const packet_header h = packet_header::read(header);

    const uint8_t* first = m->first_part_.data();
    uint64_t first_available = m->first_part_.length();
    if (!item.first_part_copy.empty()) {
        first = item.first_part_copy.data();
        first_available = item.first_part_copy.size();
    }
    if (h.first_part_size > first_available) return out;

    out.reserve(2 + m->part_count());
    out.push_back({header, static_cast<uint32_t>(packet_header_size)});
    if (h.first_part_size > 0) out.push_back({first, h.first_part_size});

    // A payload copy replaces the whole payload; it must hold at least the header's payload size,
    // and bytes beyond that are not sent.
    if (!item.payload_copy.empty()) {
        if (h.payload_size > item.payload_copy.size()) return {};
        if (h.payload_size > 0) out.push_back({item.payload_copy.data(), h.payload_size});
        return out;
    }
    uint64_t total = 0;
    // The message's own parts are walked up to the first null or empty one, and their sum must
    // equal the header's payload size exactly: parts of 100 and 200 fit a header of 300, while an
    // item header claiming 350 yields an empty list, dropping the entries already pushed.
    for (uint32_t i = 0, n = m->part_count(); i < n; ++i) {
        const uint8_t* data = m->part_data(i);
        const uint32_t size = m->part_size(i);
        if (data == nullptr || size == 0) break;
        out.push_back({data, size});
        total += size;
    }
    if (total != h.payload_size) return {};
    return out;
}
