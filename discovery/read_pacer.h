// How long a peer's connection waits before its next read, so that one peer cannot keep a thread
// busy. A stranger can answer as a discovery or source-list server and send messages as fast as TCP
// carries them; each one is parsed, so without a pace the reading thread spends a whole core on it
// however little of it is kept. Two token buckets, one of messages and one of bytes, refill at a
// steady rate up to a burst; a read that takes more than is left pushes the next read back until the
// buckets have refilled, and TCP holds the peer's further messages back meanwhile. Real servers send
// a full list on connect and a message per change, far inside the burst.
//
// I/O-free: the connection passes the clock reading. Limits: one thread at a time.
#pragma once

#include <cstdint>

namespace zav::reference::mdns {

struct read_pace {
    double messages_per_second = 1000;
    double message_burst = 10000;
    double bytes_per_second = 4 << 20;
    double byte_burst = 32 << 20;
};

class read_pacer {
public:
    explicit read_pacer(const read_pace& pace = {});

    // Counts what one read delivered at now_ns; returns how long to wait before the next read
    // (0: read at once).
    int64_t charge(uint64_t messages, uint64_t bytes, int64_t now_ns);

private:
    read_pace pace_;
    double messages_;
    double bytes_;
    int64_t last_ns_ = 0;
    bool started_ = false;
};

}  // namespace zav::reference::mdns
