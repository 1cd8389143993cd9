/*
 * Receives one stream's datagrams on one or more UDP sockets and hands them through a locked ring
 * to a decoder thread that runs the reassembly window. Each socket has a receive_slot of pooled
 * packet records. on_readable drains the socket with recvmmsg, filters with accept_datagram,
 * queues good packets with ring_push_batch and replaces the records handed over. decoder_main
 * empties the ring in batches: it answers probes, stops on a stop packet and feeds the rest to the
 * window. ring_lock_ guards the ring and decoder_waiting_. reading_ lets settled() see datagrams
 * between a socket and the ring.
 */
#include "transport/udp/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/multicast.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "foundation/clock.h"
#include "foundation/thread_utils.h"
#include "transport/udp/udp_socket_io.h"

namespace ZAV_multicast {

namespace lib = Processing::ZAV::Plugins::Lib;

// The packets one socket receives into, and the headers of one batched receive.
struct receive::receive_slot {
    // Index i of packets, headers and vectors describes the same datagram.
    std::array<udp_packet*, receive_batch> packets{};
    std::array<mmsghdr, receive_batch> headers{};
    std::array<iovec, receive_batch> vectors{};
    // good holds the accepted packets in arrival order and good_index their positions in packets,
    // so the records queued to the decoder can be replaced in place.
    std::array<udp_packet*, receive_batch> good{};
    std::array<uint32_t, receive_batch> good_index{};
};

std::unique_ptr<receive> receive::receive_multicast(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
                                                    buffer_destination_t& sink, const asio::ip::address& interface) {
    // open_multicast never reads the subnet list, so it stays empty.
    return std::make_unique<receive>(group, port, stream_id, subnet_list{}, sink, interface);
}

std::unique_ptr<receive> receive::receive_unicast(const asio::ip::address& address, uint16_t port, uint32_t stream_id,
                                                  const subnet_list& subnets, buffer_destination_t& sink) {
    return std::make_unique<receive>(address, port, stream_id, subnets, sink);
}

receive::receive(const asio::ip::address& address, uint16_t port, uint32_t stream_id, const subnet_list& subnets,
                 buffer_destination_t& sink, const asio::ip::address& interface)
    : instance(1, 0),
      subnets_(subnets),
      endpoint_(address, port),
      multicast_(address.is_multicast()),
      multicast_interface_(interface),
      stream_id_(stream_id),
      ring_(ring_capacity, nullptr),
      window_(std::make_unique<udp_reassembly_window>(sink, statistics_)) {
    // Registered before anything can fail. The destructor, which also runs for a failed receiver,
    // removes it.
    udp_receive_packet_pool().add_user();
    if (!(multicast_ ? open_multicast() : open_unicast())) {
        // A receiver that failed here has no slots, no armed receives and no decoder thread.
        failed_ = true;
        return;
    }
    // One thread serves every socket: a second one only added hand-offs between the two (each batch
    // woke the other thread). One receive in flight per socket: with two, the completions of one socket can run on both I/O
    // threads at once and queue its datagrams out of order, and a thread preempted between receiving
    // and queueing holds a packet back until the window has moved past it and dropped its message.
    for (size_t i = 0; i < sockets_.size(); ++i) {
        // slots_[i] serves sockets_[i]; start_receive and on_readable index both by the same
        // number.
        slots_.push_back(std::make_unique<receive_slot>());
        for (udp_packet*& packet : slots_.back()->packets) {
            packet = udp_packet_acquire();
            // An empty pool fails the receiver before any receive is armed; the records already
            // taken stay in their slot for the destructor.
            if (packet == nullptr) {
                failed_ = true;
                return;
            }
        }
    }
    // Receives are armed only once every slot is full, since on_readable may use any record of a
    // slot.
    for (size_t slot = 0; slot < slots_.size(); ++slot) start_receive(slot);
    // The decoder starts last, after window_ and the ring exist.
    decoder_thread_ = std::thread([this] { decoder_main(); });
}

bool receive::open_multicast() {
    // The sockets are IPv4: an IPv6 group cannot be received on them.
    if (!endpoint_.address().is_v4()) {
        open_error_ = std::make_error_code(std::errc::address_family_not_supported);
        return false;
    }
    auto socket = std::make_unique<asio::ip::udp::socket>(context());
    asio::error_code error;
    socket->open(asio::ip::udp::v4(), error);
    // The socket is bound to the any address, so it takes every datagram sent to the port.
    // accept_datagram's stream id check sorts out other traffic.
    if (!error) socket->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) socket->bind({asio::ip::address_v4::any(), endpoint_.port()}, error);
    if (error) {
        open_error_ = details::udp_system_error(error);
        return false;
    }
    asio::error_code ignored;
    // A receive buffer smaller than asked for is tolerated.
    socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
    const asio::ip::address_v4 group = endpoint_.address().to_v4();
    socket->set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4::any()), error);
    // Without a route for the group (no default route either) the system finds no interface for an
    // any-interface join (ENODEV); the interface that reaches the sender is named instead.
    if (error && multicast_interface_.is_v4() && !multicast_interface_.is_unspecified()) {
        socket->set_option(asio::ip::multicast::join_group(group, multicast_interface_.to_v4()), error);
        // Recorded so the destructor leaves the group on the interface it joined.
        joined_on_interface_ = !error;
    }
    if (error) {
        open_error_ = details::udp_system_error(error);
        return false;
    }
    // Port 0 lets the system pick one, so the bound port is read back.
    local_port_ = socket->local_endpoint(ignored).port();
    sockets_.push_back(std::move(socket));
    return true;
}

bool receive::open_unicast() {
    std::vector<lib::interface_entry> list;
    if (!details::udp_local_interfaces(subnets_, list)) return false;
    // Several interfaces with distinct hardware addresses get one socket each, with the default
    // entry first. One interface or none, or a shared hardware address, gets a single wildcard
    // socket.
    if (!lib::interface_list_has_duplicate_hardware_address(list) && list.size() > 1)
        list.insert(list.begin(), lib::default_interface_entry());
    else
        list = {lib::wildcard_interface_entry()};

    local_port_ = endpoint_.port();
    for (size_t i = 0; i < list.size(); ++i) {
        const lib::interface_entry& entry = list[i];
        auto socket = std::make_unique<asio::ip::udp::socket>(context());
        asio::error_code error;
        socket->open(asio::ip::udp::v4(), error);
        if (!error) {
            asio::error_code ignored;
            socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
            if (entry.interface_index > 0) {
                // IP_UNICAST_IF takes the IPv4 interface index in network byte order. It picks the
                // interface that datagrams sent from this socket leave by, as the probe replies
                // are.
                const uint32_t index = htonl(entry.interface_index);
                ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
            }
            // With local_port_ 0, the first bind picks the port and each later socket binds that
            // same port.
            socket->bind({entry.address, local_port_}, error);
        }
        if (error) {
            if (i == 0) break;  // the first address decides the port: the creator tries another
            // A later interface that fails to bind is skipped; the others still serve.
            continue;
        }
        if (local_port_ == 0) {
            asio::error_code ignored;
            local_port_ = socket->local_endpoint(ignored).port();
        }
        sockets_.push_back(std::move(socket));
    }
    return !sockets_.empty();
}

std::vector<asio::ip::udp::endpoint> receive::local_endpoints() const {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& socket : sockets_) {
        asio::error_code error;
        // Errors are ignored, so each socket contributes one entry in sockets_ order.
        out.push_back(socket->local_endpoint(error));
    }
    return out;
}

void receive::report_socket_error(udp_event event) { report_udp_event(statistics_, event); }

void receive::start_receive(size_t slot) {
    // Only readiness is awaited; on_readable reads with recvmmsg itself and re-arms at its end, so
    // each socket has one wait in flight.
    sockets_[slot]->async_wait(asio::socket_base::wait_read,
                               [this, slot](const asio::error_code& error) { on_readable(slot, error); });
}

bool receive::accept_datagram(udp_packet& packet, size_t length) {
    count(statistics_.datagrams);
    // length includes the header. The stream id is read little-endian from offset 3.
    if (length < udp_header_bytes) {
        count(statistics_.short_datagrams);
    } else if (zav_le::load32(packet.bytes + 3) != stream_id_) {
        count(statistics_.other_streams);
    } else {
        switch (udp_check_datagram(packet.bytes, length)) {
            case udp_datagram_kind::unknown_type: count(statistics_.unknown_types); break;
            case udp_datagram_kind::bad_size: count(statistics_.bad_sizes); break;
            case udp_datagram_kind::too_short: count(statistics_.short_datagrams); break;
            case udp_datagram_kind::data:
            case udp_datagram_kind::control:
                // length becomes the payload size, header excluded.
                packet.length = static_cast<uint32_t>(length - udp_header_bytes);
                return true;
        }
    }
    return false;
}

void receive::on_readable(size_t slot, const asio::error_code& error) {
    if (error) {
        // operation_aborted, as when the socket is closed, is not reported. Either way the wait is
        // not re-armed, so this socket stops receiving.
        if (error != asio::error::operation_aborted) report_socket_error(udp_event::receive_error);
        return;
    }
    // Datagrams taken from the socket are in no queue until they reach the ring.
    struct reading_scope {
        std::atomic<uint32_t>& count;
        explicit reading_scope(std::atomic<uint32_t>& c) : count(c) { count.fetch_add(1); }
        ~reading_scope() { count.fetch_sub(1); }
    } reading(reading_);
    receive_slot& s = *slots_[slot];
    const int fd = sockets_[slot]->native_handle();
    // Until the socket is empty, but a bounded number of batches per turn so that a flooded socket
    // lets the other handlers run.
    for (int round = 0; round < 16; ++round) {
        for (uint32_t i = 0; i < receive_batch; ++i) {
            udp_packet* p = s.packets[i];
            s.vectors[i] = {p->bytes, sizeof p->bytes};
            // Rebuilt each round, since recvmmsg overwrites msg_namelen and msg_flags and queued
            // records may have been replaced.
            s.headers[i] = {};
            s.headers[i].msg_hdr.msg_iov = &s.vectors[i];
            s.headers[i].msg_hdr.msg_iovlen = 1;
            s.headers[i].msg_hdr.msg_name = p->source.data();
            s.headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(p->source.capacity());
        }
        const int n = ::recvmmsg(fd, s.headers.data(), receive_batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // An interrupted call is retried but still uses up a round.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Any other failure leaves this socket unarmed; the decoder is still woken for what
            // the ring holds.
            report_socket_error(udp_event::receive_error);
            wake_decoder();
            return;
        }
        size_t good = 0;
        for (int i = 0; i < n; ++i) {
            udp_packet* p = s.packets[i];
            // A datagram longer than the packet shows as oversized (the packet holds one byte more).
            const size_t length =
                (s.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? sizeof p->bytes : s.headers[i].msg_len;
            // Caps the address size at the buffer capacity when the reported one is longer.
            p->source.resize(std::min<size_t>(s.headers[i].msg_hdr.msg_namelen, p->source.capacity()));
            if (!accept_datagram(*p, length)) continue;
            s.good[good] = p;
            s.good_index[good] = static_cast<uint32_t>(i);
            ++good;
        }
        // Accepted packets are queued in arrival order. The decoder is woken here only once 256
        // datagrams wait.
        const size_t queued = ring_push_batch(s.good.data(), good, decoder_wake_datagrams);
        // Packets the full ring did not take stay in their records, which the next round
        // overwrites, so each is dropped and counted.
        for (size_t k = queued; k < good; ++k) report_socket_error(udp_event::ring_full);
        // The queued packets now belong to the decoder; fresh ones take their places.
        for (size_t k = 0; k < queued; ++k) {
            udp_packet*& place = s.packets[s.good_index[k]];
            place = udp_packet_acquire();
            if (place == nullptr) {
                report_socket_error(udp_event::receive_error);  // out of memory: this socket stops
                wake_decoder();
                return;
            }
        }
        // A short batch means the socket is empty.
        if (n < static_cast<int>(receive_batch)) break;
    }
    // Wakes a decoder left waiting below the 256 threshold, then arms the wait again.
    wake_decoder();
    start_receive(slot);
}

bool receive::settled() {
    // Checked in the order datagrams move (socket, receive handler, ring, decoder): one that moves on
    // during the checks is found at a later place.
    for (const auto& socket : sockets_) {
        pollfd p{socket->native_handle(), POLLIN, 0};
        // A zero timeout checks readiness without blocking.
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) return false;
    }
    if (reading_.load() != 0) return false;
    std::lock_guard<std::mutex> lock(ring_lock_);
    // decoder_waiting_ is true only while a pop blocks, so a decoder still working on a batch
    // reads as not settled.
    return ring_size_ == 0 && decoder_waiting_;
}

bool receive::ring_push(udp_packet* packet) { return ring_push_batch(&packet, 1) == 1; }

size_t receive::ring_push_batch(udp_packet* const* packets, size_t count, size_t wake_at) {
    if (count == 0) return 0;
    bool wake = false;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(ring_lock_);
        // Stops at the first packet that finds the ring full, so the queued ones are a prefix of
        // packets and order is kept.
        for (; queued < count && ring_size_ < ring_capacity; ++queued) {
            // The tail lies size places after the head, modulo the capacity.
            ring_[(ring_head_ + ring_size_) % ring_capacity] = packets[queued];
            ++ring_size_;
        }
        // Example: with wake_at 256, a waiting decoder and 200 queued, a batch of 64 brings the
        // ring to 264 and wakes it. A batch leaving it at 100 does not.
        wake = decoder_waiting_ && queued != 0 && ring_size_ >= wake_at;
    }
    // A busy decoder takes the packets on its next turn: no wake-up call needed.
    if (wake) ring_changed_.notify_one();
    return queued;
}

void receive::wake_decoder() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(ring_lock_);
        // Ignores the wake_at threshold: any waiting decoder with work is woken.
        wake = decoder_waiting_ && ring_size_ != 0;
    }
    if (wake) ring_changed_.notify_one();
}

void receive::ring_pop_all(int64_t wait_ms, std::vector<udp_packet*>& out) {
    std::unique_lock<std::mutex> lock(ring_lock_);
    if (ring_size_ == 0) {
        // Set only while this wait runs, telling pushers that a notify is needed.
        decoder_waiting_ = true;
        if (wait_ms < 0)
            ring_changed_.wait(lock, [this] { return ring_size_ != 0; });
        else
            ring_changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return ring_size_ != 0; });
        decoder_waiting_ = false;
    }
    // Drains the whole ring in one locked pass. After a timed-out wait nothing is appended, and
    // out is never cleared here.
    while (ring_size_ != 0) {
        out.push_back(ring_[ring_head_]);
        ring_head_ = (ring_head_ + 1) % ring_capacity;
        --ring_size_;
    }
}

udp_packet* receive::ring_pop(int64_t wait_ms) {
    std::unique_lock<std::mutex> lock(ring_lock_);
    if (ring_size_ == 0) {
        decoder_waiting_ = true;
        // Condition waits with a duration run on the steady (monotonic) clock.
        if (wait_ms < 0)
            ring_changed_.wait(lock, [this] { return ring_size_ != 0; });
        else
            ring_changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return ring_size_ != 0; });
        decoder_waiting_ = false;
        // A timed-out wait, or wait_ms 0 on an empty ring, yields null.
        if (ring_size_ == 0) return nullptr;
    }
    udp_packet* packet = ring_[ring_head_];
    ring_head_ = (ring_head_ + 1) % ring_capacity;
    --ring_size_;
    return packet;
}

void receive::decoder_main() {
    lib::set_thread_name("zav:udp-dec");
    bool packets_since_pause = false;
    std::vector<udp_packet*> batch;
    batch.reserve(ring_capacity);
    for (;;) {
        batch.clear();
        // Reloaded each turn, so set_idle_wait_for_test applies from the next wait.
        ring_pop_all(idle_wait_ms_.load(std::memory_order_relaxed), batch);
        if (batch.empty()) {
            // A pause: what is incomplete now will not be completed.
            window_->reset(window_->window_base());
            // Counted only when packets came since the last pause, so consecutive timeouts count
            // once.
            if (packets_since_pause) count(statistics_.pauses);
            packets_since_pause = false;
            // The unlimited wait returns only with a packet, so front() exists.
            ring_pop_all(-1, batch);
            // The first packet after the pause positions the window, whatever its type.
            window_->restart(batch.front()->sequence());
        }
        packets_since_pause = true;
        for (size_t i = 0; i < batch.size(); ++i) {
            udp_packet* packet = batch[i];
            switch (packet->type()) {
                case udp_type_control:
                    // Control packets are answered and released here and never reach the window.
                    send_control_reply(*packet);
                    udp_packet_release(packet);
                    break;
                case udp_type_stop:
                    // Everything from the stop packet on, itself included, is released, as is what
                    // is left in the ring. reset(0) releases the window's packets before the
                    // thread ends.
                    for (size_t j = i; j < batch.size(); ++j) udp_packet_release(batch[j]);
                    while ((packet = ring_pop(0)) != nullptr) udp_packet_release(packet);
                    window_->reset(0);
                    return;
                // The window takes ownership of every other packet.
                default: window_->reassemble(packet); break;
            }
        }
    }
}

void receive::send_control_reply(const udp_packet& probe) {
    uint8_t echo[udp_header_bytes];
    // The echo header carries the stream id and the port the probe came from.
    udp_write_echo(echo, stream_id_, probe.source.port());
    // Sent from every socket to the probe's source, so the reply can leave by each interface the
    // receiver listens on.
    for (const auto& socket : sockets_)
        details::udp_send_datagram(socket->native_handle(), echo, sizeof echo, probe.source);
    count(statistics_.probes_answered);
}

receive::~receive() {
    stop();
    for (const auto& socket : sockets_) {
        asio::error_code error;
        // Leaves on the interface it joined. Errors from leaving, shutting down and closing are
        // ignored.
        if (multicast_ && endpoint_.address().is_v4()) {
            const asio::ip::address_v4 on =
                joined_on_interface_ ? multicast_interface_.to_v4() : asio::ip::address_v4::any();
            socket->set_option(asio::ip::multicast::leave_group(endpoint_.address().to_v4(), on), error);
        }
        socket->shutdown(asio::socket_base::shutdown_both, error);
        socket->close(error);
    }
    if (decoder_thread_.joinable()) {
        // The stop packet queues behind everything already in the ring, so the decoder handles
        // those first. The pool and the ring are retried every quarter second until they have
        // room.
        udp_packet* signal = udp_packet_acquire();
        while (signal == nullptr) {
            lib::sleep_ns(lib::clock_ticks_per_second() / 4);
            signal = udp_packet_acquire();
        }
        // Only the type matters, since decoder_main's switch returns on udp_type_stop.
        signal->bytes[2] = udp_type_stop;
        signal->length = 0;
        while (!ring_push(signal)) lib::sleep_ns(lib::clock_ticks_per_second() / 4);
        decoder_thread_.join();
    }
    // Slot records are released only after the decoder has stopped. The records it was handed were
    // its own to release.
    for (const auto& slot : slots_) {
        for (udp_packet* packet : slot->packets) udp_packet_release(packet);
    }
    slots_.clear();
    // Destroying the window releases its packets, so it goes before the pool user is removed.
    window_.reset();
    udp_receive_packet_pool().remove_user();
}

}  // namespace ZAV_multicast
