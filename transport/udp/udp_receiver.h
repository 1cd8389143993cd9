// The UDP receiver: receives one media stream from a multicast group or on a unicast port and hands
// every complete message to a packet sink.
//
// Unicast: one socket per local interface on the same port (127.0.0.1 first when there are several
// distinct interfaces, else one socket on 0.0.0.0). Multicast: one socket joined to an IPv4 group on
// the interface the routing table picks; where it picks none (a host without a default route or a
// route for the group), on the interface the creator names, normally the one that carries its
// control connection to the sender. IPv6 groups are refused (the sockets are IPv4). Why an opening
// failed is kept in open_error(). One
// "zav:io" thread receives into recycled packet records, up to 64 datagrams per system call (one
// receive in flight per socket, so each socket's datagrams stay in order), and queues the datagrams of
// this stream in a ring of 1024 under one lock per batch (waking the decoder once the socket is empty or
// a quarter of the ring is used); the decoder thread "zav:udp-dec" takes what
// the ring holds in one go, answers the senders' probes and runs the reassembly window, which calls
// the sink. Malformed datagrams are dropped and counted, events are reported
// through report_message and counted in statistics().
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/local_interfaces.h"
#include "transport/io_device.h"
#include "transport/packet_sink.h"
#include "transport/udp/udp_packet.h"
#include "transport/udp/udp_reassembly.h"
#include "transport/udp/udp_statistics.h"

namespace ZAV_multicast {

class receive : private details::device::instance {
public:
    using buffer_destination_t = ZAV_multicast::buffer_destination_t;
    using subnet_list = std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>;

    static constexpr uint32_t ring_capacity = 1024;
    // Datagrams taken from a socket per system call.
    static constexpr uint32_t receive_batch = 64;
    // While a socket still has datagrams, the decoder is woken only once this many wait in the ring (or
    // the socket is empty): one wake-up per few batches instead of one per batch, well before the ring
    // could fill.
    static constexpr uint32_t decoder_wake_datagrams = 256;
    static constexpr int32_t receive_buffer_bytes = 2097152;

    // A receiver joined to a multicast group on its port. interface: the local IPv4 address whose
    // interface joins when the routing table offers none for the group (unspecified: no second try).
    static std::unique_ptr<receive> receive_multicast(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
                                                      buffer_destination_t& sink,
                                                      const asio::ip::address& interface = {});
    // A receiver on a unicast port (0: the system picks one) of the local interfaces within the subnets
    // (all when empty).
    static std::unique_ptr<receive> receive_unicast(const asio::ip::address& address, uint16_t port, uint32_t stream_id,
                                                    const subnet_list& subnets, buffer_destination_t& sink);

    receive(const asio::ip::address& address, uint16_t port, uint32_t stream_id, const subnet_list& subnets,
            buffer_destination_t& sink, const asio::ip::address& interface = {});
    ~receive() override;
    receive(const receive&) = delete;
    receive& operator=(const receive&) = delete;

    // Opening failed: the creator destroys the object (and may try another port).
    bool failed() const { return failed_; }
    // Why the opening failed (the last step that did; empty when it did not fail).
    std::error_code open_error() const { return open_error_; }
    // A multicast receiver joined on the interface it was given, the routing table offering none.
    bool joined_on_interface() const { return joined_on_interface_; }
    uint16_t local_port() const { return local_port_; }
    size_t socket_count() const { return sockets_.size(); }
    // The local endpoints the sockets are bound to, in order.
    std::vector<asio::ip::udp::endpoint> local_endpoints() const;
    const udp_receive_statistics& statistics() const { return statistics_; }

    // Everything that has reached the sockets went through the reassembly, and each message it completed
    // reached the sink: no datagram unread, none queued, the decoder waiting. A receiver whose sender
    // has gone waits for this before closing, so that the datagrams already here are not thrown away
    // with the sockets. Any thread.
    bool settled();

    // The diagnostic hook of the transport: counts the event and reports its text.
    void report_socket_error(udp_event event);

    // A stream that sends nothing for this long has paused: what is incomplete then is dropped.
    static constexpr int64_t default_idle_wait_ms = 500;
    // Test hook: changes the pause length from the next wait on, so that a test on a slow machine never
    // pauses by accident (a long wait) or pauses on purpose without sleeping long (a short one).
    void set_idle_wait_for_test(int64_t ms) { idle_wait_ms_.store(ms, std::memory_order_relaxed); }

private:
    bool open_multicast();
    bool open_unicast();
    struct receive_slot;
    void start_receive(size_t slot);
    void on_readable(size_t slot, const asio::error_code& error);
    // Whether a received datagram belongs in the ring (counts those that do not).
    bool accept_datagram(udp_packet& packet, size_t length);
    // False when the ring is full.
    bool ring_push(udp_packet* packet);
    // Queues packets[0..count) in order as far as the ring has room; returns how many it took.
    // A waiting decoder is woken once the ring holds wake_at packets or more.
    size_t ring_push_batch(udp_packet* const* packets, size_t count, size_t wake_at = 1);
    // Wakes a waiting decoder when the ring holds anything.
    void wake_decoder();
    // Null when nothing came within the wait (wait < 0: no limit).
    udp_packet* ring_pop(int64_t wait_ms);
    // Moves everything the ring holds into `out` (empty when nothing came within the wait).
    void ring_pop_all(int64_t wait_ms, std::vector<udp_packet*>& out);
    void decoder_main();
    void send_control_reply(const udp_packet& probe);

    subnet_list subnets_;
    asio::ip::udp::endpoint endpoint_;
    bool multicast_ = false;
    asio::ip::address multicast_interface_;
    std::error_code open_error_;
    bool joined_on_interface_ = false;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets_;
    std::thread decoder_thread_;
    uint16_t local_port_ = 0;
    bool failed_ = false;
    uint32_t stream_id_ = 0;
    std::vector<std::unique_ptr<receive_slot>> slots_;  // one per socket

    std::mutex ring_lock_;
    std::condition_variable ring_changed_;
    std::vector<udp_packet*> ring_;
    size_t ring_head_ = 0;
    size_t ring_size_ = 0;
    bool decoder_waiting_ = false;
    std::atomic<int64_t> idle_wait_ms_{default_idle_wait_ms};
    // Receive handlers between taking datagrams from a socket and queueing them.
    std::atomic<uint32_t> reading_{0};

    udp_receive_statistics statistics_;
    std::unique_ptr<udp_reassembly_window> window_;
};

}  // namespace ZAV_multicast
