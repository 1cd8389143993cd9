// The sending end of the multi-TCP transport: one media stream of one sending connection, carried to
// one receiver over several TCP connections at once. The sender listens on the first free port from
// 7960 up, connects from each of its local interfaces to the receiver's port (a connection joins once
// the receiver's hello arrives), accepts the receiver's connections back, cuts
// every message into numbered records of at most 16,384 bytes and spreads them round robin over all
// connections from a random first one, paced evenly over seven eighths of the message's duration.
// All socket work and all writing happen on the object's own single "zav:io" thread. Records wait per
// connection (record_batch) and go out many per gathered write, without blocking: a connection
// whose socket is full never holds up the others. A connection that fails takes the records it had
// not yet accepted with it (as it does those its socket still held); the receiver gives them up after
// its gap time-out, and the message completes true while any connection is left.
//
// The listening port is open to anyone, and every connection that joins takes its turn in the record
// rotation: records written to a stranger never reach the receiver. So an accepted connection joins
// only when it comes from the receiver's address (the destination, which the sending connection takes
// from its control connection; 127.0.0.1 when the receiver is on this machine, as the receiver then
// connects back from there), and only while the receiver has not used up its share: it connects back
// once for each connection this sender opened to it. Any other is closed at once and counted
// (refused_connections). Both ends know only the other's control-connection address, so a stream
// uses one link: the sender connects from its own control-connection address (settings::source) and
// the receiver connects back from the address the sender reached.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "foundation/local_interfaces.h"
#include "foundation/packet_buffer.h"
#include "transport/io_device.h"
#include "transport/tcp/tcp_record.h"
#include "transport/tcp/tcp_send_batch.h"
#include "transport/tcp/tcp_send_schedule.h"

namespace ZAV_tcp {

class send : public ZAV_multicast::details::device::instance {
public:
    struct settings {
        asio::ip::address destination;
        // This machine's address on the control connection, when known: connections leave from it alone,
        // as the receiver takes them from that address only.
        asio::ip::address source;
        uint16_t port = 0;
        uint32_t connect_timeout_us = 2500000;
        std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> allowed_adapters;  // empty: all
        // A connection on which a write makes no progress for this long is dropped.
        int64_t write_timeout_ms = default_write_timeout_ms;
    };

    // One record of a cut message: its header and up to 16 pieces, the first being the header. A
    // record takes at most 16 cuts (its header and data cuts of at most 2,048 bytes); cuts that follow
    // on in memory share one gathered piece, so piece_count <= cuts.
    struct record {
        static constexpr uint32_t max_pieces = 16;
        uint8_t header[record_header_size] = {};
        uint32_t piece_count = 0;
        uint32_t cuts = 0;
        uint32_t length = 0;
        iovec pieces[max_pieces] = {};
        record* next = nullptr;
    };

    // A message cut into records. The pieces point into the caller's buffers, which must stay alive
    // until the message's completion has been called.
    class send_message_t {
    public:
        send_message_t() = default;
        ~send_message_t();
        send_message_t(const send_message_t&) = delete;
        send_message_t& operator=(const send_message_t&) = delete;

        record* first() const { return first_; }
        uint32_t record_count() const { return count_; }
        uint64_t data_bytes() const { return data_bytes_; }

    private:
        friend class send;
        record* first_ = nullptr;
        uint32_t count_ = 0;
        uint64_t data_bytes_ = 0;
    };

    // Cuts the messages of one sending connection and stream; keeps the last cut message until the
    // next cut.
    class packetize {
    public:
        explicit packetize(send& sender);
        ~packetize();
        packetize(const packetize&) = delete;
        packetize& operator=(const packetize&) = delete;
        // The parts in order, ending at the first empty one. Null when memory is short.
        std::shared_ptr<send_message_t> operator()(std::span<const packet_part> parts);

    private:
        std::shared_ptr<send_message_t> last_;
    };

    using completion_type = std::function<void(bool)>;

    explicit send(const settings& s);
    ~send() override;

    // True when no connection came up within the connect time-out: the owner destroys the sender.
    bool is_closed() const { return closed_.load() != 0; }

    // Hands a message over. rate_pair: duration first/second seconds with first in the low half; 0
    // sends without pacing. A message that starts while others wait behind it goes out unpaced: pacing
    // spreads a steady stream, and a backlog paced at 8/7 of its frame rate would take seconds to clear
    // (long enough for the sending connection's slow-receiver rule to thin frames a receiver could
    // take). Blocks while 3 messages wait to be started. Returns whether a connection
    // exists now. completion is called exactly once: true when every record was written to a
    // connection, false when the message could not be sent.
    bool queue_message(std::shared_ptr<send_message_t> message, uint64_t rate_pair, completion_type completion);

    // Waits for the first connection; false when closed or none came in time.
    bool wait_for_connection(uint32_t timeout_us);

    // Gives up: the message being written and every later one complete false at once, and no caller
    // waits for room any more. The connections stay open until destruction.
    void cancel();

    // Bytes written to the connections' sockets that the receiver has not acknowledged yet: what
    // closing the sender now would lose. Any thread.
    uint64_t unsent_bytes();

    size_t connection_count() const { return connection_count_.load(); }
    // Connections dropped since construction (a peer went away, a write failed or stalled).
    uint64_t connections_lost() const { return connections_lost_.load(std::memory_order_relaxed); }
    // Accepted connections closed at once: from another address than the receiver's, or beyond its share.
    uint64_t refused_connections() const { return refused_connections_.load(std::memory_order_relaxed); }
    // Messages with a rate pair sent unpaced because others waited behind them.
    uint64_t unpaced_behind_backlog() const { return unpaced_behind_backlog_.load(std::memory_order_relaxed); }
    uint16_t listening_port() const { return listening_port_; }
    bool is_loopback() const { return loopback_; }

    // Incoming connections beyond this many are closed.
    static constexpr size_t max_accepted_connections = 64;
    // SO_SNDBUF asked for each connection to another machine, and to this one.
    static constexpr int send_buffer_bytes = 1048576;
    static constexpr int loopback_send_buffer_bytes = 262144;
    // The write time-out unless the settings say otherwise.
    static constexpr int64_t default_write_timeout_ms = 1000;

private:
    struct wrap_message;
    struct connection {
        asio::ip::tcp::socket socket;
        asio::ip::address local;
        asio::ip::address peer;
        bool incoming = false;
        explicit connection(asio::io_context& context) : socket(context) {}
    };

    bool open_listener();
    void start_accept();
    // Whether an accepted connection from this peer may join (device thread); counts and logs a refusal.
    bool admit_incoming(const asio::ip::address& peer);
    void start_connect(const Processing::ZAV::Plugins::Lib::interface_entry& entry);
    void add_connection(std::shared_ptr<connection> c);
    void remove_connection(size_t index);
    void attempt_finished();
    void deliver(wrap_message& message, uint64_t rate_pair);
    // Writes what waits for each connection as far as its socket takes it; drops connections that
    // fail or make no progress for the write time-out (adjusting round_robin). True while records wait.
    bool flush_batches(size_t& round_robin, int64_t now);
    // Waits until a connection with waiting records has room, at most until due_ns (0: no due time).
    void wait_for_room(int64_t due_ns);
    bool write_all(int fd, iovec* pieces, uint32_t count);
    bool pace_until(int64_t deadline);

    settings settings_;
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> interfaces_;
    asio::ip::address destination_;
    bool loopback_ = false;
    std::atomic<uint8_t> closed_{1};
    uint16_t listening_port_ = 0;

    std::mutex inflight_mutex_;
    std::condition_variable inflight_changed_;
    int32_t inflight_ = 0;
    bool stopping_ = false;
    std::atomic<bool> stop_requested_{false};

    std::minstd_rand random_;
    uint16_t sequence_ = 0;

    // Changed only on the device thread, under connection_mutex_ so that waiters can look.
    std::vector<std::shared_ptr<connection>> connections_;
    std::mutex connection_mutex_;
    std::condition_variable connection_added_;
    std::atomic<size_t> connection_count_{0};
    std::atomic<uint64_t> connections_lost_{0};
    std::atomic<uint64_t> unpaced_behind_backlog_{0};
    std::atomic<uint64_t> refused_connections_{0};
    size_t pending_attempts_ = 0;
    size_t accepted_ = 0;
    // Device thread only: connections opened to the receiver, each answered by one connection back,
    // and the connections back admitted so far.
    size_t attempts_started_ = 0;
    size_t incoming_admitted_ = 0;

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;

    // Per connection (same index as connections_), used on the device thread only and kept between
    // messages so that steady sending allocates nothing.
    std::vector<tcp_details::record_batch> batches_;
    std::vector<int64_t> last_progress_;
    std::vector<pollfd> poll_fds_;
    std::vector<iovec> gather_ = std::vector<iovec>(1024);  // the most pieces one gathered write takes
};

}  // namespace ZAV_tcp
