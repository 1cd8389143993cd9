#include "transport/tcp/tcp_send.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/bind_allocator.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/socket_base.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <new>

#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "foundation/pool_allocator.h"
#include "transport/tcp/tcp_accept.h"

namespace ZAV_tcp {

namespace lib = Processing::ZAV::Plugins::Lib;
using lib::interface_entry;
namespace memory = lib::memory;
using namespace tcp_details;

namespace {

buffer_pool& send_record_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

send::record* new_record() {
    void* block = buffer_pool_allocate(&send_record_pool(), sizeof(send::record), 8);
    if (block == nullptr) return nullptr;
    auto* r = new (block) send::record;
    r->pieces[0] = {r->header, record_header_size};
    r->piece_count = 1;
    r->cuts = 1;
    r->length = record_header_size;
    return r;
}

// Handler memory of the posted deliveries comes from its own pool, so handing over a message costs
// no heap allocation in steady state.
struct deliver_handler_tag {};

template <class Option>
void set_option_quietly(asio::ip::tcp::socket& s, const Option& option) {
    asio::error_code ignored;
    s.set_option(option, ignored);
}

void set_int_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

struct send::wrap_message {
    std::shared_ptr<send_message_t> message;
    completion_type completion;
    bool failed = false;

    wrap_message(std::shared_ptr<send_message_t> m, completion_type c)
        : message(std::move(m)), completion(std::move(c)) {}
    // The completion runs when the wrap goes, whether the message was delivered, failed, or never
    // started because the sender ended first.
    ~wrap_message() {
        const bool delivered = !failed && started;
        message.reset();
        if (completion) completion(delivered);
    }
    bool started = false;
};

send::send_message_t::~send_message_t() {
    for (record* r = first_; r != nullptr;) {
        record* next = r->next;
        r->~record();
        buffer_pool_release(&send_record_pool(), r);
        r = next;
    }
}

send::packetize::packetize(send&) { send_record_pool().add_user(); }

send::packetize::~packetize() {
    last_.reset();
    send_record_pool().remove_user();
}

std::shared_ptr<send::send_message_t> send::packetize::operator()(std::span<const packet_part> parts) {
    last_.reset();
    std::shared_ptr<send_message_t> m;
    try {
        m = memory::make_pooled<send_message_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    record* current = new_record();
    if (current == nullptr) return nullptr;
    m->first_ = current;
    m->count_ = 1;
    for (const packet_part& part : parts) {
        if (part.data == nullptr || part.size == 0) break;
        const uint8_t* p = static_cast<const uint8_t*>(part.data);
        uint64_t left = part.size;
        while (left > 0) {
            // A record closes when it is full or has no piece slot left. Slots are counted in cuts of at
            // most 2,048 bytes, which decides where records end, while a cut that continues the previous
            // one in memory widens that gathered piece: the same records on the wire, far fewer iovecs.
            if (current->length == max_record_bytes || current->cuts == record::max_pieces) {
                record* next = new_record();
                if (next == nullptr) return nullptr;
                current->next = next;
                current = next;
                ++m->count_;
            }
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>({left, 2048, max_record_bytes - current->length}));
            iovec& last = current->pieces[current->piece_count - 1];
            if (current->piece_count > 1 && static_cast<const uint8_t*>(last.iov_base) + last.iov_len == p) {
                last.iov_len += n;
            } else {
                current->pieces[current->piece_count++] = {const_cast<uint8_t*>(p), n};
            }
            ++current->cuts;
            current->length += n;
            m->data_bytes_ += n;
            p += n;
            left -= n;
        }
    }
    last_ = m;
    return m;
}

send::send(const settings& s)
    : instance(1, 0), settings_(s), random_(), acceptor_(context()), accept_retry_(context()) {
    std::random_device device;
    random_.seed(device() % 2147483647u);  // a seed of 0 becomes 1

    destination_ = s.destination;
    loopback_ = lib::is_local_address(destination_);
    if (loopback_) {
        interfaces_ = {lib::default_interface_entry()};
        destination_ = asio::ip::address_v4::loopback();
    } else {
        interfaces_ = lib::transport_interfaces(s.allowed_adapters);
        // The receiver takes connections from the address its control connection reached alone: the
        // other interfaces' connections would only be refused.
        if (!s.source.is_unspecified()) {
            if (auto entry = lib::interface_entry_for(s.source, interfaces_)) interfaces_ = {*entry};
        }
    }

    if (!open_listener()) return;

    // Attempts are started on the device thread so that their completions never race the count.
    std::promise<size_t> started;
    auto started_future = started.get_future();
    asio::post(context(), [this, &started] {
        for (const interface_entry& e : interfaces_) start_connect(e);
        std::lock_guard<std::mutex> lock(connection_mutex_);
        started.set_value(pending_attempts_);
    });
    if (started_future.get() == 0) return;
    closed_ = 0;
    if (s.connect_timeout_us != 0 && !wait_for_connection(s.connect_timeout_us)) closed_ = 1;
}

send::~send() {
    cancel();
    stop();
    if (listening_port_ != 0) {
        // The stream's statistics line.
        tcp_logger()->printf(Processing::ZAV::Config::log_info,
                             "zav_tcp: stream to %s port %u ended: %llu connections lost, %llu connections refused "
                             "(another address than the receiver's, or beyond its share)",
                             settings_.destination.to_string().c_str(), static_cast<unsigned>(settings_.port),
                             static_cast<unsigned long long>(connections_lost_.load()),
                             static_cast<unsigned long long>(refused_connections_.load()));
    }
    asio::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connections_.clear();
    connection_count_ = 0;
}

bool send::open_listener() {
    asio::error_code ec;
    acceptor_.open(asio::ip::tcp::v4(), ec);
    if (ec) return false;
    acceptor_.set_option(asio::socket_base::reuse_address(false), ec);
    set_int_option(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, 0);
    bool bound = false;
    for (uint32_t port = 7960; port <= 65535 && !bound; ++port) {
        acceptor_.bind({asio::ip::address_v4::any(), static_cast<uint16_t>(port)}, ec);
        bound = !ec;
    }
    if (!bound) {
        acceptor_.bind({asio::ip::address_v4::any(), 0}, ec);
        if (ec) return false;
    }
    // Outgoing sockets bind this port on each interface address.
    set_int_option(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
    acceptor_.listen(128, ec);
    if (ec) return false;
    listening_port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return false;
    start_accept();
    return true;
}

void send::start_accept() {
    accept_connections(acceptor_, accept_retry_, [this](asio::ip::tcp::socket socket) {
        asio::error_code ec;
        const asio::ip::address peer = socket.remote_endpoint(ec).address();
        // Gone already, or refused: the socket closes as it goes out of scope.
        if (ec || !admit_incoming(peer)) return;
        auto c = std::make_shared<connection>(context());
        c->socket = std::move(socket);
        c->incoming = true;
        add_connection(std::move(c));
    });
}

bool send::admit_incoming(const asio::ip::address& peer) {
    const char* rule = nullptr;
    if (!lib::same_ip_address(peer, destination_)) {
        rule = "not the receiver's address";
    } else if (incoming_admitted_ >= attempts_started_) {
        rule = "beyond the receiver's share";
    }
    if (rule == nullptr) {
        ++incoming_admitted_;
        return true;
    }
    // The first refusal is told; the statistics line counts them all.
    if (refused_connections_.fetch_add(1, std::memory_order_relaxed) == 0) {
        tcp_logger()->printf(Processing::ZAV::Config::log_warning,
                             "zav_tcp: stream to %s port %u: connection from %s closed (%s)",
                             settings_.destination.to_string().c_str(), static_cast<unsigned>(settings_.port),
                             peer.to_string().c_str(), rule);
    }
    return false;
}

void send::start_connect(const interface_entry& entry) {
    auto c = std::make_shared<connection>(context());
    asio::error_code ec;
    const asio::ip::tcp protocol = entry.address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    c->socket.open(protocol, ec);
    if (ec) return;
    c->socket.set_option(asio::socket_base::reuse_address(true), ec);
    set_int_option(c->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
    c->socket.bind({entry.address, listening_port_}, ec);
    if (ec) return;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        ++pending_attempts_;
    }
    ++attempts_started_;
    auto hello = std::make_shared<std::array<uint8_t, record_header_size>>();
    c->socket.async_connect({destination_, settings_.port}, [this, c, hello](const asio::error_code& e) {
        if (e) {
            attempt_finished();
            return;
        }
        asio::async_read(c->socket, asio::buffer(*hello), [this, c, hello](const asio::error_code& r, size_t) {
            if (!r && is_hello(hello->data())) add_connection(c);
            attempt_finished();
        });
    });
}

void send::attempt_finished() {
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (pending_attempts_ > 0) --pending_attempts_;
    }
    connection_added_.notify_all();
}

void send::add_connection(std::shared_ptr<connection> c) {
    const int fd = c->socket.native_handle();
    set_option_quietly(c->socket, asio::ip::tcp::no_delay(true));
    // Across a network the buffer must take what the stream brings while TCP waits out a
    // retransmission time-out: records meant for a stalled connection hold up every message, and at a
    // few per cent loss a back-off of 600 ms comes often enough. A megabyte (the kernel doubles it for
    // its bookkeeping) carried a 1080p60 stream through 2 % loss; with 256 KiB the sending connection's
    // queue overflowed and the receiver had to reconnect. On loopback nothing is lost, and the smaller
    // buffer keeps the kernel's copy in warm memory (a megabyte cost about 40 % more processor time per
    // byte there).
    set_option_quietly(c->socket,
                       asio::socket_base::send_buffer_size(loopback_ ? loopback_send_buffer_bytes : send_buffer_bytes));
    set_option_quietly(c->socket, asio::socket_base::keep_alive(true));
    set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    const timeval one_second{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 10000);
    asio::error_code e1;
    asio::error_code e2;
    c->peer = c->socket.remote_endpoint(e1).address();
    c->local = c->socket.local_endpoint(e2).address();
    if (e1 || e2) return;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        const size_t same_pair =
            static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& o) {
                return lib::same_ip_address(o->local, c->local) && lib::same_ip_address(o->peer, c->peer);
            }));
        // Two connections per address pair carry a stream; a third adds nothing. Stray clients
        // cannot pile up connections either.
        if (same_pair >= 2 || (c->incoming && accepted_ >= max_accepted_connections)) return;
        if (c->incoming) ++accepted_;
        connections_.push_back(std::move(c));
        connection_count_ = connections_.size();
    }
    connection_added_.notify_all();
}

void send::remove_connection(size_t index) {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (index >= connections_.size()) return;
    if (connections_[index]->incoming && accepted_ > 0) --accepted_;
    asio::error_code ignored;
    connections_[index]->socket.close(ignored);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
    connection_count_ = connections_.size();
    connections_lost_.fetch_add(1, std::memory_order_relaxed);
}

bool send::wait_for_connection(uint32_t timeout_us) {
    if (closed_.load() != 0) return false;
    // The time-out's whole seconds plus its whole milliseconds.
    const auto timeout =
        std::chrono::seconds(timeout_us / 1000000) + std::chrono::milliseconds((timeout_us % 1000000) / 1000);
    std::unique_lock<std::mutex> lock(connection_mutex_);
    // Returns early once every attempt has failed: no connection can come any more.
    connection_added_.wait_for(lock, timeout, [&] { return !connections_.empty() || pending_attempts_ == 0; });
    return !connections_.empty();
}

void send::cancel() {
    {
        std::lock_guard<std::mutex> lock(inflight_mutex_);
        stopping_ = true;
    }
    stop_requested_ = true;
    inflight_changed_.notify_all();
}

uint64_t send::unsent_bytes() {
    uint64_t total = 0;
    std::lock_guard<std::mutex> lock(connection_mutex_);
    for (const auto& c : connections_) {
        int queued = 0;
        if (::ioctl(c->socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0) total += uint64_t(queued);
    }
    return total;
}

bool send::queue_message(std::shared_ptr<send_message_t> message, uint64_t rate_pair, completion_type completion) {
    if (message == nullptr) {
        if (completion) completion(false);
        return connection_count_.load() != 0;
    }
    {
        std::unique_lock<std::mutex> lock(inflight_mutex_);
        inflight_changed_.wait(lock, [&] { return inflight_ < 3 || stopping_; });
        if (stopping_) {
            lock.unlock();
            if (completion) completion(false);
            return false;
        }
        ++inflight_;
    }
    std::shared_ptr<wrap_message> wrap;
    try {
        wrap = memory::make_pooled<wrap_message>(std::move(message), std::move(completion));
    } catch (const std::bad_alloc&) {
        {
            std::lock_guard<std::mutex> lock(inflight_mutex_);
            --inflight_;
        }
        inflight_changed_.notify_all();
        return connection_count_.load() != 0;
    }
    asio::post(context(), asio::bind_allocator(memory::allocator<deliver_handler_tag>(),
                                               [this, wrap = std::move(wrap), rate_pair]() mutable {
                                                   deliver(*wrap, rate_pair);
                                                   wrap.reset();
                                               }));
    return connection_count_.load() != 0;
}

bool send::pace_until(int64_t deadline) {
    const int64_t now = lib::clock_ns();
    if (deadline <= now) return !stop_requested_.load();
    std::unique_lock<std::mutex> lock(inflight_mutex_);
    inflight_changed_.wait_for(lock, std::chrono::nanoseconds(deadline - now),
                               [&] { return stopping_ || lib::clock_ns() >= deadline; });
    return !stopping_;
}

void send::deliver(wrap_message& m, uint64_t rate_pair) {
    m.started = true;
    bool nothing_else_in_flight = false;
    {
        std::lock_guard<std::mutex> lock(inflight_mutex_);
        --inflight_;
        nothing_else_in_flight = inflight_ == 0;
    }
    inflight_changed_.notify_all();
    if (connections_.empty() || stop_requested_.load()) {
        m.failed = true;
        return;
    }
    const int64_t start = lib::clock_ns();
    const uint32_t r = static_cast<uint32_t>(random_()) >> 16;
    // With others waiting behind it the message is not paced, so that a backlog clears at once.
    if (!nothing_else_in_flight && rate_pair != 0 && !loopback_)
        unpaced_behind_backlog_.fetch_add(1, std::memory_order_relaxed);
    const message_schedule schedule(m.message->record_count(), sequence_, nothing_else_in_flight ? rate_pair : 0,
                                    loopback_, start, r);
    const uint32_t y = static_cast<uint32_t>(random_());
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        std::swap(connections_[0], connections_[y % connections_.size()]);
    }

    // Records are assigned round robin as they come due and wait per connection; each connection
    // takes as many of its waiting records per gathered write as its socket has room for, and a
    // connection without room never holds up the others.
    const uint32_t count = m.message->record_count();
    batches_.resize(connections_.size());
    last_progress_.resize(connections_.size());
    for (record_batch& b : batches_) {
        b.clear();
        b.reserve(count);
    }
    size_t c = 0;
    uint32_t k = 0;
    record* next = m.message->first();
    int64_t now = start;
    for (;;) {
        while (next != nullptr) {
            const record_slot slot = schedule.slot(k);
            if (schedule.paced() && slot.due_ns > now) break;
            message_header_t{static_cast<uint16_t>(next->length), slot.sequence, 0, slot.flags}.write(next->header);
            ++sequence_;
            if (c >= connections_.size()) c = 0;
            if (batches_[c].empty()) last_progress_[c] = now;
            batches_[c].push({next->pieces, next->piece_count});
            ++c;
            ++k;
            next = next->next;
        }
        const bool waiting = flush_batches(c, now);
        if (connections_.empty() || stop_requested_.load()) {
            for (record_batch& b : batches_) b.clear();
            m.failed = true;
            return;
        }
        if (!waiting) {
            if (next == nullptr) break;
            if (!pace_until(schedule.slot(k).due_ns)) {
                m.failed = true;
                return;
            }
        } else {
            wait_for_room(next != nullptr && schedule.paced() ? schedule.slot(k).due_ns : 0);
        }
        now = lib::clock_ns();
    }

    if (!loopback_ && nothing_else_in_flight) {
        std::lock_guard<std::mutex> lock(inflight_mutex_);
        nothing_else_in_flight = inflight_ == 0;
    }
    if (!loopback_ && nothing_else_in_flight) {
        uint8_t hello[record_header_size];
        write_hello(hello);
        for (size_t i = 0; i < connections_.size();) {
            iovec piece{hello, record_header_size};
            // A hello cut short would break the stream; such a connection goes.
            if (write_all(connections_[i]->socket.native_handle(), &piece, 1)) {
                ++i;
            } else {
                remove_connection(i);
            }
        }
    }
}

bool send::flush_batches(size_t& round_robin, int64_t now) {
    const int64_t limit = settings_.write_timeout_ms * 1000000;
    bool waiting = false;
    for (size_t i = 0; i < connections_.size();) {
        record_batch& batch = batches_[i];
        bool failed = false;
        while (!batch.empty()) {
            const size_t pieces = batch.gather(gather_.data(), gather_.size());
            size_t offered = 0;
            for (size_t p = 0; p < pieces; ++p) offered += gather_[p].iov_len;
            msghdr header{};
            header.msg_iov = gather_.data();
            header.msg_iovlen = pieces;
            const ssize_t n = sendmsg(connections_[i]->socket.native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A peer that takes nothing for the whole time-out is given up.
                failed = (errno != EAGAIN && errno != EWOULDBLOCK) || now - last_progress_[i] >= limit;
                break;
            }
            batch.consume(static_cast<size_t>(n));
            last_progress_[i] = now;
            if (static_cast<size_t>(n) < offered) break;  // the socket is full: come back when it has room
        }
        if (failed) {
            // What this connection had not taken is lost with it, as is what its socket still held:
            // writing it again on another connection behind later records would stall the receiver
            // longer than its gap rule does.
            tcp_logger()->printf(Processing::ZAV::Config::log_info,
                                 "zav_tcp: connection %zu of %zu dropped, %zu records not written", i,
                                 connections_.size(), batch.waiting());
            batch.clear();
            remove_connection(i);
            batches_.erase(batches_.begin() + static_cast<std::ptrdiff_t>(i));
            last_progress_.erase(last_progress_.begin() + static_cast<std::ptrdiff_t>(i));
            if (round_robin > i) --round_robin;
            continue;
        }
        waiting = waiting || !batch.empty();
        ++i;
    }
    return waiting;
}

void send::wait_for_room(int64_t due_ns) {
    poll_fds_.clear();
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (!batches_[i].empty()) poll_fds_.push_back({connections_[i]->socket.native_handle(), POLLOUT, 0});
    }
    // Short slices, so that the end of the sender and write time-outs are noticed.
    int64_t wait_ns = 50000000;
    if (due_ns != 0) wait_ns = std::clamp<int64_t>(due_ns - lib::clock_ns(), 0, wait_ns);
    const timespec timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    ppoll(poll_fds_.data(), poll_fds_.size(), &timeout, nullptr);
}

bool send::write_all(int fd, iovec* pieces, uint32_t count) {
    int64_t last_progress = lib::clock_ns();
    const int64_t limit = settings_.write_timeout_ms * 1000000;
    while (count > 0) {
        msghdr header{};
        header.msg_iov = pieces;
        header.msg_iovlen = std::min<uint32_t>(count, 64);
        const ssize_t n = sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Wait for room in short slices, so that the end of the sender is noticed; a peer that
            // takes nothing for the whole time-out is given up.
            const int64_t waited = lib::clock_ns() - last_progress;
            if (waited >= limit || stop_requested_.load()) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(std::min<int64_t>(50, (limit - waited) / 1000000 + 1)));
            continue;
        }
        last_progress = lib::clock_ns();
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

}  // namespace ZAV_tcp
