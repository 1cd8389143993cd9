// The receiving end of the multi-TCP transport: one object per media stream of a receiver,
// listening on a port that the receiver announces to the sender. It greets every connection the
// sender opens with a hello, connects back to the sender from each of its own interfaces, reads the
// records of all connections, puts them back into sequence order and, on its own "zav:tcp" thread,
// reassembles each message into the packet sink. Socket work runs on one "zav:io" thread: a
// connection parked behind a missing record is resumed on that same thread as soon as the record
// comes, with no hand-off between readers. The sink is fed from "zav:tcp", so a sink that stalls
// never stops the reading (records wait in the queue, bounded below).
//
// Each connection reads into pooled chunks of 256 KiB (at least a quarter of one per read); a record
// stays where it was read, the chunk kept alive by its records until the sink has
// its bytes, so record data are copied once, into the sink.
//
// A record that arrives ahead of its turn waits in a window of up to window_records records while its
// connection reads on, so that a connection whose records are early keeps draining its socket while
// another one brings the missing record; only a record that finds the window full stops its
// connection (not read) until records leave the window. Missing records are given up (the affected
// message is dropped and counted) when the sequence has not advanced for the gap time-out and no live
// connection can still bring them, or after the much longer stall time-out while one can: a record
// that TCP retransmits is waited for, not dropped. A give-up never passes a record the receiver has:
// the sequence continues at the nearest record in the window or held by a stopped connection. A held
// record that becomes the expected one (by a give-up or by the record before it) goes in at once, the
// window full or not. A record that still comes after it was given up is dropped and counted
// (late_records), never delivered in place of a later one. Memory stays
// bounded whatever a peer sends: records longer than 16,384 bytes or with impossible flags end their
// connection, an unfinished message is bounded by the stream message limit, the queue towards the
// sink holds at most a fixed number of bytes (reading pauses beyond it) and connections are
// limited in number.
//
// The listening port is open to anyone, and whatever a connection brings is taken as the sender's
// records (a stranger could put its own records in the sequence, or hold a connection that keeps
// every gap waiting for the long time-out). Given the sender's address (that of the receiver's control
// connection), an accepted connection from any other address is closed at once, before the hello, and
// counted (refused_connections). A sender on this machine connects from 127.0.0.1, as it does to a
// receiver on its own machine. For each accepted connection the receiver connects back once, from the
// address the sender reached: the one address the sender takes connections from.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/local_interfaces.h"
#include "transport/io_device.h"
#include "transport/packet_sink.h"
#include "transport/tcp/tcp_record.h"
#include "transport/tcp/tcp_record_sequencer.h"

namespace ZAV_tcp {

namespace tcp_details {
// Counts the receiver as a user of the receive pools for its whole life, outliving its I/O device.
struct receive_pool_user {
    receive_pool_user() { receive_pools_add_user(); }
    ~receive_pool_user() { receive_pools_remove_user(); }
};
}  // namespace tcp_details

class receive : private tcp_details::receive_pool_user, public ZAV_multicast::details::device::instance {
public:
    struct settings {
        uint16_t port = 0;
        // The sender's address, from which its connections must come; unspecified: from anywhere.
        asio::ip::address sender;
        std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> allowed_adapters;  // empty: all
        int64_t gap_timeout_ms = tcp_details::default_gap_timeout_ms;
        int64_t stall_timeout_ms = tcp_details::default_stall_timeout_ms;
    };

    struct statistics : tcp_details::reassembly_counters {
        uint64_t malformed_connections = 0;  // connections ended for a record that cannot be valid
        uint64_t records = 0;                // data records taken in sequence order
        uint64_t waiting_records = 0;        // records ahead of their turn in the window now
        uint64_t late_records = 0;           // records that came after they were given up, dropped
        uint64_t held_records = 0;           // records the full window refused, waiting with their connection
        uint64_t refused_connections = 0;    // connections from another address than the sender's, closed
    };

    // The sink must outlive the receiver.
    receive(const settings& s, ZAV_multicast::buffer_destination_t& sink);
    ~receive() override;

    // True when it could not listen on the port: the owner destroys it and tries another port.
    bool is_closed() const { return closed_.load() != 0; }
    uint16_t port() const { return settings_.port; }

    statistics stats();
    size_t connection_count();
    // True when the sender has ended every data connection and all records read from them have reached
    // the sink: nothing more can arrive. Records parked behind one that never came do not hold it back
    // once the gap time-out has given them up.
    bool settled();

    // Test hook: shuts the index-th live data connection down in both directions, as a failing
    // link would. False when there is no such connection.
    bool close_connection_for_test(size_t index);

    // Data connections beyond this many are closed.
    static constexpr size_t max_connections = 64;
    // Bytes of records queued for the "zav:tcp" thread beyond which connections stop reading.
    static constexpr uint64_t max_queued_bytes = uint64_t{64} << 20;
    // Size of the chunks a connection reads into, and the least room a read gets: a connection moves
    // to a fresh chunk when less is left, so a chunk kept alive by its records is at least three
    // quarters records. Kept small so that the few chunks in use stay in the processor's caches: with
    // megabyte chunks rotating through the pool the kernel's copy into them wrote cold memory, and the
    // whole receive cost about 30 % more per byte.
    static constexpr size_t recv_packet_bytes = size_t{1} << 18;
    static constexpr size_t min_read_bytes = recv_packet_bytes / 4;
    // Records ahead of their turn that may wait at once (4 MiB of full records): a 1 MiB message
    // striped over two connections leaves about 33 waiting, a 4 MiB one about 130.
    static constexpr size_t window_records = 256;

private:
    struct connection;

    void start_accept();
    void accepted(asio::ip::tcp::socket socket);
    void connect_back(const Processing::ZAV::Plugins::Lib::interface_entry& entry, const asio::ip::tcp::endpoint& peer);
    void start_data(asio::ip::tcp::socket socket);
    void start_reading(const std::shared_ptr<connection>& c);
    void process(const std::shared_ptr<connection>& c);
    void resume(const std::shared_ptr<connection>& c);
    void retry_held();
    // Whether a live connection may still bring the record the sequence waits for (queue mutex held).
    bool missing_may_still_come();
    void thread_main();

    settings settings_;
    ZAV_multicast::buffer_destination_t& sink_;
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> interfaces_;
    // The address the sender's connections come from; unspecified when any is taken.
    asio::ip::address expected_sender_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint8_t> closed_{1};
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;

    // Sequencing state and the queue towards the thread.
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    tcp_details::record_sequencer<std::shared_ptr<connection>> sequencer_;
    // The bytes in the sequencer's ready queue, for the thread to read without the mutex.
    std::atomic<uint64_t> ready_bytes_{0};
    std::vector<std::shared_ptr<connection>> throttled_;
    // Connections stopped with a record the full window refused; I/O thread only.
    std::vector<std::shared_ptr<connection>> held_;
    // The numbers of their records (queue_mutex_), which a give-up must not pass.
    std::vector<uint16_t> held_sequences_;
    bool stopping_ = false;
    // A late record was logged since the last give-up (queue_mutex_): one line per give-up at most.
    bool late_logged_ = false;
    // The thread is handing a batch to the sink (queue_mutex_).
    bool delivering_ = false;

    std::mutex connections_mutex_;
    std::vector<std::weak_ptr<connection>> connections_;
    std::atomic<uint64_t> malformed_{0};

    std::mutex stats_mutex_;
    tcp_details::reassembly_counters counters_;
    std::thread thread_;
};

}  // namespace ZAV_tcp
