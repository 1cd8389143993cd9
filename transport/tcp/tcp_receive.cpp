#include "transport/tcp/tcp_receive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "foundation/pool_allocator.h"
#include "foundation/thread_utils.h"
#include "transport/tcp/tcp_accept.h"

namespace ZAV_tcp {

namespace lib = Processing::ZAV::Plugins::Lib;
using lib::clock_ns;
using lib::interface_entry;
namespace memory = lib::memory;
using namespace tcp_details;

namespace {

// Handler memory of reads and resumptions comes from its own pool: no heap use per record.
struct read_handler_tag {};

}  // namespace

struct receive::connection {
    asio::ip::tcp::socket socket;
    // What was read and not yet cut into records; records keep its chunks alive.
    recv_stream stream{recv_packet_bytes, min_read_bytes};
    // I/O thread only. A record ahead of its turn that found the window full waits here, and the
    // connection is not read until it has gone in; stopped: no read is pending and the connection
    // goes on only when resumed (held record, or the queue towards the sink full).
    recv_record* held = nullptr;
    bool stopped = false;
    // Under the queue mutex: the number of the last record this connection brought, if any. Records come
    // in increasing order on one connection, so it cannot bring a missing record numbered below that.
    uint16_t last_sequence = 0;
    bool brought_any = false;
    // Set once the socket is closed: whatever it still owed will never come.
    std::atomic<bool> ended{false};

    explicit connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    ~connection() { recv_record::release(held); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void close() {
        std::lock_guard<std::mutex> lock(close_mutex);
        asio::error_code ignored;
        socket.close(ignored);
        ended.store(true, std::memory_order_release);
    }

    // Lets the test hook shut the socket down from outside the I/O threads.
    std::mutex close_mutex;
};

receive::receive(const settings& s, ZAV_multicast::buffer_destination_t& sink)
    : instance(1, 0),
      settings_(s),
      sink_(sink),
      acceptor_(context()),
      accept_retry_(context()),
      sequencer_(s.gap_timeout_ms * 1000000, window_records, s.stall_timeout_ms * 1000000) {
    interfaces_ = lib::transport_interfaces(s.allowed_adapters);
    if (!s.sender.is_unspecified()) {
        // A sender on this machine connects from 127.0.0.1 (it takes the receiver for a local one).
        expected_sender_ =
            lib::is_local_address(s.sender) ? asio::ip::address(asio::ip::address_v4::loopback()) : s.sender;
    }

    asio::error_code ec;
    acceptor_.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(false), ec);
    if (!ec) acceptor_.bind({asio::ip::address_v4::any(), s.port}, ec);
    if (!ec) acceptor_.listen(128, ec);
    if (ec) return;
    start_accept();
    thread_ = std::thread([this] { thread_main(); });
    closed_ = 0;
}

receive::~receive() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    stop();
    if (thread_.joinable()) thread_.join();
    sequencer_.clear();
    throttled_.clear();
    held_.clear();
    asio::error_code ignored;
    acceptor_.close(ignored);
}

receive::statistics receive::stats() {
    statistics out;
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        static_cast<reassembly_counters&>(out) = counters_;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        out.records = sequencer_.records();
        out.waiting_records = sequencer_.parked_count();
        out.late_records = sequencer_.late_records();
        out.held_records = held_sequences_.size();
    }
    out.malformed_connections = malformed_.load();
    out.refused_connections = refused_.load();
    return out;
}

size_t receive::connection_count() {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& w) { return !w.expired(); }));
}

bool receive::settled() {
    if (connection_count() != 0) return false;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return sequencer_.ready_count() == 0 && !delivering_;
}

bool receive::close_connection_for_test(size_t index) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (const std::weak_ptr<connection>& w : connections_) {
        std::shared_ptr<connection> c = w.lock();
        if (!c) continue;
        if (index-- == 0) {
            std::lock_guard<std::mutex> closing(c->close_mutex);
            asio::error_code ignored;
            if (c->socket.is_open()) c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            return true;
        }
    }
    return false;
}

void receive::start_accept() {
    accept_connections(acceptor_, accept_retry_, [this](asio::ip::tcp::socket socket) { accepted(std::move(socket)); });
}

void receive::accepted(asio::ip::tcp::socket socket) {
    asio::error_code e1;
    asio::error_code e2;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(e1);
    const asio::ip::tcp::endpoint local = socket.local_endpoint(e2);
    // A connection that is gone already; the next accept is running regardless.
    if (e1 || e2) return;
    if (!expected_sender_.is_unspecified() && !lib::same_ip_address(peer.address(), expected_sender_)) {
        // Closed as the socket goes, without a hello; the first one is told, the statistics count them all.
        if (refused_.fetch_add(1, std::memory_order_relaxed) == 0) {
            tcp_logger()->printf(Processing::ZAV::Config::log_warning,
                                 "zav_tcp: port %u: connection from %s closed (not the sender's address %s)",
                                 static_cast<unsigned>(settings_.port), peer.address().to_string().c_str(),
                                 expected_sender_.to_string().c_str());
        }
        return;
    }

    uint8_t hello[record_header_size];
    write_hello(hello);
    if (::send(socket.native_handle(), hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(sizeof hello))
        return;

    // Back from the address the sender reached, the one address it takes connections from, when that
    // address is one this receiver may use.
    std::optional<interface_entry> back;
    if (lib::is_loopback_address(peer.address()) || lib::is_loopback_address(local.address())) {
        back = lib::default_interface_entry();
    } else {
        back = lib::interface_entry_for(local.address(), interfaces_);
    }
    if (!back) return;
    connect_back(*back, peer);
    start_data(std::move(socket));
}

void receive::connect_back(const interface_entry& entry, const asio::ip::tcp::endpoint& peer) {
    if (entry.address.is_v4() != peer.address().is_v4()) return;
    auto socket = std::make_shared<asio::ip::tcp::socket>(context());
    asio::error_code ec;
    socket->open(entry.address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (!ec) socket->bind({entry.address, 0}, ec);
    if (ec) return;
    socket->async_connect(peer, [this, socket](const asio::error_code& e) {
        if (!e) start_data(std::move(*socket));
    });
}

void receive::start_data(asio::ip::tcp::socket socket) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.erase(
            std::remove_if(connections_.begin(), connections_.end(), [](const auto& w) { return w.expired(); }),
            connections_.end());
        if (connections_.size() >= max_connections) return;
    }
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(1048576), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int one = 1;
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    auto c = std::make_shared<connection>(std::move(socket));
    if (!c->stream.ok()) return;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.push_back(c);
    }
    start_reading(c);
}

void receive::start_reading(const std::shared_ptr<connection>& c) {
    c->stopped = false;
    c->socket.async_read_some(
        asio::buffer(c->stream.room(), c->stream.room_size()),
        asio::bind_allocator(memory::allocator<read_handler_tag>(), [this, c](const asio::error_code& ec, size_t n) {
            // A failed connection simply stops contributing.
            if (ec) return c->close();
            c->stream.filled(n);
            process(c);
        }));
}

void receive::resume(const std::shared_ptr<connection>& c) {
    // Only a stopped connection goes on here; any other has its read pending already. One held for window
    // room goes on only from held_ (retry_held, or once room is made in process): resumed here as well,
    // it would be processed twice and read twice at once into the same stream.
    if (!c->stopped || c->held != nullptr || !c->socket.is_open()) return;
    c->stopped = false;
    process(c);
}

void receive::retry_held() {
    if (held_.empty()) return;
    std::shared_ptr<connection> c = std::move(held_.back());
    held_.pop_back();
    process(c);
}

void receive::process(const std::shared_ptr<connection>& first) {
    // Connections held for window room are retried here, one after another, once records have left it.
    static thread_local std::vector<std::shared_ptr<connection>> work;
    // Owners of parked records that came due: none of them stopped for it (a connection reads on
    // past its parked records), so they need nothing.
    static thread_local std::vector<std::shared_ptr<connection>> due;
    work.push_back(first);
    while (!work.empty()) {
        std::shared_ptr<connection> c = std::move(work.back());
        work.pop_back();
        c->stopped = false;
        bool held = false;
        bool wake = false;
        bool closed = false;
        int late_to_log = -1;
        // One hold of the queue mutex for all the records of this read, not one per record.
        std::unique_lock<std::mutex> lock(queue_mutex_, std::defer_lock);
        const int64_t now = clock_ns();
        // Offers a record: false when the connection must stop (held) or end (closed).
        auto offer = [&](recv_record* record) {
            if (!lock.owns_lock()) lock.lock();
            if (stopping_) {
                recv_record::release(record);
                closed = true;
                return false;
            }
            const size_t message_ends = sequencer_.ready_message_ends();
            // Read from the connection, whether or not the window takes it now.
            const uint16_t sequence = record->sequence;
            c->last_sequence = sequence;
            c->brought_any = true;
            const sequencer_offer offered = sequencer_.offer(record, c, now, due);
            due.clear();
            if (offered == sequencer_offer::late) {
                // Its number was given up: released already. The first one after each give-up is logged.
                if (!late_logged_) {
                    late_logged_ = true;
                    late_to_log = sequence;
                }
                return true;
            }
            if (offered == sequencer_offer::refused) {
                // The window is full: this connection waits until records leave it, or until a give-up
                // makes its record the expected one.
                c->held = record;
                held_sequences_.push_back(sequence);
                held = true;
                return false;
            }
            if (offered == sequencer_offer::queued) {
                ready_bytes_.store(sequencer_.ready_bytes(), std::memory_order_relaxed);
                wake = wake || sequencer_.ready_message_ends() != message_ends;
            }
            return true;
        };
        if (c->held != nullptr) {
            recv_record* record = std::exchange(c->held, nullptr);
            lock.lock();
            const auto named = std::find(held_sequences_.begin(), held_sequences_.end(), record->sequence);
            if (named != held_sequences_.end()) held_sequences_.erase(named);
            offer(record);
        }
        while (!held && !closed) {
            const record_scan scan = c->stream.scan();
            if (scan.status == record_scan_status::need_more) break;
            if (scan.status == record_scan_status::malformed) {
                if (lock.owns_lock()) lock.unlock();
                tcp_logger()->printf(Processing::ZAV::Config::log_warning,
                                     "zav_tcp: record of length %u with flags %u, connection closed",
                                     scan.header.length, scan.header.flags);
                ++malformed_;
                closed = true;
                break;
            }
            if (scan.status == record_scan_status::hello) {
                c->stream.skip(scan);
                continue;
            }
            recv_record* record = c->stream.take(scan);
            if (record == nullptr) {
                closed = true;
                break;
            }
            offer(record);
        }
        bool throttle = false;
        if (!held && !closed) {
            if (!lock.owns_lock()) lock.lock();
            if (sequencer_.ready_bytes() > max_queued_bytes) {
                throttled_.push_back(c);
                throttle = true;
            }
        }
        // Records left the window, or a give-up made a held record the expected one (which needs no
        // room): the held connections try again.
        if (!held_.empty()) {
            if (!lock.owns_lock()) lock.lock();
            if (sequencer_.parked_count() < window_records ||
                std::find(held_sequences_.begin(), held_sequences_.end(), sequencer_.expected()) !=
                    held_sequences_.end()) {
                for (auto& h : held_) work.push_back(std::move(h));
                held_.clear();
            }
        }
        if (lock.owns_lock()) lock.unlock();
        if (late_to_log >= 0) {
            tcp_logger()->printf(Processing::ZAV::Config::log_info,
                                 "zav_tcp: record %d arrived after it was given up, dropped", late_to_log);
        }
        if (wake || throttle) queue_changed_.notify_one();
        if (closed) {
            c->close();
            continue;
        }
        if (held || throttle) {
            c->stopped = true;
            if (held) held_.push_back(std::move(c));
            continue;
        }
        if (!c->stream.make_room()) {
            c->close();
            continue;
        }
        start_reading(c);
    }
}

bool receive::missing_may_still_come() {
    if (sequencer_.parked_count() == 0) return false;
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (const std::weak_ptr<connection>& w : connections_) {
        const std::shared_ptr<connection> c = w.lock();
        if (!c || c->ended.load(std::memory_order_acquire)) continue;
        if (!c->brought_any || sequencer_.may_come_after(c->last_sequence)) return true;
    }
    return false;
}

void receive::thread_main() {
    lib::set_thread_name("zav:tcp");
    message_reassembler reassembler(sink_);
    std::vector<recv_record*> local;
    local.reserve(1024);
    std::vector<std::shared_ptr<connection>> resume_list;
    const auto tick = std::chrono::milliseconds(std::clamp<int64_t>(settings_.gap_timeout_ms / 5, 10, 100));

    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        queue_changed_.wait_for(lock, tick,
                                [&] { return stopping_ || sequencer_.ready_count() != 0 || !throttled_.empty(); });
        if (stopping_) break;
        // Which connections may still bring the missing record matters only once the short rule is due.
        const int64_t now = clock_ns();
        const bool gave_up = now >= sequencer_.give_up_at() &&
                             sequencer_.give_up_if_due(now, resume_list, missing_may_still_come(), held_sequences_);
        if (gave_up) {
            late_logged_ = false;
            const auto [from, to] = sequencer_.last_given_up();
            tcp_logger()->printf(Processing::ZAV::Config::log_info, "zav_tcp: records %u to %u never arrived, given up",
                                 from, to);
        }
        sequencer_.take_ready(local);
        delivering_ = !local.empty();
        ready_bytes_.store(0, std::memory_order_relaxed);
        for (auto& c : throttled_) resume_list.push_back(std::move(c));
        throttled_.clear();
        lock.unlock();

        for (auto& c : resume_list) {
            asio::post(context(),
                       asio::bind_allocator(memory::allocator<read_handler_tag>(), [this, c] { resume(c); }));
        }
        resume_list.clear();
        // Records left the window, or a held record became the expected one: connections held go on.
        if (gave_up) {
            asio::post(context(),
                       asio::bind_allocator(memory::allocator<read_handler_tag>(), [this] { retry_held(); }));
        }
        reassemble_batch(reassembler, local, [this] { return ready_bytes_.load(std::memory_order_relaxed); });
        {
            std::lock_guard<std::mutex> stats_lock(stats_mutex_);
            counters_ = reassembler.counters();
        }
        lock.lock();
        delivering_ = false;
    }
}

}  // namespace ZAV_tcp
