// A stand-in for a sender's control port on 127.0.0.1: accepts a receiver's control connection,
// unscrambles and keeps what the receiver writes, and writes scrambled sender messages (or raw bytes)
// back. Modes script the awkward peers: one that stops reading (a hung program: its host still takes
// and acknowledges what fits), one whose listening backlog is full (backlog 0, its one slot taken by a
// connection never accepted), and one whose port is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/packet_header.h"

class packet_buffer;

namespace zav::testing {

class fake_sender {
public:
    // concurrent: every connection is read on its own thread and first sent the greeting text.
    enum class mode { normal, stop_reading, full_backlog, closed_port, concurrent };

    struct message {
        packet_header header;  // unscrambled
        std::vector<uint8_t> first_part;
        std::vector<uint8_t> payload;
        int connection = 0;        // 1 for the first accepted connection
        std::string text() const;  // the payload up to its first NUL
    };

    // port 0: any free port.
    explicit fake_sender(mode m = mode::normal, uint16_t port = 0, std::string greeting = {},
                         const char* address = "127.0.0.1");
    ~fake_sender();
    fake_sender(const fake_sender&) = delete;
    fake_sender& operator=(const fake_sender&) = delete;

    uint16_t port() const { return port_; }
    // Waits until n connections were accepted.
    bool wait_accepted(int n, std::chrono::milliseconds margin = std::chrono::milliseconds(5000));
    int accepted() const { return accepted_.load(); }
    // Scrambles the message (in place) and writes it to the current connection.
    bool send(packet_buffer& message);
    // The same, but only the first `bytes` of it: a sender that stops half-way.
    bool send_part(packet_buffer& message, size_t bytes);
    bool send_raw(const void* data, size_t n);
    // Closes the current connection.
    void close_connection();
    // A sender that stopped reading (stop_reading mode) reads again: every connection it kept is read
    // on its own thread from here on (and ended from this side once the receiver ends its side, as a
    // sender does).
    void resume_reading();

    // The texts of the whole messages that wait unread on the current connection (stop_reading mode),
    // looked at without taking them.
    std::vector<std::string> waiting_texts();
    std::vector<message> received();
    // How many messages arrived on one connection (1 for the first).
    size_t received_on(int connection);
    bool wait_received(size_t n, std::chrono::milliseconds margin = std::chrono::milliseconds(5000));
    // The local port of each accepted connection's peer (the receiver's bound port).
    std::vector<uint16_t> peer_ports();

private:
    void accept_loop();
    void read_connection(int fd, int connection);

    const mode mode_;
    const std::string greeting_;
    std::vector<std::thread> readers_;
    int listener_ = -1;
    int slot_taker_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int current_ = -1;
    std::vector<int> kept_;
    size_t resumed_ = 0;  // kept connections read since resume_reading
    std::vector<message> received_;
    std::vector<uint16_t> peer_ports_;
    std::thread thread_;
};

}  // namespace zav::testing
