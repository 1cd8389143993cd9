// One TCP connection to a discovery server, kept up for the object's whole life: after every connect
// it sends its fixed first message (a NUL-terminated text) and it hands every NUL-terminated text it
// receives to its handler. A failed connect is retried after a minute, a lost connection after 30
// seconds; keep-alive notices a silent server. Its own one-thread I/O pool (the "zav:io" thread of
// the first base) runs every handler, so only that thread touches the socket.
// Limits: an unterminated message above max_message ends the connection like a read error. Pending
// bytes beyond 64 KiB live in mapped storage that goes back to the system once the large messages
// are over (nul_splitter.h). A server that sends faster than its pace (read_pacer.h) is read more
// slowly, so a flood takes only a small share of the thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "discovery/nul_splitter.h"
#include "discovery/read_pacer.h"
#include "transport/io_device.h"

namespace ZAV_tdns {

struct connection_timing {
    std::chrono::milliseconds after_failed_connect{60000};
    std::chrono::milliseconds after_read_error{30000};
    size_t max_message = 16u << 20;
    zav::reference::mdns::read_pace pace;
};

class connection : public ZAV_multicast::details::device::instance {
public:
    // A complete message, NUL-terminated in the connection's buffer; the handler may overwrite it
    // (to parse it in place) but not keep it.
    using message_handler = std::function<void(char* text)>;

    using timing = connection_timing;

    connection(const asio::ip::tcp::endpoint& server, std::string first_message, message_handler handler,
               timing t = {});
    ~connection() override;

    const asio::ip::tcp::endpoint& server() const { return server_; }
    // Connection attempts started so far (for tests and diagnostics).
    uint64_t attempts() const { return attempts_.load(std::memory_order_relaxed); }

private:
    void connect();
    void on_connect(const std::error_code& error);
    void write(size_t offset, size_t bytes);
    void on_write(const std::error_code& error, size_t offset, size_t bytes);
    bool start_read();
    void on_pause(const std::error_code& error);
    void on_read(const std::error_code& error, size_t bytes);
    void on_timer(const std::error_code& error);
    void wait_and_reconnect(std::chrono::milliseconds delay);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer pause_;  // the wait before a read that the pace pushed back
    asio::ip::tcp::endpoint server_;
    zav::reference::mdns::nul_splitter buffer_;
    std::string first_message_;
    message_handler handler_;
    timing timing_;
    zav::reference::mdns::read_pacer pacer_;
    std::atomic<uint64_t> attempts_{0};
};

}  // namespace ZAV_tdns
