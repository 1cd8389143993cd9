// A small harness over the QUIC API table for tests: one registration with a server and a client
// configuration as the wrapper makes them, a listener, client connections and streams that record what
// happens to them, and a UDP relay that stands for the path between two hosts (delayed or cut). Waits
// have generous deadlines; nothing sleeps for synchronisation.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/tls_stub.h"

namespace zav::testing {

inline const std::chrono::milliseconds wait_limit = scaled(std::chrono::seconds(20));

// A UDP port on 127.0.0.1 that was free a moment ago; with keep_fd the socket stays bound (and silent).
inline uint16_t loopback_udp_port(int* keep_fd = nullptr) {
    // Turns a port of 0 into a free one: the zeroed sin_port asks the kernel to pick, and
    // getsockname reads back what it picked. When the socket is closed here, another socket may
    // take that port before the caller binds it.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (keep_fd != nullptr) {
        *keep_fd = fd;
    } else {
        close(fd);
    }
    return ntohs(a.sin_port);
}

// A UDP relay on loopback between one client and a server, as the path between two hosts: clients
// connect to port(), and what either side sends reaches the other, after the one-way delay when one is
// set, until the path is cut. A cut path drops every datagram both ways without a word (no ICMP, the
// sockets stay open), as a pulled cable or a dead switch would; restoring it forwards again. A loss in
// per mille drops that share of the datagrams each way, drawn from a fixed seed.
class udp_relay {
public:
    // The front_ socket is the one clients send to, and its port is port(). The back_ socket gets
    // a port of its own and sends to the server, so the server sees the relay's back port as its
    // peer. The thread starts last because run() reads every field set above.
    explicit udp_relay(uint16_t server_port, std::chrono::milliseconds one_way_delay = std::chrono::milliseconds(0),
                       uint32_t loss_per_mille = 0)
        : delay_(one_way_delay), loss_per_mille_(loss_per_mille) {
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        port_ = loopback_udp_port(&front_);
        loopback_udp_port(&back_);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is checked on every turn of run(), and each poll waits at most 10 ms, so join returns
    // soon after. The sockets are closed only after the thread has ended, so it never polls a
    // closed descriptor.
    ~udp_relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    udp_relay(const udp_relay&) = delete;
    udp_relay& operator=(const udp_relay&) = delete;

    uint16_t port() const { return port_; }
    // cut_ is read by the relay thread both when a datagram arrives and when a queued one falls
    // due. So datagrams still delayed at the moment of the cut are dropped too.
    void cut() { cut_ = true; }
    void restore() { cut_ = false; }
    // Datagrams that reached the relay while the path was cut (and went no further).
    size_t dropped_while_cut() const { return dropped_while_cut_.load(); }

private:
    // One datagram waiting for its due time; to_server gives its direction, and bytes holds a copy
    // taken out of the shared receive buffer.
    struct held {
        std::chrono::steady_clock::time_point due;
        bool to_server;
        std::vector<uint8_t> bytes;
    };

    // Toward the server it always sends from back_. Toward the client it sends only once a client
    // address is known (nonzero port), so server datagrams that come before any client datagram
    // are lost. Queued datagrams dropped here by a cut are not counted in dropped_while_cut().
    void forward(const held& d, const sockaddr_in& client) {
        if (cut_) return;
        if (d.to_server) {
            ::sendto(back_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                     sizeof server_);
        } else if (client.sin_port != 0) {
            ::sendto(front_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                     sizeof client);
        }
    }

    void run() {
        // 65536 bytes holds any UDP payload, so no datagram is truncated.
        std::vector<uint8_t> buffer(65536);
        // The address of the latest datagram on front_: the relay serves one client at a time, and
        // replies go to whichever address spoke last.
        sockaddr_in client{};
        std::deque<held> queue;  // in arrival order, which is due order: one delay for both ways
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            while (!queue.empty() && queue.front().due <= now) {
                forward(queue.front(), client);
                queue.pop_front();
            }
            // By default poll wakes every 10 ms so that stop_ is seen. With a queue, the wait
            // shrinks to the time until the front datagram is due, rounded up so poll does not
            // wake early: a datagram due in 2.3 ms gives 3. All overdue datagrams were forwarded
            // just above, so this is at least 1.
            int wait_ms = 10;
            if (!queue.empty()) {
                const auto until = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now).count();
                wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, until));
            }
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // On a time-out or an error, the loop goes round again to flush due datagrams and to
            // check stop_.
            if (::poll(fds, 2, wait_ms) <= 0) continue;
            now = std::chrono::steady_clock::now();
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                // MSG_DONTWAIT keeps a readiness report that turns out empty from blocking the
                // thread.
                const ssize_t n = ::recvfrom(side == 0 ? front_ : back_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) continue;
                // Cut datagrams are counted before the loss draw, so they use up no random draws.
                if (cut_) {
                    ++dropped_while_cut_;
                    continue;
                }
                // Only datagrams from the client side update the reply address.
                if (side == 0) client = from;
                // draw_ yields 0 to 999, so a loss_per_mille of 25 drops the values 0 to 24, which
                // is 2.5% of datagrams each way. The fixed seed repeats the sequence, though which
                // datagram meets which draw depends on arrival order.
                if (loss_per_mille_ != 0 && draw_(generator_) < loss_per_mille_) continue;
                held d{now + delay_, side == 0, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
                // With no delay, datagrams skip the queue entirely, so it stays empty and polls
                // keep the 10 ms bound.
                if (delay_.count() == 0) {
                    forward(d, client);
                } else {
                    queue.push_back(std::move(d));
                }
            }
        }
    }

    std::chrono::milliseconds delay_;
    uint32_t loss_per_mille_;
    // A fixed seed, so that the sequence of loss draws repeats from run to run.
    std::mt19937 generator_{20261217};
    std::uniform_int_distribution<uint32_t> draw_{0, 999};
    int front_ = -1;
    int back_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{};
    std::atomic<bool> cut_{false};
    std::atomic<size_t> dropped_while_cut_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Everything a handler saw, under one mutex with one condition variable.
struct recorder {
    std::mutex mutex;
    std::condition_variable cv;

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = wait_limit) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns the predicate's value at the end: false only when the limit passed with it still
        // false.
        return cv.wait_for(lock, limit, pred);
    }
    void notify() { cv.notify_all(); }
};

// A stream's context for the library's callbacks. Its fields change only in handler(), and readers
// use recorder::wait to see them.
struct stream_state : recorder {
    const QUIC_API_TABLE* api = nullptr;
    HQUIC handle = nullptr;
    std::vector<uint8_t> received;
    size_t send_completes = 0;
    size_t send_cancelled = 0;
    bool peer_send_shutdown = false;
    bool send_shutdown_complete = false;
    bool send_shutdown_graceful = false;
    bool shutdown_complete = false;
    // When true, the handler closes the stream's handle itself once sending has shut down. A
    // caller that sets it false keeps the stream open, so it can still see shutdown_complete.
    bool close_on_send_shutdown = true;
    // The ClientContext of each send completion, in the order they completed.
    std::vector<void*> completed_contexts;

    // Records the event under the mutex, then notifies, then closes the stream outside the lock if
    // asked to. The close happens only while handle still names this stream, and handle is cleared
    // first, so close_stream in teardown will not close it again.
    static QUIC_STATUS handler(HQUIC stream, void* context, QUIC_STREAM_EVENT* event) {
        auto* self = static_cast<stream_state*>(context);
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            switch (event->Type) {
                case QUIC_STREAM_EVENT_RECEIVE:
                    for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
                        const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
                        // Buffers are appended in event order, so received is the stream's bytes
                        // joined end to end.
                        self->received.insert(self->received.end(), b.Buffer, b.Buffer + b.Length);
                    }
                    break;
                case QUIC_STREAM_EVENT_SEND_COMPLETE:
                    ++self->send_completes;
                    if (event->SEND_COMPLETE.Canceled) ++self->send_cancelled;
                    self->completed_contexts.push_back(event->SEND_COMPLETE.ClientContext);
                    break;
                case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN: self->peer_send_shutdown = true; break;
                case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE:
                    self->send_shutdown_complete = true;
                    // Holds the Graceful flag of the latest send shutdown.
                    self->send_shutdown_graceful = event->SEND_SHUTDOWN_COMPLETE.Graceful;
                    close = self->close_on_send_shutdown;
                    break;
                case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE: self->shutdown_complete = true; break;
                default: break;
            }
        }
        self->notify();
        if (close && self->handle == stream) {
            self->handle = nullptr;
            self->api->StreamClose(stream);
        }
        return QUIC_STATUS_SUCCESS;
    }
};

struct connection_state : recorder {
    const QUIC_API_TABLE* api = nullptr;
    HQUIC handle = nullptr;
    bool connected = false;
    bool shutdown_complete = false;
    bool by_transport = false;
    QUIC_STATUS transport_status = 0;
    bool by_peer = false;
    uint64_t peer_error = 0;
    // certificate_event shows that the peer's certificate was offered. When refuse_certificate is
    // set, the handler returns a failure status for it.
    bool certificate_event = false;
    bool refuse_certificate = false;
    // When false, each stream the peer starts is refused and is never recorded.
    bool accept_streams = true;
    std::deque<std::shared_ptr<stream_state>> peer_streams;

    // The status returned here goes back to the library. A failure status is returned only for a
    // refused certificate or a refused peer stream.
    static QUIC_STATUS handler(HQUIC, void* context, QUIC_CONNECTION_EVENT* event) {
        auto* self = static_cast<connection_state*>(context);
        QUIC_STATUS status = QUIC_STATUS_SUCCESS;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            switch (event->Type) {
                case QUIC_CONNECTION_EVENT_CONNECTED: self->connected = true; break;
                case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
                    self->by_transport = true;
                    self->transport_status = event->SHUTDOWN_INITIATED_BY_TRANSPORT.Status;
                    break;
                case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
                    self->by_peer = true;
                    self->peer_error = event->SHUTDOWN_INITIATED_BY_PEER.ErrorCode;
                    break;
                case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: self->shutdown_complete = true; break;
                case QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED:
                    self->certificate_event = true;
                    status = self->refuse_certificate ? QUIC_STATUS_INVALID_PARAMETER : QUIC_STATUS_SUCCESS;
                    break;
                case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
                    if (!self->accept_streams) {
                        status = QUIC_STATUS_CONNECTION_REFUSED;
                        break;
                    }
                    {
                        // peer_streams owns the new stream_state, so the raw context given to the
                        // library stays valid until the connection_state itself goes away.
                        auto s = std::make_shared<stream_state>();
                        s->api = self->api;
                        s->handle = event->PEER_STREAM_STARTED.Stream;
                        s->close_on_send_shutdown = true;
                        self->api->SetCallbackHandler(s->handle, reinterpret_cast<void*>(stream_state::handler),
                                                      s.get());
                        self->peer_streams.push_back(s);
                    }
                    break;
                default: break;
            }
        }
        self->notify();
        return status;
    }
};

// One registration with the two configurations of the transport, a listener and its accepted connections.
class layer {
public:
    // The flag applies to connections accepted by this layer's listener. Client connections take
    // theirs from connect().
    explicit layer(bool server_disables_encryption = true) : server_disables_(server_disables_encryption) {}
    // teardown() clears api at its end, so this call does nothing after an explicit teardown.
    ~layer() { teardown(); }

    // Opens the API table, then a registration, then two configurations with the same ALPN and
    // settings, then loads a credential into each. The credential structures are freed whether or
    // not loading worked. On an early failure the handles opened so far are left for teardown() to
    // close.
    bool open(const char* alpn = "ZAV_SDK_v5") {
        if (QUIC_FAILED(quic_open_version(2, &api))) return false;
        QUIC_REGISTRATION_CONFIG rc{"orv_quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        if (QUIC_FAILED(api->RegistrationOpen(&rc, &registration))) return false;
        // alpn_ is kept because the QUIC_BUFFER points into it, and listen() builds its own buffer
        // from it again.
        alpn_ = alpn;
        QUIC_BUFFER buffer{static_cast<uint32_t>(alpn_.size()), reinterpret_cast<uint8_t*>(alpn_.data())};
        QUIC_SETTINGS settings{};
        // Keep-alive every 20 s, up to 65535 peer bidirectional streams, and send buffering and
        // pacing turned off; both configurations use these same settings.
        settings.KeepAliveIntervalMs = 20000;
        settings.PeerBidiStreamCount = 65535;
        settings.SendBufferingEnabled = 0;
        settings.PacingEnabled = 0;
        settings.IsSetFlags = (1ull << 16) | (1ull << 18) | (1ull << 24) | (1ull << 25);
        if (QUIC_FAILED(api->ConfigurationOpen(registration, &buffer, 1, &settings, sizeof settings, nullptr,
                                               &server_config)) ||
            QUIC_FAILED(api->ConfigurationOpen(registration, &buffer, 1, &settings, sizeof settings, nullptr,
                                               &client_config))) {
            return false;
        }
        QUIC_CREDENTIAL_CONFIG* server_cred = quic_lib::tls_stub_credential_config_create(false);
        server_cred->Flags |= 0x54;
        QUIC_CREDENTIAL_CONFIG* client_cred = quic_lib::tls_stub_credential_config_create(true);
        client_cred->Flags |= 0x55;
        const bool ok = !QUIC_FAILED(api->ConfigurationLoadCredential(server_config, server_cred)) &&
                        !QUIC_FAILED(api->ConfigurationLoadCredential(client_config, client_cred));
        quic_lib::tls_stub_credential_config_free(server_cred);
        quic_lib::tls_stub_credential_config_free(client_cred);
        return ok;
    }

    // Starts the listener on the unspecified address; returns the bound port (0 on failure).
    uint16_t listen(uint16_t port = 0, QUIC_STATUS* status_out = nullptr) {
        if (QUIC_FAILED(api->ListenerOpen(registration, listener_handler, this, &listener))) return 0;
        QUIC_ADDR address{};
        address.Ipv4.sin_port = htons(port);
        QUIC_BUFFER buffer{static_cast<uint32_t>(alpn_.size()), reinterpret_cast<uint8_t*>(alpn_.data())};
        const QUIC_STATUS status = api->ListenerStart(listener, &buffer, 1, &address);
        if (status_out != nullptr) *status_out = status;
        if (QUIC_FAILED(status)) return 0;
        QUIC_ADDR bound{};
        uint32_t length = sizeof bound;
        if (QUIC_FAILED(api->GetParam(listener, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &bound))) return 0;
        return ntohs(bound.Ipv4.sin_port);
    }

    // A started client connection to host:port.
    std::shared_ptr<connection_state> connect(const char* host, uint16_t port, bool disable_encryption = true) {
        auto c = std::make_shared<connection_state>();
        c->api = api;
        if (QUIC_FAILED(api->ConnectionOpen(registration, connection_state::handler, c.get(), &c->handle))) {
            return nullptr;
        }
        if (disable_encryption) {
            const uint8_t on = 1;
            api->SetParam(c->handle, QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION, 1, &on);
        }
        if (QUIC_FAILED(api->ConnectionStart(c->handle, client_config, QUIC_ADDRESS_FAMILY_UNSPEC, host, port))) {
            api->ConnectionClose(c->handle);
            c->handle = nullptr;
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(accepted_mutex_);
        clients_.push_back(c);
        return c;
    }

    std::shared_ptr<stream_state> open_stream(connection_state& c) {
        auto s = std::make_shared<stream_state>();
        s->api = api;
        if (QUIC_FAILED(
                api->StreamOpen(c.handle, QUIC_STREAM_OPEN_FLAG_NONE, stream_state::handler, s.get(), &s->handle)) ||
            QUIC_FAILED(api->StreamStart(s->handle, QUIC_STREAM_START_FLAG_IMMEDIATE))) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(accepted_mutex_);
        own_streams_.push_back(s);
        return s;
    }

    // index counts accepted connections in arrival order. This waits up to wait_limit for index +
    // 1 of them and returns null if they do not arrive in time.
    std::shared_ptr<connection_state> wait_accepted(size_t index = 0) {
        std::unique_lock<std::mutex> lock(accepted_mutex_);
        if (!accepted_cv_.wait_for(lock, wait_limit, [&] { return accepted_.size() > index; })) return nullptr;
        return accepted_[index];
    }

    // The listener goes first so that no connection is accepted during the rest. Streams close
    // before their connections, and connections before the configurations, the registration and
    // the table. The lists are copied under their mutexes and closed outside them, because
    // handlers append to them from library threads.
    void teardown() {
        if (api == nullptr) return;
        if (listener != nullptr) {
            api->ListenerClose(listener);
            listener = nullptr;
        }
        std::vector<std::shared_ptr<connection_state>> all;
        std::vector<std::shared_ptr<stream_state>> own;
        {
            std::lock_guard<std::mutex> lock(accepted_mutex_);
            own.swap(own_streams_);
        }
        for (auto& s : own) close_stream(*s);
        {
            std::lock_guard<std::mutex> lock(accepted_mutex_);
            all.insert(all.end(), clients_.begin(), clients_.end());
            all.insert(all.end(), accepted_.begin(), accepted_.end());
        }
        for (auto& c : all) {
            std::vector<std::shared_ptr<stream_state>> streams;
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                streams.assign(c->peer_streams.begin(), c->peer_streams.end());
            }
            for (auto& s : streams) close_stream(*s);
            if (c->handle != nullptr) {
                // A graceful close tells the peer; closing the handle alone would end it silently.
                api->ConnectionShutdown(c->handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
                // Waits up to 5 s for SHUTDOWN_COMPLETE; the handle is closed afterwards whether
                // or not it came.
                c->wait([&] { return c->shutdown_complete; }, std::chrono::seconds(5));
                api->ConnectionClose(c->handle);
                c->handle = nullptr;
            }
        }
        if (server_config != nullptr) api->ConfigurationClose(server_config);
        if (client_config != nullptr) api->ConfigurationClose(client_config);
        server_config = client_config = nullptr;
        if (registration != nullptr) api->RegistrationClose(registration);
        registration = nullptr;
        quic_close(api);
        api = nullptr;
    }

    // The handle is taken and cleared under the stream's mutex, so the handler's own close and
    // this one do not both close it.
    void close_stream(stream_state& s) {
        HQUIC handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            handle = s.handle;
            s.handle = nullptr;
        }
        if (handle != nullptr) api->StreamClose(handle);
    }

    const QUIC_API_TABLE* api = nullptr;
    HQUIC registration = nullptr;
    HQUIC server_config = nullptr;
    HQUIC client_config = nullptr;
    HQUIC listener = nullptr;
    // When set, the listener handler refuses each new connection.
    bool refuse_connections = false;

private:
    // Only NEW_CONNECTION is handled, and any other event gets NOT_SUPPORTED. When setting the
    // configuration fails, the refusal is returned before any handler is installed. Otherwise
    // accepted_ keeps the context alive, and the notify after the lock is released wakes
    // wait_accepted.
    static QUIC_STATUS listener_handler(HQUIC, void* context, QUIC_LISTENER_EVENT* event) {
        auto* self = static_cast<layer*>(context);
        if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_NOT_SUPPORTED;
        if (self->refuse_connections) return QUIC_STATUS_CONNECTION_REFUSED;
        auto c = std::make_shared<connection_state>();
        c->api = self->api;
        c->handle = event->NEW_CONNECTION.Connection;
        const QUIC_API_TABLE* api = self->api;
        if (self->server_disables_) {
            const uint8_t on = 1;
            api->SetParam(c->handle, QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION, 1, &on);
        }
        if (QUIC_FAILED(api->ConnectionSetConfiguration(c->handle, self->server_config))) {
            return QUIC_STATUS_CONNECTION_REFUSED;
        }
        api->SetCallbackHandler(c->handle, reinterpret_cast<void*>(connection_state::handler), c.get());
        {
            std::lock_guard<std::mutex> lock(self->accepted_mutex_);
            self->accepted_.push_back(c);
        }
        self->accepted_cv_.notify_all();
        return QUIC_STATUS_SUCCESS;
    }

    bool server_disables_;
    std::string alpn_;
    std::mutex accepted_mutex_;
    std::condition_variable accepted_cv_;
    // Accepted server-side connections in arrival order, which is the order of wait_accepted's
    // indices.
    std::vector<std::shared_ptr<connection_state>> accepted_;
    // Client connections that started, kept here so that teardown() can shut them down.
    std::vector<std::shared_ptr<connection_state>> clients_;
    // Streams this side opened, closed first in teardown().
    std::vector<std::shared_ptr<stream_state>> own_streams_;
};

}  // namespace zav::testing
