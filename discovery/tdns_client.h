// The two clients of a discovery server. A query keeps a live copy of one server's source list: it
// sends "<query/>" on every new connection and applies each reply ("sources", "add_source",
// "remove_source") as one unit. An announcement keeps one local source announced for as long as it
// lives. Each owns one connection (and so one "zav:io" thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "discovery/tdns_connection.h"
#include "discovery/tdns_source.h"

namespace ZAV_tdns::client {

class query {
public:
    query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change, connection::timing t = {});
    ~query();
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    // Locks the list and returns it for reading; unlock() releases it.
    const std::vector<tdns_source>& lock();
    void unlock();
    // Copies the list; returns the update counter.
    uint64_t snapshot(std::vector<tdns_source>& out);
    // Waits until the counter exceeds `last_seen`; 0xFFFFFFFF waits without limit. Returns the counter.
    uint64_t wait_for_update(uint64_t last_seen, uint32_t timeout_ms);
    // Handles one reply; runs on the connection's thread (and from tests).
    void on_message(const char* text);
    asio::ip::tcp::endpoint server() const;

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    uint64_t updates_ = 0;
    std::vector<tdns_source> sources_;
    std::function<void()> on_change_;
    std::unique_ptr<connection> connection_;  // last member: made after, closed before, the rest
};

class announce {
public:
    announce(const asio::ip::tcp::endpoint& server, const tdns_source& source, connection::timing t = {});
    ~announce();
    asio::ip::tcp::endpoint server() const;
    const tdns_source& source() const { return source_; }

private:
    tdns_source source_;
    std::unique_ptr<connection> connection_;
};

}  // namespace ZAV_tdns::client
