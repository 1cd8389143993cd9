// The listening end of one sender: a TCP socket on the first port it can bind and listen on (counting
// up from 5961 across the process; SO_REUSEADDR, so a sender restarted under its name takes its old port
// back while the old connections are in TIME_WAIT), the thread "zavs:accept" that takes receivers' control connections, one
// connection per receiver with its opening messages, and the state over all of them (lowest
// negotiated versions, receiver counters, tally totals) that it reports to its owner.
//
// Limits: at most max_connections receivers at once, at most max_connections_per_host of them from one
// host address; when full, a connection from a host that holds at least two fewer than another takes
// the slot of that host's newest connection that takes no stream (a receiver taking a stream is never
// pushed out). A connection that has not sent a receiver message within the first-message time-out,
// or whose message stops half-way for the stall time-out, is closed; receiver messages in progress are
// charged to a process-wide budget, and a connection whose message would pass it is closed. Each
// closing is logged with its rule, at most one line per rule and interval (10 s;
// connection_admission.h), and so is the end of every connection that never took a stream, each
// receiver's text dropped unread by a guard of the parse (by guard), and the multicast senders that
// could not be made at an accept; a summary line counts the unsaid ones once the interval has passed.
// Transient accept errors are retried (resource shortages after 100 ms, warned at most once per 10 s),
// so a published source stays reachable. The control protocol has no authentication: any host that reaches the port receives the
// streams, sets the tally, requests keyframes and sends metadata.
//
// Lock order: connections lock (read-write), then the video order mutex, then a packetizer mutex, then
// the multicast lock; the keyframe mutex is never held together with the connections lock, and is
// taken before the video order mutex (the resend thread).
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/connection_admission.h"
#include "foundation/local_interfaces.h"
#include "foundation/log_pacer.h"
#include "foundation/logger.h"
#include "foundation/net_address.h"
#include "foundation/packet_header.h"
#include "send/callbacks.h"
#include "send/media_transport.h"
#include "send/receiver_message.h"

class packet_buffer;
class payload_budget;
class received_payload;

namespace zav::reference {
struct buffer_item;
struct buffer_pack;
}  // namespace zav::reference

namespace zav::reference::send {

class connection;

// The options of an accepted receiver connection: keep-alive, no delay, 1 s send and receive time-outs
// and a 10 s user time-out, which ends a connection whose data or keep-alive probes go unanswered that
// long. The kernel counts the user time-out from the last packet received, so the keep-alive starts
// after 5 s of silence and probes every second: several probes fit inside the 10 s, and one that is
// lost on the way costs nothing.
void set_accepted_socket_options(int fd);

struct server_options {
    // Receivers served at once.
    size_t max_connections = 256;
    // The media senders of connections; null means the network's.
    transport_factory* transports = nullptr;
    // How long a medium may stay on a transport whose send failed before its connection is cut.
    uint32_t failed_send_grace_ms = 1000;
    // How long stop() lets each receiver's queued messages go out before it closes the connections;
    // a receiver that stops reading holds destruction no longer than this.
    uint32_t drain_ms = 500;
    // Receivers from one host address served at once; 0: no share. The sender passes
    // "zav.send.connections_per_host".
    size_t max_connections_per_host = 0;
    // How long a new connection may take to send its first receiver message; 0: no limit. The sender
    // passes "zav.send.first_message_timeout_ms".
    uint32_t first_message_timeout_ms = 0;
    // How long a receiver message may stop half-way before its connection is closed; 0: no limit. The
    // sender passes "zav.send.message_stall_timeout_ms".
    uint32_t message_stall_timeout_ms = 0;
    // The pace of the guard rules' log lines: at most one per rule in this long.
    uint32_t closing_log_interval_ms = 10000;
    // Payload bytes of the messages held for a connection that has not spoken yet (the frames, and the
    // stored messages sent after them; see connection.h): one largest metadata message.
    uint64_t max_held_bytes = max_metadata_payload_bytes;
    // What partly received receiver messages are charged to; null means the process-wide budget.
    payload_budget* budget = nullptr;
    // Tests: called by the resend thread when it has found a connection waiting for a key frame, just
    // before it hands the held key frames to it (with the keyframe mutex held).
    std::function<void()> held_keyframe_hook;
};

class server {
public:
    // What only the sender can answer. Slots 5 and 6 are called with the connections lock held.
    class callbacks : public send::callbacks {
    public:
        // Lowest negotiated versions; video never below 2; (2, 1, 1) without receivers.
        virtual void on_versions(int32_t video, int32_t audio, int32_t metadata) = 0;
        // Whether every receiver decodes skip blocks, and short DC.
        virtual void on_feature_support(bool skip_blocks, bool short_dc) = 0;
        virtual void on_maintenance() = 0;
        virtual uint32_t maintenance_period_ms() = 0;
        virtual bool tcp_enabled() = 0;
        virtual bool tcp_congestion_control() = 0;
        virtual bool unicast_enabled() = 0;
        virtual bool unicast_congestion_control() = 0;
        virtual bool quic_enabled() = 0;
        virtual bool multicast_enabled() = 0;
        virtual bool multicast_congestion_control() = 0;
        virtual const Processing::ZAV::Plugins::Lib::net_address* video_multicast_stream(int32_t stream,
                                                                                         int32_t* ttl) = 0;
        virtual const Processing::ZAV::Plugins::Lib::net_address* audio_multicast_stream(int32_t* ttl) = 0;
        virtual const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>* allowed_adapters() = 0;

    protected:
        ~callbacks() = default;
    };

    // Binds, listens and starts the accept thread. web_control_template may be null.
    server(std::shared_ptr<Processing::ZAV::Config::logger> logger, callbacks* owner, bool hold_frames,
           const std::string& source_name, const std::string& full_source_name, const char* web_control_template,
           bool application_compressed, const server_options& options = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Ends accepting, lets every connection's queued messages go out (for at most the drain time, all
    // connections together), shuts every connection down, waits for all of them and releases the
    // stored messages; the port is handed back to the process's counter. Idempotent.
    void stop();

    bool is_listening();
    uint16_t port() const { return port_; }
    const std::string& web_control_template() const { return web_control_template_; }
    size_t connection_count();
    // Calls f on every connection, under the connections lock (read).
    void for_each_connection(const std::function<void(connection&)>& f);

    // Called by a connection's last thread: destroys the connection.
    void remove_connection(connection* c);
    void update_min_versions(bool take_lock);
    void update_receiver_counts(const std::array<int32_t, receiver_counter_count>& deltas, bool take_lock);
    void update_tally(int32_t program_delta, int32_t preview_delta, bool take_lock);
    // A receiver's metadata for the application: the message and the payload it was received into
    // (its first part), handed to the owner as it is, its charge to the budget ended.
    void on_receiver_metadata(const packet_buffer& message, std::shared_ptr<received_payload> text);

    // The stand-by pictures as new messages (one reference, the caller's); null when none is stored.
    // The HDR one takes the rate of the replaced frame's header (30000/1001 when it has none).
    static packet_buffer* make_standby_picture(bool full);
    static packet_buffer* make_hdr_standby_picture(bool full, const uint8_t* replaced_header, size_t header_size);

    // Distributes a frame's messages: null means every connection and the multicast streams (under
    // the connections lock); one connection takes no server lock (the resend thread holds the
    // keyframe mutex). A video pack is chosen for and queued to every connection under the video order
    // mutex, so each connection's video keeps the order of the hand-offs. UDP and QUIC items are cut once per stream by the shared packetizers. A
    // metadata message is scrambled once per version its receivers take, before the connections lock
    // is taken for the hand-offs, so accepts and other distributions go on meanwhile; each connection
    // then takes a reference to that one form. The pack keeps its references.
    void send(const zav::reference::buffer_pack& pack, connection* only);
    // Shared metadata forms made so far: ahead of the hand-offs, outside the connections lock (one per
    // message and version in use), and by connections as they took an item (a version no connection
    // had when the distribution looked, a stored message's first use at a version, the resend path).
    struct shared_form_counts {
        uint64_t ahead = 0;
        uint64_t on_hand_off = 0;
    };
    shared_form_counts shared_forms_made() const {
        return {forms_ahead_.load(std::memory_order_relaxed), forms_on_hand_off_.load(std::memory_order_relaxed)};
    }
    void count_shared_form(bool ahead) { (ahead ? forms_ahead_ : forms_on_hand_off_).fetch_add(1); }
    // The multicast sender's completion: finishes the item.
    static void on_multicast_sent(bool success, zav::reference::buffer_item* item);
    // The last key-frame messages distributed while holding frames (new references, or null).
    void held_keyframes(packet_buffer*& full, packet_buffer*& proxy);

    // Keyframe service.
    // A receiver's request: in held-frame mode the resend thread sends it the held key frames until
    // it took one; afterwards requests are merged per pass and forwarded to the owner, and old
    // receivers (video version 4 or lower) get the stand-by pictures at once once they were sent.
    void request_keyframe(connection* c, int video_version);
    // Ends held-frame mode (the application compresses its video itself). Idempotent.
    void stop_holding_frames();
    // Once per server: the stand-by pictures to every connection that takes them.
    void send_standby_picture();
    void send_standby_picture_to(connection* c);
    void request_keyframe_from_owner();

    // Stored control messages.
    void send_version(connection* c);
    void send_identify(connection* c);
    // One connection, or every connection (null) under the connections lock when take_lock.
    void send_tally_echo(connection* c, bool take_lock);

    // Capabilities: the message for one local address (network order), a new reference or null;
    // "%IP%" is replaced by the address. Callers hold the connections lock for writing.
    packet_buffer* make_capabilities_message(uint32_t local_address);
    void send_capabilities(connection* c);
    // The failover target, stored for later connections and sent to every connection now.
    void set_failover(const char* name, const char* address);
    // One connection (the caller holds the lock) or, for null, every connection.
    void send_failover(connection* c);
    // Connection metadata: kept for later connections and sent to every connection now. A text
    // beginning "<zav_capabilities " (or is_capabilities) replaces the capabilities text instead.
    void add_metadata_text(const char* text, int64_t timecode, bool is_capabilities, bool take_lock);
    void send_connection_metadata(connection* c);
    void clear_connection_metadata(bool take_lock);
    void replace_connection_metadata(const char* text, int64_t timecode);
    // Sets q_change_slow on the first element of the capabilities text, keeping the rest of the
    // document (or starts a text when there is none or it does not parse), and sends the result.
    void merge_capabilities(bool q_change_slow);

    // Forwarders to the owner.
    bool tcp_enabled() { return owner_->tcp_enabled(); }
    bool tcp_congestion_control() { return owner_->tcp_congestion_control(); }
    bool unicast_enabled() { return owner_->unicast_enabled(); }
    bool unicast_congestion_control() { return owner_->unicast_congestion_control(); }
    bool quic_enabled() { return owner_->quic_enabled(); }
    bool multicast_enabled() { return owner_->multicast_enabled(); }
    bool multicast_congestion_control() { return owner_->multicast_congestion_control(); }
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> adapter_list();
    void request_keyframe_kind(int32_t stream) { owner_->on_keyframe_request(stream); }
    bool is_application_compressed() const { return application_compressed_; }
    // Multicast is offered only while all three multicast senders exist.
    bool multicast_senders_ready();
    // ...and only to receivers the groups reach: those connected through the interface the groups go
    // out on, when no route leads to them (local_address: the connection's, network order); where a
    // route carries them, every receiver.
    bool multicast_reaches(uint32_t local_address);
    // Makes the multicast-streams message once and the three multicast senders when missing (after
    // listening and at every accept); when one cannot open, none is kept, the reason is logged and the
    // next accept retries. interface (an accepted connection's local address): where the routing table
    // has no way for the groups, they are sent on that interface, which reaches that receiver.
    void update_multicast_senders(const asio::ip::address& interface = {});
    static packet_buffer* make_multicast_message(const Processing::ZAV::Plugins::Lib::net_address& proxy,
                                                 const Processing::ZAV::Plugins::Lib::net_address& full,
                                                 const Processing::ZAV::Plugins::Lib::net_address& audio);
    void send_multicast_streams(connection* c);

    const std::shared_ptr<Processing::ZAV::Config::logger>& logger() const { return logger_; }
    transport_factory& transports() { return *transports_; }
    uint32_t failed_send_grace_ms() const { return failed_send_grace_ms_; }
    uint32_t first_message_timeout_ms() const { return first_message_timeout_ms_; }
    uint64_t max_held_bytes() const { return max_held_bytes_; }
    uint32_t message_stall_timeout_ms() const { return message_stall_timeout_ms_; }
    payload_budget& budget() { return *budget_; }
    // Logs that a connection was closed by one of the guard rules: at most one line per rule and
    // interval, unless the connection took a stream (always). detail replaces the rule's own words.
    void log_closing(Processing::ZAV::Plugins::Lib::closing_rule rule, const std::string& peer,
                     bool took_stream = false, const std::string& detail = {});
    // Logs that a connection ended on its own ("%s: connection ended: %s"): always for one that took a
    // stream, paced like the closings for any other.
    void log_connection_end(int level, const std::string& peer, const char* why, bool took_stream);
    // Logs that a receiver's text was dropped unread by a guard of the parse (reason as
    // guarded_xml_parse gives it: nested too deeply, too many nodes, parser memory taken by other
    // texts): at most one line per guard and interval, which counts the unsaid ones. Texts dropped for
    // their syntax are not logged.
    void log_dropped_text(const std::string& peer, const std::string& reason);
    // Summary lines for the closings, ends, dropped texts and failed multicast senders left unsaid
    // whose interval has passed at now_ns (monotonic; INT64_MAX: all of them).
    void log_overdue_closings(int64_t now_ns);

    // The first port servers of this process try next.
    static std::atomic<uint32_t>& port_counter();

private:
    void accept_thread();
    void resend_thread();
    // send(); ordered: the caller holds the video order mutex.
    void hand_off(const zav::reference::buffer_pack& pack, connection* only, bool ordered);
    // The held key frames to a connection still waiting for a key frame, judged under the video order
    // mutex so that no frame handed to it meanwhile is followed by these older ones.
    void send_held_keyframes(const zav::reference::buffer_pack& pack, connection& c);
    void stop_multicast_senders();
    void open_listener();
    // peer_address: IPv4, network order.
    void add_connection(int socket, uint32_t peer_address);
    void queue_message(connection& c, packet_buffer* message);
    // The words of a guard rule's log line.
    std::string rule_words(Processing::ZAV::Plugins::Lib::closing_rule rule) const;
    // Lines a stranger can repeat that are no closings: receivers' texts dropped by each guard of the
    // parse, and multicast senders that failed at an accept.
    enum paced_line : size_t {
        dropped_nested_text,
        dropped_text_of_many_nodes,
        dropped_text_without_parser_memory,
        multicast_failure,
        paced_line_count,
    };
    // The words of the log line of a text dropped by that guard of the parse.
    static std::string dropped_text_words(paced_line line);
    // Logs that the multicast senders could not be made (why: the sender that failed and its error;
    // empty when the owner named no streams), paced like the closings: every accept retries.
    void log_multicast_failure(const std::string& why);
    // The summary line of the failed attempts left unsaid, once due at now_ns; when the senders were
    // made (made), at once, and a later failure is logged again an interval after now_ns.
    void log_overdue_multicast_failures(int64_t now_ns, bool made = false);

    std::shared_ptr<Processing::ZAV::Config::logger> logger_;
    std::string web_control_template_;
    std::mutex listen_mutex_;
    uint16_t port_ = 0;
    int listen_socket_ = -1;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;

    packet_buffer* version_message_ = nullptr;
    int32_t min_video_version_ = INT_MAX;
    int32_t min_audio_version_ = INT_MAX;
    int32_t min_metadata_version_ = INT_MAX;
    packet_buffer* identify_message_ = nullptr;
    int32_t tally_program_total_ = 0;
    int32_t tally_preview_total_ = 0;
    packet_buffer* tally_echo_message_ = nullptr;
    packet_buffer* failover_message_ = nullptr;
    std::string capabilities_text_;
    std::vector<std::pair<uint32_t, packet_buffer*>> capabilities_by_address_;
    std::vector<packet_buffer*> connection_metadata_;

    callbacks* owner_;
    std::thread accept_thread_;
    std::shared_mutex connections_lock_;
    // Shared with removing threads, which may still be unlocking it when stop() returns.
    struct empty_signal {
        std::mutex mutex;
        std::condition_variable changed;
        size_t live = 0;
    };
    std::shared_ptr<empty_signal> empty_;
    std::list<std::unique_ptr<connection>> connections_;
    std::array<int32_t, receiver_counter_count> receiver_counters_{};

    std::mutex keyframe_mutex_;
    // Held while a video pack is chosen for and queued to connections (see hand_off).
    std::mutex video_order_mutex_;
    std::atomic<bool> hold_frames_;
    bool application_compressed_;
    std::condition_variable resend_wake_;
    std::list<connection*> keyframe_waiters_;
    std::atomic<bool> standby_sent_{false};
    std::thread resend_thread_;

    // Accept-thread waits between retries; stop() wakes it.
    std::mutex accept_wait_mutex_;
    std::condition_variable accept_wait_;

    // Shared packetizers and the multicast senders (proxy, full-quality, audio).
    struct distribution;
    struct distribution_deleter {
        void operator()(distribution* d) const;
    };
    static std::unique_ptr<distribution, distribution_deleter> make_distribution();
    std::unique_ptr<distribution, distribution_deleter> distribution_;
    packet_buffer* held_full_keyframe_ = nullptr;   // keyframe mutex
    packet_buffer* held_proxy_keyframe_ = nullptr;  // keyframe mutex

    size_t max_connections_;
    transport_factory* transports_;
    std::function<void()> held_keyframe_hook_;
    uint32_t failed_send_grace_ms_;
    uint32_t drain_ms_;
    size_t max_connections_per_host_;
    uint32_t first_message_timeout_ms_;
    uint64_t max_held_bytes_;
    uint32_t message_stall_timeout_ms_;
    payload_budget* budget_;
    Processing::ZAV::Plugins::Lib::closing_log closings_;
    uint64_t accepted_count_ = 0;  // connections lock
    std::atomic<uint64_t> forms_ahead_{0};
    std::atomic<uint64_t> forms_on_hand_off_{0};

    // paced_line's pacers, at the closings' interval. The mutex is taken last and nothing is taken
    // under it.
    std::mutex paced_mutex_;
    std::array<Processing::ZAV::Plugins::Lib::log_pacer, paced_line_count> paced_;
    std::string last_multicast_failure_;  // paced_mutex_
};

}  // namespace zav::reference::send
