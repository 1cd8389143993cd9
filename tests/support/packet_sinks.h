// Packet sinks for transport tests: one that keeps every message's raw bytes, and one that builds
// stream messages through the message assembler, as the receiver's stream object does. Both let a
// test wait for a number of committed messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/packet_buffer.h"
#include "transport/message_assembler.h"
#include "transport/packet_sink.h"

namespace zav::testing {

// Counts and waits for committed messages; the derived sinks keep what they need.
class waiting_sink : public ZAV_multicast::buffer_destination_t {
public:
    // True when at least n messages were committed before the deadline.
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return committed_ >= n; });
    }
    size_t committed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return committed_;
    }

protected:
    void count_commit() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++committed_;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;

private:
    std::condition_variable changed_;
    size_t committed_ = 0;
};

// Keeps each message as announced and offered, byte for byte. Takes at most `chunk` bytes per write
// so the transport's repeated offering is exercised. Refuses messages while `refuse` is set.
class raw_sink : public waiting_sink {
public:
    explicit raw_sink(uint64_t chunk = UINT64_MAX) : chunk_(chunk) {}

    struct message {
        uint64_t announced = 0;
        std::vector<uint8_t> bytes;
    };

    bool begin_message(uint64_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuse) return false;
        current_ = message{size, {}};
        return true;
    }
    uint64_t write(const uint8_t* bytes, uint64_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t missing = current_.announced - current_.bytes.size();
        const uint64_t n = std::min({count, missing, chunk_});
        current_.bytes.insert(current_.bytes.end(), bytes, bytes + n);
        return n;
    }
    void commit() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(std::move(current_));
            current_ = {};
        }
        count_commit();
    }

    std::vector<message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    bool refuse = false;

private:
    uint64_t chunk_;
    message current_;
    std::vector<message> messages_;
};

// Builds stream messages with the receiver's rules and keeps each as its wire bytes (header, first
// part, payload) for comparison.
class assembling_sink : public waiting_sink {
public:
    explicit assembling_sink(uint32_t headroom = 0) : assembler_(headroom) {}

    bool begin_message(uint64_t size) override { return assembler_.begin(size); }
    uint64_t write(const uint8_t* bytes, uint64_t count) override { return assembler_.write(bytes, count); }
    void commit() override {
        packet_buffer* m = assembler_.finish();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (m != nullptr) {
                std::vector<uint8_t> wire(m->wire_header(), m->wire_header() + packet_header_size);
                wire.insert(wire.end(), m->header_data(), m->header_data() + m->header_size());
                for (uint32_t i = 0; i < m->part_count(); ++i) {
                    if (m->part_data(i) != nullptr)
                        wire.insert(wire.end(), m->part_data(i), m->part_data(i) + m->part_size(i));
                }
                messages_.push_back(std::move(wire));
                m->release();
            } else {
                ++unbuilt_;
            }
        }
        count_commit();
    }

    std::vector<std::vector<uint8_t>> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t unbuilt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unbuilt_;
    }

private:
    ZAV_multicast::message_assembler assembler_;
    std::vector<std::vector<uint8_t>> messages_;
    size_t unbuilt_ = 0;
};

}  // namespace zav::testing
