// A QUIC receiver sink for tests: keeps every message (length announced, bytes written, how it ended),
// can refuse messages, take bytes in small pieces, or hold the first begin until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tests/support/emulation.h"
#include "transport/quic/quic_receiver.h"

namespace zav::testing {

// Every callback takes mutex_ and notifies cv_, so a test thread can wait() on any predicate over
// the observation fields. open_ records whether the last begin_message was accepted, so a later
// write or end after a refused begin touches no record.
class recording_sink : public ZAV_quic::receive_type::buffer_destination_type {
public:
    struct message {
        uint32_t announced = 0;
        std::vector<uint8_t> bytes;
        bool ended = false;
        bool complete = false;
    };

    // With hold_first_begin set, the first call parks here with holding true until release_hold,
    // so a test can act while the receiver is inside a begin. The refusal check comes after the
    // hold, so a held first begin can still be refused.
    bool begin_message(uint32_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++begins;
        if (hold_first_begin && begins == 1) {
            holding = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !hold_first_begin; });
            holding = false;
        }
        if (refuse_next > 0) {
            --refuse_next;
            ++refused;
            cv_.notify_all();
            return false;
        }
        messages.push_back(message{length, {}, false, false});
        open_ = true;
        cv_.notify_all();
        return true;
    }

    uint32_t write(const uint8_t* bytes, uint32_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes;
        // chunk caps each write's answer. With chunk 4 and count 10 only 4 bytes are taken and 4
        // is returned, a short write.
        const uint32_t n = count < chunk ? count : chunk;
        // The accepted bytes are hashed and counted below even when the message was refused or
        // keep_bytes is off, so large transfers can be checked without storing them.
        if (open_ && keep_bytes) messages.back().bytes.insert(messages.back().bytes.end(), bytes, bytes + n);
        for (uint32_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
        total_bytes += n;
        cv_.notify_all();
        return n;
    }

    void end_message(bool complete) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An end after a refused begin still counts in ends but marks no record.
        if (open_) {
            messages.back().ended = true;
            messages.back().complete = complete;
        }
        open_ = false;
        ++ends;
        cv_.notify_all();
    }

    // pred runs with mutex_ held, so it may read the observation fields directly; false means the
    // limit passed first.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = zav::testing::scaled(std::chrono::seconds(20))) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, pred);
    }

    void release_hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_first_begin = false;
        cv_.notify_all();
    }

    std::mutex& mutex() { return mutex_; }

    // Settings (set before use, or under mutex()).
    uint32_t chunk = UINT32_MAX;
    int refuse_next = 0;
    bool hold_first_begin = false;
    bool keep_bytes = true;

    // Observations (read under mutex() or after wait()).
    std::vector<message> messages;
    size_t begins = 0;
    size_t ends = 0;
    size_t writes = 0;
    size_t refused = 0;
    uint64_t total_bytes = 0;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over every byte written
    bool holding = false;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace zav::testing
