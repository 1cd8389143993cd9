// One medium (video or audio) of a receiver on one media transport: UDP unicast, UDP multicast,
// multi-TCP or QUIC. The stream owns the transport's receiving end and is its packet sink; it
// assembles each message, unscrambles it and hands it to the owner (transport 1 to 4).
//
// Outside input: messages are built by the message assembler (sizes within the stream limits; a
// message whose announced size cannot hold header and first part, or that ends incomplete, is
// dropped), then a first part shorter than its kind's default is dropped. Messages that fail the
// unscramble step are dropped, except on multicast, whose items carry their own unscrambled header.
// A payload larger than its first part can need (received_payload_limit) is never stored: the
// assembler forgets it as it streams past, multi-TCP drops it while reassembling; a video, audio or
// metadata message dropped so is reported to the owner (on_oversized), which counts and logs it.
//
// Ports: UDP unicast and multi-TCP streams search from two process-wide counters starting at 6960; a
// destroyed stream stores its port back, so the next stream tries it first. QUIC streams share the
// process's QUIC server port; multicast streams have port 0.
//
// Seat: a stream delivers with its stream_seat (receiver_owner.h). Once it has left its slot it wins
// nothing, and what it still delivers is refused where its medium is queued (counted in its statistics
// line), so nothing of a replaced stream or connection follows what its successor handed on.
//
// Threads: the sink calls come from the transport's thread, one message at a time. Destroying a stream
// joins that thread: never destroy one while holding a lock its delivery may wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/local_interfaces.h"
#include "recv/receiver_owner.h"
#include "transport/message_assembler.h"
#include "transport/packet_sink.h"
#include "transport/quic/quic_receiver.h"

class packet_buffer;

namespace ZAV_multicast {
class receive;
}
namespace ZAV_tcp {
class receive;
}

namespace zav::reference::recv {

// Next local port to try for UDP unicast and multi-TCP streams, process-wide.
std::atomic<uint32_t>& udp_port_counter();
std::atomic<uint32_t>& tcp_port_counter();
inline constexpr uint32_t first_stream_port = 6960;

class tcp_udp_stream : public ZAV_multicast::buffer_destination_t,
                       public ZAV_quic::receive_type::buffer_destination_type {
public:
    using subnet_list = std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>;

    // transport_udp_unicast, transport_multi_tcp or transport_quic; null when nothing can be opened.
    // sender: the address of the sender's control connection; a multi-TCP stream takes connections
    // from there only (unspecified: from anywhere).
    static std::unique_ptr<tcp_udp_stream> create(int transport, receiver_owner& owner, const std::string& id_text,
                                                  const subnet_list& adapters, uint32_t headroom,
                                                  const asio::ip::address& sender = {});
    static std::unique_ptr<tcp_udp_stream> create_without_id(int transport, receiver_owner& owner,
                                                             const subnet_list& adapters, uint32_t headroom,
                                                             const asio::ip::address& sender = {});
    // Null for a zero group, port 0, an empty or non-decimal id, or a group that cannot be joined (why
    // in *error when given). interface: the local address of the control connection, whose interface
    // joins where the routing table offers none for the group.
    static std::unique_ptr<tcp_udp_stream> create_multicast(receiver_owner& owner, const std::string& id_text,
                                                            const multicast_target& group, uint32_t headroom,
                                                            const asio::ip::address& interface = {},
                                                            std::error_code* error = nullptr);
    // A stream without a transport receiver, fed by the caller (tests, fuzzing).
    static std::unique_ptr<tcp_udp_stream> create_detached(int transport, receiver_owner& owner, uint32_t headroom);

    ~tcp_udp_stream() override;
    tcp_udp_stream(const tcp_udp_stream&) = delete;
    tcp_udp_stream& operator=(const tcp_udp_stream&) = delete;

    bool is_open() const { return udp_ != nullptr || tcp_ != nullptr || quic_ != nullptr; }
    // Begins the end of a QUIC stream without waiting, so that the streams a receiver closes together
    // wait for a sender that is gone once, not one after another. Nothing for the other transports.
    void begin_close();
    uint32_t port() const { return port_; }
    int type() const { return type_; }
    // Its place in the receiver's slots: set by stream_slots, read where its messages are queued.
    stream_seat& seat() { return seat_; }
    const stream_seat& seat() const { return seat_; }
    // Nothing more can come from a sender that has gone: true once a multi-TCP stream's connections have
    // ended and their data reached the owner, and once a UDP unicast stream has passed on every datagram
    // that reached its sockets. QUIC streams (whose sender waits for acknowledgement, given only after
    // the data reached the owner) and multicast streams (whose group may still carry the stream to
    // others): always true.
    bool settled() const;

    // The UDP and TCP receivers' sink.
    bool begin_message(uint64_t size) override;
    uint64_t write(const uint8_t* bytes, uint64_t count) override;
    void commit() override;
    // The QUIC receiver's sink.
    bool begin_message(uint32_t size) override;
    uint32_t write(const uint8_t* bytes, uint32_t count) override;
    void end_message(bool complete) override;
    // Multi-TCP asks before it holds a whole message.
    uint64_t payload_limit(const packet_header& header, const uint8_t* first_part, size_t available) override;
    void over_limit(const packet_header& header, uint64_t limit) override;

private:
    tcp_udp_stream(int transport, receiver_owner& owner, uint32_t headroom);
    void log_statistics();

    receiver_owner& owner_;
    const int type_;
    std::atomic<bool> logged_{false};
    std::unique_ptr<ZAV_multicast::receive> udp_;
    std::unique_ptr<ZAV_tcp::receive> tcp_;
    std::unique_ptr<ZAV_quic::receive_type> quic_;
    uint32_t port_ = 0;
    ZAV_multicast::message_assembler assembler_;
    stream_seat seat_;
};

// The receiver's stream slots: per medium (video, audio) one stream per transport (multicast, UDP
// unicast, multi-TCP, QUIC). The first transport that delivers a medium wins: a delivery takes the
// medium's streams on every other transport out of their slots (with a try-lock, so delivery never
// waits for the thread that fills the slots), and the caller destroys them after handing the packet on.
// Only a stream that is in its slot when it delivers wins: one that has left it (replaced, no longer
// offered, lost to another transport, its connection gone), even while a newer stream of its transport
// holds the slot, takes nothing. Every stream leaving a slot is marked out (stream_seat) at once.
class stream_slots {
public:
    static constexpr int medium_video = 0;
    static constexpr int medium_audio = 1;

    // The lock the negotiation holds while it fills or empties slots.
    std::mutex& mutex() { return mutex_; }
    // Caller holds mutex(). The previous stream, if any, is out and returned for destruction after
    // unlocking; the new one is seated.
    std::unique_ptr<tcp_udp_stream> put(int medium, int transport, std::unique_ptr<tcp_udp_stream> stream);
    std::unique_ptr<tcp_udp_stream> take(int medium, int transport);
    // Caller holds mutex(). The stream in the slot, left there.
    tcp_udp_stream* get(int medium, int transport) const;
    bool holds(int medium, int transport) const;
    // Caller holds mutex(). Every stream in a slot is settled (above).
    bool settled() const;

    // The first-transport-wins step for one delivered packet (or none) over a transport, from the stream
    // whose seat is `from` (null: the control connection, which always wins): the streams taken out, to
    // be destroyed by the caller after it has handed the packet on. Logs "single-TCP" once per table.
    std::vector<std::unique_ptr<tcp_udp_stream>> on_packet(const packet_buffer* packet, int transport,
                                                           receiver_owner& owner, const stream_seat* from = nullptr);

private:
    static int index(int transport);  // slot of a transport number 1..4
    static void mark(tcp_udp_stream* stream, stream_seat::state_type state);

    std::mutex mutex_;
    std::unique_ptr<tcp_udp_stream> slots_[2][4];
    std::atomic<bool> occupied_[2][4] = {};
    std::atomic<bool> single_tcp_logged_{false};
};

}  // namespace zav::reference::recv
