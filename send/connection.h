// The send server's object for one receiver: its accepted control connection, what it negotiated,
// the queue of messages chosen for it, and the media senders it offered.
//
// Two threads per connection: "zavs:send" empties the queue onto the receiver's transport (the
// control connection itself, or a UDP unicast, multi-TCP or QUIC sender), "zavs:recv" reads the
// receiver's control messages and applies them. Whichever of the two ends last closes the socket,
// destroys the media senders and hands the connection to the server, which destroys it.
//
// The queue is bounded two ways: entries from frame distribution and keyframe service beyond 16 cut
// the receiver off (it must reconnect: a receiver that far behind cannot catch up), and stored
// control messages (opening burst, connection metadata) have their own bound of 1024. Video is
// thinned while the moving average of queued video items exceeds 1.5. A metadata item holds no
// bytes of its own: its message is the one scrambled form of the application's message at the
// receiver's version (metadata_form), shared by every connection at that version, so a receiver that
// stops reading costs its queued references, not copies, and the application's own message goes
// once it has been handed out. Video and audio items copy only the header and the first part, which
// carry the receiver's choices.
//
// Frames (metadata, audio, video) are written only to a connection that has sent a receiver message:
// a peer that never says one is written the server's own stored messages and nothing else. What every
// receiver is sent before the peer speaks (the application's metadata; video and audio wait for the
// receiver to ask) is held for it, as references to the shared messages, and queued in order, at the
// version it then declares, the moment it speaks: a receiver counted at its accept loses nothing sent
// after that. Every connection gets what it takes in the order it was sent, so once anything is held,
// a stored message (connection metadata, capabilities, failover, the tally echo) is held behind it
// too, and queued by the same rule when the peer speaks (a receiver that switched metadata off gets
// only the server's own messages); the opening messages, queued before anything can be held, and
// stored messages sent while nothing is held are queued at once, at the version declared by then. The
// held messages are bounded as the queue is: at most max_held_messages, and at most the server's
// max_held_bytes of payload (one largest metadata message), stored messages included; the message
// that would pass either bound cuts the connection off by the queue rule (a receiver speaks at once,
// so only a peer that is no receiver meets it). As every such connection holds the messages sent
// since its accept, together they pin at most max_held_bytes of messages (and their forms), however
// many there are.
//
// The receiver's side is held to the guard rules of the server: a receiver message must arrive within
// the first-message time-out (counted from the accept), a message once begun must not stop for longer
// than the stall time-out, and a message being received grows as its bytes arrive, charged to the
// process-wide budget for partly received payloads; a message that would pass the budget ends the
// connection. A receiver message is one that unscrambles and that the receiver's vocabulary acts on
// (zav_version, zav_enabled_streams, zav_video or zav_tally): every receiver opens with them, and
// nothing else (an unscrambled or empty message, a text that is no XML, metadata meant for the
// application) shows the peer to be one.
//
// Whenever the reading ends (the peer's end, a message it may not send, or a guard rule) the socket
// is shut down at once, so a send thread blocked in a write to a peer that does not read returns and
// the connection ends on time.
//
// Logging: a connection becomes a receiver in the log when it first takes a stream (video or audio):
// "connection opened to %s" then, and its end and "connection closed to %s" are always logged. A
// connection that never took one (a stranger, a probe, a tally panel) gets no line of its own: its end
// is paced with the server's closings, one line per interval that counts the others, so an attacker
// opening connections at will cannot fill the disk or bury the receivers' lines.
//
// A media send that fails does not end the connection at once: a receiver switching a medium off
// closes that input while sends are in flight. The slot is marked failed and its later items are
// dropped; only when the medium is still on that transport a grace time later (1 s by default, a
// server setting) is the connection shut down, as its media transport failed. Unless the receiver has
// ended its control connection by then: a receiver that ends closes its media connections just before
// its control connection, and what it wrote before its end (its application's last texts) may still
// wait to be read, as the reading thread can be far behind (a media sender being made for the receiver
// waits for its connection, a second or more when a packet of its connect is lost). That is the
// receiver's end, not a failure: the media senders give up, nothing more is written, and the
// connection ends when the reading reaches the receiver's end. A receiver whose media connections
// break while its control connection stays is cut off as before, and so is one whose end has not
// arrived when the grace runs out (its last packets lost more than once on the way).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "foundation/abandon_signal.h"
#include "foundation/connection_admission.h"
#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "send/media_transport.h"
#include "send/receiver_message.h"

class received_payload;

namespace zav::reference {
struct buffer_item;
struct buffer_pack;
}  // namespace zav::reference

namespace zav::reference::send {

class server;

class connection {
public:
    // Entries from frame distribution beyond this many cut the receiver off.
    static constexpr size_t max_frame_entries = 16;
    // Stored control messages beyond this many cut the receiver off.
    static constexpr size_t max_control_entries = 1024;
    // Video items popped while the moving average of queued video exceeds this are dropped.
    static constexpr float video_average_limit = 1.5f;
    // Messages held for a peer that has not spoken (see above): as many as the queue holds of stored
    // messages.
    static constexpr size_t max_held_messages = max_control_entries;

    // Takes over the accepted socket; reads its names. Threads start with start(). accept_order: larger
    // for a later accept (the eviction rule's "newest").
    connection(server& owner, int socket, uint64_t accept_order = 0);
    // Joins what is left of the threads, gives back the receiver's counts and tally (the server holds
    // its connections lock), releases queued items and any media sender.
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Starts both threads. False when none could start (the caller destroys the connection); when only
    // the first started, the connection shuts itself down and ends through the server as usual.
    bool start();

    // Queue an item chosen by frame distribution or keyframe service (bound 16); null is the stop marker.
    void push(zav::reference::buffer_item* item);
    // Queue a stored or protocol message for the control connection (bound 1024), or hold it behind
    // what is held for a peer that has not spoken (see above). An empty pack pushes the stop marker.
    void queue_packet(const zav::reference::buffer_pack& pack);
    // This receiver's message of a pack: metadata follows the receiver's metadata switch and goes over
    // the control connection (queued here; null returned).
    // This receiver's message of a pack, at its versions and in the form it decodes. Items for UDP
    // unicast, multi-TCP or QUIC are returned (prepared) for the caller to packetize and push; items
    // for the control connection are queued here and null is returned, as when the receiver gets
    // nothing. direct: a stand-by pack for old receivers, always over the control connection.
    // Video sent over the control connection to a receiver whose video was elsewhere moves its video
    // there for good (it closes its other inputs on seeing it); once a video item made after the move
    // has left the queue, the send thread drops the sender the video left (only that one: the
    // receiver may have offered a new one meanwhile) and gives back its multicast count.
    zav::reference::buffer_item* queue_frame(const zav::reference::buffer_pack& pack, bool direct);
    zav::reference::buffer_item* queue_packet_direct(const zav::reference::buffer_pack& pack);

    // Waits until everything queued for this receiver has left this machine (written, and on TCP
    // acknowledged by the peer), the connection ended, or deadline_ns (monotonic) passed. True when
    // drained. Does not stop the connection.
    bool drain(int64_t deadline_ns);
    // Stops both threads: shutdown(2) on the socket (the last thread closes it); media sends waiting
    // for the receiver give up, and so does a media sender still waiting for its QUIC handshake.
    void shutdown();
    // The completion of every media send.
    void on_sent(bool success, int slot, uint64_t generation);

    // Shut down (by either side); its threads are ending.
    bool is_closed();
    // Video or audio is enabled now: the eviction rule never picks this connection.
    bool taking_stream();
    // Video or audio was enabled at some time: the connection's lines are always logged.
    bool took_stream() const { return took_stream_.load(std::memory_order_acquire); }
    uint64_t accept_order() const { return accept_order_; }

    bool negotiated_versions(int& video, int& audio, int& metadata);
    bool has_tally();
    bool awaits_keyframe();
    bool pending_keyframe_request(bool& flag, int& selection);
    void local_address(uint32_t& address, uint16_t& port) const;
    uint32_t peer_address() const { return peer_address_; }
    const std::string& name() const { return name_; }
    negotiated_state state_snapshot();
    // The medium's transport is settled (see negotiated_state::video_ready).
    bool medium_ready(bool video);
    bool has_media_sender(int slot);

    // Applies one unscrambled receiver message. True: a protocol message acted on. unusable: dropped.
    // Both false: the message is for the application. terminated: a NUL follows the payload (the
    // storage of a received payload ends in one), so its text is checked in place.
    bool parse_receiver_metadata(packet_buffer& message, bool& unusable, bool terminated = false);

    // The item's copies of header, first part and (metadata, unless copy_payload is false) payload at
    // version `version`.
    static void stamp_item(zav::reference::buffer_item& item, int version, bool copy_payload = true);
    // Scrambles the item's copies. False when they do not describe the message (it is not sent).
    static bool prepare_item(zav::reference::buffer_item& item);
    // A metadata message as it goes on the wire at `version`: a message of its own whose header, first
    // part and payload are what stamp_item and prepare_item make of the message's for that version,
    // made once per version and kept with the message for every connection that sends it
    // (packet_buffer::shared_form). A new reference, or null when the message cannot be sent at that
    // version or memory is short. made: whether this call made it.
    static packet_buffer* metadata_form(packet_buffer& message, int version, bool* made = nullptr);
    // The version at which this connection takes a metadata message now (0: it does not take it), as
    // queue_frame decides it.
    int metadata_version_for(const packet_buffer& message);
    // Messages held now for a peer that has not spoken (see above).
    size_t held_messages();

private:
    enum entry_kind : uint8_t { frame_entry, control_entry };
    struct queue_entry {
        zav::reference::buffer_item* item;
        entry_kind kind;
        // Video over the control connection: the receiver's latest move of its video there when the
        // item was made (0: none). Once the item has left the queue, the moves up to it are complete.
        uint64_t video_move = 0;
    };
    struct transport_slot {
        std::shared_mutex lock;
        std::unique_ptr<media_sender> sender;
        std::atomic<uint64_t> generation{0};
        std::atomic<bool> failed{false};
        std::atomic<int64_t> failed_at{0};
        bool grace_checked = false;  // send thread only
    };

    void run(int which);
    void serve_data();
    void receive_thread();
    void push_entry(zav::reference::buffer_item* item, entry_kind kind, uint64_t video_move = 0);
    // Appends an entry; true when it passed its kind's bound (the caller cuts the connection off).
    bool enqueue(zav::reference::buffer_item* item, entry_kind kind, uint64_t video_move);
    // Under the state mutex: messages are held for a peer that has not spoken, so what is sent to it
    // now goes behind them (or, once it was cut off for what it held, nowhere).
    bool holds_messages() const { return !state_.spoke && (!held_.empty() || held_bound_passed_); }
    // Under the state mutex, for a peer that has not spoken: holds the message. False when it passes
    // the bound (the caller then cuts the connection off, once: cut_off_holding).
    bool hold(packet_buffer& message);
    // No lock held: logs (paced) that what was held passed the bound, and shuts the connection down.
    void cut_off_holding();
    // Under the state mutex, as the peer first speaks: queues what was held for it, in order, that it
    // still takes. True when the queue's bound was passed.
    bool queue_held();
    // A metadata message's item for the control connection: its shared form at `version`, ready to
    // write; null when it cannot be made.
    zav::reference::buffer_item* control_item(packet_buffer& message, int version);
    bool send_item(zav::reference::buffer_item* item, bool& write_failed);
    // The slot of a failed medium whose grace ran out with the medium still on it (-1: none), and the
    // earliest grace still running (INT64_MAX when none). Send thread only.
    int grace_expired(int64_t& next_deadline);
    // The receiver has ended its control connection (its end, or a reset, has arrived), whether or not
    // the reading thread has got there yet.
    bool receiver_ended();
    // Media sends in flight, and media senders still being made, give up.
    void cancel_media();
    // Where the receiver's messages stand for the time-outs; the reads move it on.
    struct message_clock {
        int64_t first_message_deadline = INT64_MAX;  // INT64_MAX once a receiver message arrived
        uint32_t stall_timeout_ms = 0;               // 0: none
        bool begun = false;                          // bytes of the message under way arrived
        int64_t last_progress = 0;                   // when the last of them arrived (monotonic)
        Processing::ZAV::Plugins::Lib::closing_rule expired = Processing::ZAV::Plugins::Lib::closing_rule::none;
    };
    // With a clock, the read fails once its deadline passes (expired then names the rule); without,
    // only at the socket's end.
    bool read_exact(void* destination, size_t n, message_clock* clock = nullptr);
    // Reads a payload of size bytes; null when the read failed (see read_exact) or the budget or
    // memory refused it (rule then names the guard rule).
    std::shared_ptr<received_payload> read_payload(uint32_t size, message_clock& clock,
                                                   Processing::ZAV::Plugins::Lib::closing_rule& rule);
    // The queue rule cut the receiver off (on "push" or "pop"): into the log (see above).
    void log_queue_limit(const char* where);
    // The connection ended on its own (not shut down by this side): why, into the log (see above).
    void log_end(int level, const char* why);
    // Writes a gathered message (packet_buffer::gather_parts) on the control connection.
    bool send_scatter(std::span<const packet_part> parts, int flags);
    void apply_transport_changes(const receiver_message_outcome& outcome);
    // Under the state mutex: the receiver's video leaves its transport for the control connection.
    void move_video_to_control(negotiated_state& st);
    // Send thread, no lock held, after an entry made with `video_move` left the queue: completes the
    // moves up to it (drops the senders they left, gives back their multicast counts).
    void finish_video_move(uint64_t video_move);
    void teardown_transports();
    bool drained();

    std::shared_ptr<Processing::ZAV::Config::logger> logger_;
    server& server_;

    std::mutex connection_mutex_;
    int socket_ = -1;
    bool closed_ = false;
    int thread_count_ = 0;

    uint32_t local_address_ = 0;
    uint16_t local_port_ = 0;
    uint32_t peer_address_ = 0;
    uint16_t peer_port_ = 0;
    int64_t accepted_ns_ = 0;
    uint64_t accept_order_ = 0;
    std::atomic<bool> took_stream_{false};
    std::string name_ = "UNK";

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<queue_entry> queue_;
    size_t frame_entries_ = 0;
    size_t control_entries_ = 0;
    int queued_video_ = 0;
    float queue_average_ = 0.0f;
    bool popped_ = false;  // the send thread holds an entry it has not finished with

    std::mutex state_mutex_;
    negotiated_state state_;
    // Held until the peer speaks (state mutex): one reference each, in the order sent.
    std::deque<packet_buffer*> held_;
    uint64_t held_bytes_ = 0;
    bool held_bound_passed_ = false;
    // What a move of the video to the control connection left and has not yet given up. A later move
    // from the same place replaces the record (the sender of the earlier one was replaced by then);
    // multicast counts add up.
    struct pending_video_move {
        uint64_t move = 0;        // the latest move recorded here; 0 when none is pending
        uint64_t generation = 0;  // a transport slot: the generation of the sender the video left
        int32_t count = 0;        // multicast: receiver counts still to give back
    };
    std::array<pending_video_move, transport_slot_count> moved_from_slot_;  // state mutex; video slots
    std::array<pending_video_move, 2> moved_from_multicast_;                // state mutex; by quality
    uint64_t last_video_move_ = 0;                                          // state mutex
    std::atomic<bool> video_move_pending_{false};  // any record above set; spares the send thread the lock

    std::thread send_thread_;
    std::thread receive_thread_;

    transport_slot slots_[transport_slot_count];
    // Raised by shutdown(): a media sender still being created for this receiver (a QUIC handshake
    // without an answer) gives up rather than hold the connection's end.
    std::shared_ptr<Processing::ZAV::Plugins::Lib::abandon_signal> abandon_ =
        std::make_shared<Processing::ZAV::Plugins::Lib::abandon_signal>();

    // The deadline of the sender's end (a clock_ns value), once drain set it; INT64_MAX before.
    std::atomic<int64_t> end_deadline_ns_{INT64_MAX};
    std::mutex inflight_mutex_;
    std::condition_variable inflight_done_;
    int64_t inflight_ = 0;
};

}  // namespace zav::reference::send
