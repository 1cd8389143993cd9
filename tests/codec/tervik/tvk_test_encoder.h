// Test fixtures around the encoder: an owned encoder with optional "tvkc" job threads, and an output
// buffer whose end abuts an inaccessible page, so that any write past it faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "foundation/job_thread.h"

namespace tvk_test {

// Owns one encoder plus the job threads handed to it at init. Copying is deleted because a copy
// would destroy the same encoder and threads a second time.
class owned_encoder {
public:
    explicit owned_encoder(int thread_count = 0) {
        // The threads are all created before the encoder, so their array is complete when init
        // passes it on.
        for (int i = 0; i < thread_count; ++i) threads_.push_back(job_thread_create(0, "tvkc"));
        encoder_ = tvk_encoder_create();
    }
    ~owned_encoder() {
        // The encoder is destroyed first, while the job threads it was given at init still exist.
        tvk_encoder_destroy(encoder_);
        for (job_thread* t : threads_) job_thread_destroy(t);
    }
    owned_encoder(const owned_encoder&) = delete;
    owned_encoder& operator=(const owned_encoder&) = delete;

    bool init(int width, int height, int quality, int skip_block, int short_dc, uint32_t source_class, uint32_t type,
              uint32_t flags) {
        // The thread count comes from the vector. An empty vector passes a null array with count
        // 0, not data() of an empty vector.
        return tvk_encoder_init(encoder_, width, height, quality, skip_block, short_dc, source_class, type, flags,
                                static_cast<int>(threads_.size()), threads_.empty() ? nullptr : threads_.data());
    }
    tvk_encoder* get() const { return encoder_; }

private:
    tvk_encoder* encoder_ = nullptr;
    std::vector<job_thread*> threads_;
};

// `capacity` usable bytes ending exactly at a PROT_NONE page.
class guarded_buffer {
public:
    // Rounds capacity up to whole pages and adds one guard page. For example, with 4096-byte pages
    // and capacity 5000, length_ is 8192 + 4096 = 12288, and data_ starts 3192 bytes into the
    // mapping.
    explicit guarded_buffer(size_t capacity) : capacity_(capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        length_ = (capacity + page - 1) / page * page + page;
        base_ =
            static_cast<uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // If mmap fails, base_ and data_ stay null, so callers must check data() before use.
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        // Makes the final page inaccessible. data_ is placed so that its last usable byte is the
        // one just before that page.
        mprotect(base_ + length_ - page, page, PROT_NONE);
        data_ = base_ + length_ - page - capacity;
    }
    ~guarded_buffer() {
        // Only a successful mapping is unmapped.
        if (base_ != nullptr) munmap(base_, length_);
    }
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;
    uint8_t* data() const { return data_; }
    size_t capacity() const { return capacity_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_;
};

}  // namespace tvk_test
