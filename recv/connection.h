// The receiver's TCP control connection to its sender. The receiver's "zavr:reconn" thread creates
// one object per attempt, connects, sends and closes it (or, at the receiver's end, hands it to
// connection_endings); the connection's own "zavr:conn" thread reads stream messages and hands each,
// unscrambled, to the owner (transport 0). A failed read ends the thread with on_packet(null); a
// failed send returns false; either clears the connected flag.
//
// The local port is always a multiple of 3 (the sender tells receivers apart by it). Sends and
// receives time out after 500 ms; an idle connection whose receive times out stays open. Signals
// interrupting a receive, send or poll are retried. A connect waits at most `connect_wait` (500 ms),
// and abort_attempt() ends that wait at once, so a receiver that ends is held by no host that does not
// answer.
//
// A sender that has gone silently (a pulled cable swallows its end) is noticed by the same rule a
// sender applies to its receivers (keep_alive_rule): after 5 s of silence the socket probes every
// second, and 10 s without an answer (TCP's user time-out, counted from the last packet received) end
// it like a failed read, so the receiver reconnects and counts no connection meanwhile. A cut shorter
// than that loses nothing.
//
// Outside input: every received header must be within packet_header_within_limits and have at least
// its kind's default first part, else the connection closes before anything is allocated; a message
// of an unknown kind is read past and dropped. Once the first part is in, a payload larger than it can
// need (received_payload_limit: the picture's or the samples' size with generous slack, 16 MiB for
// metadata) is read past without being stored and reported to the owner (on_oversized); the
// connection stays. Only then is the payload's storage reserved. A message that cannot be allocated
// closes the connection; an unscrambled message is dropped.
//
// Stalls: a message whose bytes stop arriving for "zav.recv.message_stall_timeout_ms" (default 5 s; 0
// or less: never) ends the connection like a failed read, so that a sender that stops half-way does
// not hold its receiver; the receiver then reconnects. An idle connection between messages is not a
// stall. The check runs at each 500 ms receive time-out, so a stall is noticed up to 500 ms late.
//
// Identity: a sender names itself in its second message ("zav_identify", attribute "name"). When the
// owner gave the names it expects, a sender naming itself otherwise ends the connection there, so
// nothing it sends later reaches the owner: an address kept from an earlier connection may by now be
// another source's. A sender that gives no name, or no identify message, is not refused. The verdict
// comes with the sender's first metadata message after its version message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/local_interfaces.h"
#include "recv/receiver_owner.h"

class packet_buffer;

namespace Processing::ZAV::Config {
class config;
}

namespace zav::reference::recv {

// How long a connect waits for the sender's host to answer.
inline constexpr std::chrono::milliseconds default_connect_wait{500};

// When a quiet connection is probed and when a sender that does not answer is given up.
struct keep_alive_rule {
    int idle_s = 5;                    // silence before the first probe
    int interval_s = 1;                // between probes
    unsigned user_timeout_ms = 10000;  // no answer for this long (from the last packet received) ends it
};

class connection {
public:
    // sender_address in network byte order; adapter: an allowed adapter entry or a default entry.
    connection(receiver_owner& owner, uint32_t sender_address, uint16_t sender_port,
               const Processing::ZAV::Plugins::Lib::interface_entry& adapter);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The names the sender may give, compared ignoring case; set before connect. Empty: any name.
    void expect_source_names(std::vector<std::string> names) { expected_names_ = std::move(names); }
    // Set before connect.
    void set_keep_alive(const keep_alive_rule& rule) { keep_alive_ = rule; }
    // timed_out (optional) is set when the connect wait ran out.
    bool connect(bool* timed_out = nullptr, std::chrono::milliseconds wait = default_connect_wait);
    // Ends a connect under way, or the next one, at once (it fails), and the wait for the sender's name;
    // any thread.
    void abort_attempt();
    bool is_connected() const { return connected_.load(std::memory_order_acquire); }
    // Scrambles the message in place and writes it whole. from_application: a text the application gave
    // (its metadata, tally or connection metadata), whose reading an ending waits for (may_be_unread).
    bool send_packet(packet_buffer& message, bool from_application = false);
    // The same, giving up at `until` (a message cut short ends the connection).
    bool send_packet(packet_buffer& message, std::chrono::steady_clock::time_point until, bool from_application);
    // Shuts the socket down, joins "zavr:conn" (which reports the end first), then closes it.
    void close();

    // An ending the owner does not wait for (connection_endings carries it out). let_go_of_owner: nothing
    // reaches the owner any more (a hand-over under way finishes first, so the owner may go once this
    // returns); what the sender still sends is read and thrown away. end_writing: this side ends after
    // what was written, so the sender reads every byte before the end; "zavr:conn" reads on until the
    // sender ends its side too, so that no unread byte turns the close into a reset that could discard
    // what the sender has not read yet. `ended` is called once the reading has ended (on "zavr:conn", or
    // at once when it already had). close() may follow at any time.
    void let_go_of_owner();
    void end_writing(std::function<void()> ended);
    bool reading_ended() const { return read_ended_.load(std::memory_order_acquire); }
    // Whether the sender may not yet have read all the application's texts written: its host has not
    // acknowledged every byte up to the last of them, or that one went out less than `window_ns` before
    // `now_ns` (bytes its host holds are read by a live sender within that). False when no text of the
    // application was written: the receiver's own messages (its opening, its offers) are not worth a wait.
    bool may_be_unread(int64_t now_ns, int64_t window_ns) const;
    // In a child forked while this connection was open: closes this process's copy of the socket and no
    // more. The connection is the parent's (its reading thread, its shutdown), so the object is left as it
    // is and never destroyed.
    void abandon_after_fork();
    // Whether the receiver may ask this sender for multicast.
    bool read_multicast_settings(const Processing::ZAV::Config::config& configuration);

    // Whether the connection ended because the sender gave a name not expected.
    bool source_refused() const { return source_refused_.load(std::memory_order_acquire); }
    // Waits for the verdict on the sender's name: true when it is accepted, no name is expected, or
    // no verdict came within `limit`; false when it was refused, the connection ended first, or `stop`
    // was set (wake_identity_wait ends the wait for it).
    bool wait_identity(std::chrono::milliseconds limit, const std::atomic<bool>& stop);
    void wake_identity_wait();
    // The name the sender gave (empty until it gave one).
    std::string source_identity() const;
    // Set before connect while a failover stands in: once the sender's name is accepted, the reader
    // hands on nothing more until release_after_identity() or the end, so that what the source sends
    // straight after its name is not discarded as the failover's while the failover is taken down.
    void hold_after_identity() { hold_after_identity_ = true; }
    void release_after_identity();

    // The bound local port (0 without a socket).
    uint16_t local_port() const { return local_port_; }
    // The local address the connection leaves from (unspecified without a connected socket): its
    // interface is the one that reaches the sender.
    asio::ip::address local_address() const;
    // The reading thread, for tests that interrupt it.
    std::thread::native_handle_type read_thread_handle() { return reader_.native_handle(); }

    // How far the message being read has come. It begins with its first byte; from then on, no bytes
    // for stall_ns (0: no limit) stalls it.
    struct message_progress {
        int64_t stall_ns = 0;
        bool begun = false;
        int64_t last_ns = 0;  // clock_ns of its last bytes
        bool stalled = false;
    };
    // Reads exactly n bytes; false on end of stream (errno then 0), an error, a cleared flag, a
    // receive time-out that came back faster than the socket's time-out can (the socket is then
    // broken), or a stall of the message (progress->stalled set). flags go to recv.
    static bool read_exact(int socket, const std::atomic<bool>& connected, uint8_t* destination, size_t n,
                           message_progress* progress = nullptr, int flags = 0);

private:
    void read_thread(int socket);
    // until_ns: clock_ns after which no write waits (0: the socket's own time-out alone).
    bool write_all(const uint8_t* data, size_t n, int64_t until_ns = 0);
    bool send_packet_until(packet_buffer& message, int64_t until_ns, bool from_application);
    bool skip(int socket, uint64_t n, message_progress& progress);
    // Ends the reader; `why` says what ended it, logged when the connection was not closed here.
    void end_read(int socket, const char* why);
    // Ends the reader after a failed read_exact (call straight after it), saying what it met.
    void end_failed_read(int socket, const message_progress& progress);
    // Reads and throws away what still comes once the owner let go, until the sender's end.
    void drain(int socket);
    // Runs `use` on the owner unless it let go; false then.
    template <class Use>
    bool with_owner(Use&& use) {
        std::lock_guard lock(owner_mutex_);
        if (owner_gone_.load(std::memory_order_relaxed)) return false;
        use(owner_);
        return true;
    }
    bool accept_identity(const packet_buffer& message);
    // False when the connection ended while the reader was held after the sender's name.
    bool wait_for_release();

    enum { verdict_pending, verdict_accepted, verdict_refused };

    receiver_owner& owner_;
    const uint32_t sender_address_;
    const uint16_t sender_port_;
    int64_t stall_ns_ = 0;
    int socket_ = -1;
    uint16_t local_port_ = 0;
    std::atomic<bool> connected_{false};
    std::vector<std::string> expected_names_;
    std::atomic<bool> source_refused_{false};
    std::atomic<bool> ending_{false};  // end_writing: the sender's end is expected, not logged
    std::mutex owner_mutex_;           // held by the reader while it calls the owner
    std::atomic<bool> owner_gone_{false};
    keep_alive_rule keep_alive_;
    std::mutex attempt_mutex_;  // orders abort_attempt against a connect's start
    bool aborted_ = false;      // attempt mutex
    bool connecting_ = false;   // attempt mutex: a connect waits for the sender's host
    // Written by the one writing thread.
    std::atomic<uint64_t> written_bytes_{0};        // bytes written so far
    std::atomic<uint64_t> application_end_{0};      // written_bytes_ after the last text of the application
    std::atomic<int64_t> application_write_ns_{0};  // clock_ns when it was written whole (0: none)
    std::function<void()> ended_;                   // identity mutex
    mutable std::mutex identity_mutex_;
    std::condition_variable identity_changed_;
    int verdict_ = verdict_pending;        // identity mutex
    std::string identity_;                 // identity mutex
    bool hold_after_identity_ = false;     // set before connect
    bool released_ = false;                // identity mutex
    std::atomic<bool> read_ended_{false};  // set under the identity mutex
    std::thread reader_;
};

}  // namespace zav::reference::recv
