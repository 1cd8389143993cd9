/*
 * Keeps one TCP connection to a discovery server going, with every step an asio completion on
 * context(): connect, turn on keepalive, send the first message with its NUL, then read
 * NUL-separated messages into a buffer bounded by max_message and hand each to the handler. Each
 * failure ends in wait_and_reconnect, whose timer calls connect() again. Between reads the pacer
 * may pause reading, so the peer's further data waits in TCP.
 */
#include "discovery/tdns_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <cstring>

#include "foundation/clock.h"
#include "foundation/logger.h"

namespace ZAV_tdns {

namespace {

constexpr size_t read_size = 1024;

std::shared_ptr<Processing::ZAV::Config::logger> log() { return Processing::ZAV::Config::logger::get("zav_discovery"); }

}  // namespace

connection::connection(const asio::ip::tcp::endpoint& server, std::string first_message, message_handler handler,
                       timing t)
    : instance(1, 0),
      socket_(context()),
      timer_(context()),
      pause_(context()),
      server_(server),
      buffer_(t.max_message, read_size),
      first_message_(std::move(first_message)),
      handler_(std::move(handler)),
      timing_(t),
      pacer_(t.pace) {
    // The first attempt runs on the pool's thread too, so no other thread ever touches the socket.
    asio::post(context(), [this] { connect(); });
}

connection::~connection() {
    stop();
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    handler_ = nullptr;
}

void connection::connect() {
    attempts_.fetch_add(1, std::memory_order_relaxed);
    // A pause left over from the previous connection is cancelled so that it cannot start a read
    // on the new socket.
    pause_.cancel();
    std::error_code error;
    if (socket_.is_open()) socket_.close(error);
    socket_.open(server_.protocol(), error);
    if (error) {
        // An open failure goes through on_connect, like a failed async_connect, and so waits
        // after_failed_connect before the next try.
        asio::post(context(), [this, error] { on_connect(error); });
        return;
    }
    socket_.async_connect(server_, [this](const std::error_code& e) { on_connect(e); });
}

void connection::wait_and_reconnect(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([this](const std::error_code& e) { on_timer(e); });
}

void connection::on_connect(const std::error_code& error) {
    if (error) {
        wait_and_reconnect(timing_.after_failed_connect);
        return;
    }
    const int fd = socket_.native_handle();
    // A silent peer is probed after 60 s idle, then every 10 s, so a dead link ends the pending
    // read with an error.
    const int on = 1, idle = 60, interval = 10;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    // Cleared so that a partial message from the old connection is not joined to the new stream.
    buffer_.clear();
    if (!start_read()) {
        on_read(asio::error::no_memory, 0);
        return;
    }
    write(0, 0);
}

void connection::write(size_t offset, size_t bytes) {
    const size_t next = offset + bytes;
    const size_t total = first_message_.size() + 1;  // with its NUL
    // "<query/>" is 8 characters plus NUL, 9 in total; if the first write sends 5, on_write calls
    // write(0, 5), which sends the 4 left from offset 5, and write(5, 4) then stops.
    if (next >= total) return;
    socket_.async_write_some(asio::buffer(first_message_.c_str() + next, total - next),
                             [this, next](const std::error_code& e, size_t n) { on_write(e, next, n); });
}

void connection::on_write(const std::error_code& error, size_t offset, size_t bytes) {
    if (error) return;  // the read side notices a lost connection
    write(offset, bytes);
}

bool connection::start_read() {
    char* room = nullptr;
    try {
        room = buffer_.prepare(read_size);
    } catch (const std::bad_alloc&) {
        return false;  // no room for the message: handled like a lost connection
    }
    socket_.async_read_some(asio::buffer(room, read_size),
                            [this](const std::error_code& e, size_t n) { on_read(e, n); });
    return true;
}

void connection::on_read(const std::error_code& error, size_t bytes) {
    if (!error) {
        uint64_t messages = 0;
        // Messages are counted for the pacer even when there is no handler; a handler's exception
        // is logged and does not stop the read loop.
        const bool kept = buffer_.commit(bytes, [this, &messages](char* text, size_t) {
            ++messages;
            if (!handler_) return;
            try {
                handler_(text);
            } catch (const std::exception& e) {
                log()->printf(Processing::ZAV::Config::log_warning, "discovery server message: %s", e.what());
            }
        });
        const int64_t wait_ns = pacer_.charge(messages, bytes, Processing::ZAV::Plugins::Lib::clock_ns());
        // With a debt outstanding, the next read waits on pause_ rather than starting now.
        if (kept && wait_ns > 0) {
            pause_.expires_after(std::chrono::nanoseconds(wait_ns));
            pause_.async_wait([this](const std::error_code& e) { on_pause(e); });
            return;
        }
        if (kept && start_read()) return;
        if (!kept) {
            log()->printf(Processing::ZAV::Config::log_debug,
                          "discovery server %s: message over %zu bytes, disconnecting",
                          server_.address().to_string().c_str(), timing_.max_message);
        }
    }
    // An error, end of stream, oversized message or failed allocation all land here: the buffer is
    // emptied, the socket is closed and a new connection is tried after after_read_error.
    buffer_.clear();
    std::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
    wait_and_reconnect(timing_.after_read_error);
}

void connection::on_pause(const std::error_code& error) {
    // A pause cancelled by connect(), or one that outlives a closed socket, starts no read.
    if (error || !socket_.is_open()) return;
    if (!start_read()) on_read(asio::error::no_memory, 0);
}

void connection::on_timer(const std::error_code& error) {
    if (error) return;
    connect();
}

}  // namespace ZAV_tdns
