/*
 * Implements growth, charging and release of received payloads. A caller repeats room(), writes up
 * to writable bytes, then commit(). When room() finds the storage full, grow() takes the extra
 * charge from the payload_budget and then makes memory usable: malloc for payloads within
 * free_bytes, otherwise a reservation opened a step at a time.
 */
#include "foundation/received_payload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/config.h"

// Retries until the add lands or the limit refuses; a failed compare_exchange_weak reloads used,
// and the limit is read again each pass because set_limit may change it. Testing used > limit - n
// cannot overflow: limit 64 MiB, used 60 MiB and n 8 MiB give 60 > 56, refused.
bool payload_budget::take(uint64_t n) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t limit = limit_.load(std::memory_order_relaxed);
        if (n > limit || used > limit - n) return false;
        if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
    }
}

void payload_budget::give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

payload_budget& payload_budget::process_wide() {
    // Made once and never destroyed, so payloads that give back charges during exit still find it.
    static payload_budget* const budget = [] {
        const int configured = Processing::ZAV::Config::config::global().get_int("zav.send.metadata_budget");
        return new payload_budget(configured >= 0 ? static_cast<uint64_t>(configured) : default_limit);
    }();
    return *budget;
}

namespace {

std::atomic<uint64_t> mapped_total{0};

uint64_t page_bytes() {
    static const uint64_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
    }();
    return size;
}

// With 4096-byte pages, 65,537 rounds up to 69,632.
uint64_t round_to_pages(uint64_t n) {
    const uint64_t page = page_bytes();
    return (n + page - 1) / page * page;
}

// Only capacity beyond free_bytes is charged: 1,114,112 bytes of capacity charge 1,048,576.
uint64_t charge_for(uint64_t capacity) {
    return capacity > received_payload::free_bytes ? capacity - received_payload::free_bytes : 0;
}

}  // namespace

received_payload::received_payload(payload_budget* budget, uint32_t announced)
    : budget_(budget), announced_(announced) {}

received_payload::~received_payload() {
    if (data_ != nullptr) {
        if (reserved_ != 0) {
            ::munmap(data_, reserved_);
            // Each mapped growth added its increase, so capacity_ is exactly this payload's share
            // of mapped_total.
            mapped_total.fetch_sub(capacity_, std::memory_order_relaxed);
        } else {
            std::free(data_);
        }
    }
    if (budget_ != nullptr && charged_ != 0) budget_->give(charged_);
}

void received_payload::release_charge() {
    if (budget_ != nullptr && charged_ != 0) budget_->give(charged_);
    // Clearing the budget keeps the destructor from giving the charge twice and makes any later
    // growth charge nothing.
    budget_ = nullptr;
    charged_ = 0;
}

uint64_t received_payload::mapped_bytes() { return mapped_total.load(std::memory_order_relaxed); }

std::shared_ptr<received_payload> received_payload::from_text(std::string_view text) {
    if (text.size() >= UINT32_MAX) return nullptr;
    std::shared_ptr<received_payload> p;
    try {
        // Announcing one byte past the text makes its NUL part of the payload, so the loop
        // completes only once the NUL is written.
        p = std::make_shared<received_payload>(nullptr, static_cast<uint32_t>(text.size() + 1));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    size_t copied = 0;
    while (!p->complete()) {
        uint32_t writable = 0;
        refusal why = refusal::none;
        uint8_t* at = p->room(writable, why);
        if (at == nullptr) return nullptr;
        // The text, then its NUL as the payload's last byte.
        const size_t part = std::min<size_t>(writable, text.size() - copied);
        if (part > 0) std::memcpy(at, text.data() + copied, part);
        // Only the final room() offers more space than the text has left, and the byte after the
        // text gets the NUL.
        if (part < writable) at[part] = 0;
        copied += writable;
        p->commit(writable);
    }
    return p;
}

uint8_t* received_payload::room(uint32_t& writable, refusal& why) {
    writable = 0;
    why = refusal::none;
    if (complete()) return nullptr;
    if (size_ == capacity_ || capacity_ == 0) {
        uint64_t next = 0;
        // With 4096-byte pages and 200,000 announced: the first step gives 65,536, the next
        // 131,072 and the next 262,144. That passes the announced size, so it is cut to
        // round_to_pages(200,001) = 204,800, the whole reservation. Steps double until max_step
        // caps them.
        if (announced_ <= free_bytes) {
            next = announced_;
        } else if (capacity_ == 0) {
            next = round_to_pages(free_bytes);
        } else {
            const uint64_t step = std::min<uint64_t>(max_step, std::max<uint64_t>(free_bytes, capacity_));
            next = round_to_pages(capacity_ + step);
        }
        // The last step takes in the byte past the end too: the text's terminator (new pages are zero).
        if (announced_ > free_bytes && next >= announced_) next = round_to_pages(uint64_t{announced_} + 1);
        if (!grow(next, why)) return nullptr;
    }
    // The terminator byte is never offered, because writable stops at the announced size.
    writable = static_cast<uint32_t>(std::min<uint64_t>(capacity_, announced_) - size_);
    return data_ + size_;
}

void received_payload::commit(uint32_t n) {
    size_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{size_} + n, announced_));
}

bool received_payload::grow(uint64_t capacity, refusal& why) {
    if (capacity <= capacity_) {
        why = refusal::memory;
        return false;
    }
    // Nothing is charged without a budget.
    const uint64_t charge = budget_ != nullptr ? charge_for(capacity) : 0;
    // Only the increase over the current charge is taken, so charged_ always equals charge_for of
    // the capacity held.
    if (charge > charged_ && budget_ != nullptr && !budget_->take(charge - charged_)) {
        why = refusal::budget;
        return false;
    }
    bool ok = false;
    if (announced_ <= free_bytes) {
        // One byte more for the text's terminator.
        data_ = static_cast<uint8_t*>(std::malloc(capacity + 1));
        ok = data_ != nullptr;
        if (ok) data_[capacity] = 0;
    } else {
        // The announced size is only address space until bytes arrive: pages become usable one step at
        // a time, in place, so nothing is copied or moved as the payload grows.
        if (data_ == nullptr) {
            const uint64_t reserve = round_to_pages(uint64_t{announced_} + 1);
            // PROT_NONE with MAP_NORESERVE takes only address space; anonymous pages read as zero
            // once opened, which provides the terminator.
            void* at = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<uint8_t*>(at);
                reserved_ = reserve;
            }
        }
        // Only the new range from capacity_ to capacity is opened, so bytes already received stay
        // in place.
        ok = data_ != nullptr && ::mprotect(data_ + capacity_, capacity - capacity_, PROT_READ | PROT_WRITE) == 0;
    }
    if (!ok) {
        // The charge just taken is given back, so a refusal leaves the budget unchanged.
        if (charge > charged_ && budget_ != nullptr) budget_->give(charge - charged_);
        why = refusal::memory;
        return false;
    }
    if (charge > charged_) charged_ = charge;
    if (reserved_ != 0) mapped_total.fetch_add(capacity - capacity_, std::memory_order_relaxed);
    capacity_ = capacity;
    return true;
}
