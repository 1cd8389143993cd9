// Whether a video message may join the queue in front of the receiver's decoder. I/O-free and
// clock-free (time is passed in) so that both sides of the rule can be tested as a table.
//
// The queue admits while fewer than `base_packets` wait. A transport that retransmits delivers in
// bursts: after a stall of a few hundred milliseconds (a lost segment waiting for its retransmission)
// everything held back arrives at once, 12 to 36 frames at 60 fps, and a base limit of 10 would drop
// frames that a decoder which keeps up takes a moment later. So while the decoder has been keeping up
// (the queue held fewer than `base_packets` at some moment within `keeping_up_ns`), a burst is admitted
// up to `burst_packets`. A decoder that stays behind keeps the queue at or above the base limit; once
// that has lasted `keeping_up_ns` the base limit holds again and later messages are dropped, so its
// latency does not grow beyond the base queue plus at most one window of burst.
//
// Memory: at most burst_packets messages and, from the first message on, at most max_bytes of them; an
// empty queue takes one message of any size (each is bounded on its own by what its frame header can
// need and by the stream message limit), so no picture is too large to pass.
// Not thread-safe: the input calls it under its video mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace zav::reference::recv {

class video_admission {
public:
    static constexpr size_t base_packets = 10;
    static constexpr size_t burst_packets = 64;
    static constexpr uint64_t max_bytes = uint64_t{64} << 20;
    static constexpr int64_t keeping_up_ns = 1'000'000'000;

    // A message of `bytes` arrives at now_ns while `queued` messages of `queued_bytes` wait. True when
    // it may join them.
    bool admits(size_t queued, uint64_t queued_bytes, uint64_t bytes, int64_t now_ns) {
        const bool fits = queued == 0 || queued_bytes + bytes <= max_bytes;
        if (queued < base_packets) {
            short_at_ns_ = now_ns;
            return fits;
        }
        if (queued >= burst_packets || !fits) return false;
        return now_ns - short_at_ns_ <= keeping_up_ns;
    }

    // The decoder took a message at now_ns and `queued` remain.
    void taken(size_t queued, int64_t now_ns) {
        if (queued < base_packets) short_at_ns_ = now_ns;
    }

private:
    // The last moment the queue was seen below the base limit; none yet counts as long ago.
    int64_t short_at_ns_ = std::numeric_limits<int64_t>::min() / 2;
};

}  // namespace zav::reference::recv
