// The storage of a payload that arrives from outside, and the process-wide budget it is charged to.
//
// A peer may announce a payload of up to 16 MiB and then send all but its last byte. Storage that is
// sized at the announcement, or that stays with the process once the peer goes, lets a few dozen
// connections drive a sender's memory to gigabytes and keep much of it. So a received_payload grows
// as its bytes arrive (at most one step ahead of them), charges what it holds to a payload_budget
// shared by every connection of the process, and hands its pages straight back to the system when it
// ends: a payload larger than the first step reserves address space for its announced size (no
// memory) and makes it usable a step at a time in place, and the mapping goes with the payload, so
// neither a heap arena nor a sanitizer's quarantine keeps it, whichever thread ends it.
//
// The first free_bytes of each payload are not charged: every connection may hold a small message
// without asking (the connection count bounds their sum), so a budget that strangers have used up
// never cuts off a receiver's control messages.
//
// A complete payload is also a text: its storage keeps a zero byte past the last one received, so
// whoever it is handed to reads it up to its first NUL without copying it. The budget is for payloads
// still arriving; the holder of a complete one ends its charge (release_charge) and bounds it itself.
//
// Limits: payloads up to 4 GiB - 1 (the wire's 32-bit size). A budget's limit may change while
// payloads hold charges; they keep them, and only new growth meets the new limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class payload_budget {
public:
    explicit payload_budget(uint64_t limit) : limit_(limit) {}
    payload_budget(const payload_budget&) = delete;
    payload_budget& operator=(const payload_budget&) = delete;

    // Takes n bytes; false, with nothing taken, when that would pass the limit.
    bool take(uint64_t n);
    void give(uint64_t n);
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    void set_limit(uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

    // 64 MiB.
    static constexpr uint64_t default_limit = uint64_t{64} << 20;
    // The budget of the send servers' receiver messages: the limit is "zav.send.metadata_budget" of the
    // process-wide configuration, read at first use (a value below 0 means the default).
    static payload_budget& process_wide();

private:
    std::atomic<uint64_t> limit_;
    std::atomic<uint64_t> used_{0};
};

class received_payload {
public:
    // Bytes of every payload that are not charged, and the first step of a larger one.
    static constexpr uint32_t free_bytes = 64 * 1024;
    // The largest step that storage grows ahead of the bytes received.
    static constexpr uint32_t max_step = 1024 * 1024;

    enum class refusal { none, budget, memory };

    // Storage for a payload of `announced` bytes; nothing is allocated yet. A null budget charges nothing.
    received_payload(payload_budget* budget, uint32_t announced);
    // A complete payload holding a copy of a text made here (charged to nothing); null when the system
    // refuses the memory or the text is longer than a payload may be.
    static std::shared_ptr<received_payload> from_text(std::string_view text);
    // Gives the storage back to the system and the charge back to the budget.
    ~received_payload();
    received_payload(const received_payload&) = delete;
    received_payload& operator=(const received_payload&) = delete;

    // Where the next bytes go and how many of them fit (never past the announced size), growing the
    // storage by one step when it is full. Null, with why set, when the budget or the system refuses
    // the growth; nothing changes then. Null with why none once the payload is complete.
    uint8_t* room(uint32_t& writable, refusal& why);
    // n bytes were written at the last room().
    void commit(uint32_t n);

    uint8_t* data() { return data_; }
    uint32_t size() const { return size_; }
    uint32_t announced() const { return announced_; }
    bool complete() const { return size_ == announced_; }
    // A complete payload read up to its first NUL (its storage ends in one); unique to this payload
    // while it lives, also when it is empty.
    const char* text() const { return data_ != nullptr ? reinterpret_cast<const char*>(data_) : &empty_text_; }
    // Bytes of storage held, and the part of them charged to the budget.
    uint64_t capacity() const { return capacity_; }
    uint64_t charged() const { return charged_; }
    // Gives the charge back to the budget now and charges nothing more: the payload is complete and
    // its new holder bounds it.
    void release_charge();

    // Bytes of mapped storage that the payloads of this process hold now (each payload larger than
    // free_bytes holds its own mapping); for accounting and tests.
    static uint64_t mapped_bytes();

private:
    bool grow(uint64_t capacity, refusal& why);

    payload_budget* budget_;
    uint32_t announced_;
    uint32_t size_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t charged_ = 0;
    uint64_t reserved_ = 0;  // address space of a mapped payload (0: heap storage)
    char empty_text_ = 0;
};
