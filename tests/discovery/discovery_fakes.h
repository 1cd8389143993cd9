// Fakes for the discovery tests: a TCP server on 127.0.0.1 (ephemeral port) that accepts, records
// the NUL-terminated texts each client sends, writes scripted bytes and closes on demand; and an
// owner double counting change reports. Every wait has a scaled deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/i_discovery_update.h"
#include "tests/support/emulation.h"

namespace zav::testing {

// Ten seconds passed through scaled; every wait in both fakes uses it as its limit.
inline std::chrono::milliseconds event_deadline() { return scaled(std::chrono::seconds(10)); }

// A single thread polls the listener and all clients, while the test thread calls send,
// close_clients and the waits. All shared state sits under lock_. clients_ and pending_ run in
// parallel: pending_[i] holds the unterminated bytes received from clients_[i].
class fake_tcp_server {
public:
    // `on_accept` runs on every accepted connection, on the fake's thread.
    explicit fake_tcp_server(int backlog = 16, bool accepting = true, std::function<void(int fd)> on_accept = {})
        : accepting_(accepting), on_accept_(std::move(on_accept)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port stays zero, so the kernel picks a free port; getsockname reads it back below.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, backlog);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // With accepting false no thread runs, so connections stay in the backlog and are never
        // accepted.
        if (accepting_) thread_ = std::thread([this] { loop(); });
    }
    // The loop notices stop_ within one 20 ms poll timeout. Joining before closing the descriptors
    // keeps the thread from polling or reading a closed fd.
    ~fake_tcp_server() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        if (thread_.joinable()) thread_.join();
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

    size_t connections() {
        std::lock_guard<std::mutex> guard(lock_);
        return accepted_;
    }
    // accepted_ counts every accept since construction, including clients already closed. The wait
    // returns false when the deadline passes.
    bool wait_connections(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, event_deadline(), [&] { return accepted_ >= n; });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }
    bool wait_texts(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, event_deadline(), [&] { return texts_.size() >= n; });
    }
    // Writes to every open client.
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : clients_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void close_clients() {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : clients_) ::close(fd);
        clients_.clear();
        // Clearing pending_ along with clients_ keeps the two vectors the same length and drops
        // any partial text.
        pending_.clear();
    }

private:
    void loop() {
        for (;;) {
            // The poll set is rebuilt each round from a snapshot taken under the lock. poll then
            // runs without the lock, so send and close_clients are not blocked for up to 20 ms.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (stop_) return;
                for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> guard(lock_);
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(fd);
                    pending_.push_back({});
                    ++accepted_;
                    if (on_accept_) on_accept_(fd);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // close_clients may have removed this fd since the snapshot, so it is looked up
                // again and skipped if it is gone.
                size_t index = 0;
                while (index < clients_.size() && clients_[index] != fds[i].fd) ++index;
                if (index == clients_.size()) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // Zero means the peer closed and a negative value means an error; either way the
                // client leaves both vectors at the same index.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
                    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
                    continue;
                }
                std::string& p = pending_[index];
                p.append(buffer, static_cast<size_t>(n));
                // Each NUL ends one text; for example, pending "ab\0c" yields "ab" and keeps "c".
                for (size_t nul = p.find('\0'); nul != std::string::npos; nul = p.find('\0')) {
                    texts_.push_back(p.substr(0, nul));
                    p.erase(0, nul + 1);
                }
            }
            // Waiters are woken after every poll that reported activity, and each one rechecks its
            // own predicate.
            changed_.notify_all();
        }
    }

    bool accepting_;
    std::function<void(int fd)> on_accept_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    size_t accepted_ = 0;
    std::vector<int> clients_;
    std::vector<std::string> pending_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

// Counts on_discovery_update calls from whichever thread makes them, so tests can wait until a
// given number of reports has arrived.
class update_counter : public zav::reference::mdns::i_discovery_update {
public:
    void on_discovery_update(zav::reference::mdns::discovery_client*) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
        changed_.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    bool wait_count(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, event_deadline(), [&] { return count_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace zav::testing
