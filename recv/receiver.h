// The native receiver of one source: keeps one control connection to the sender, negotiates which
// media arrive over which transport, owns one stream input per medium and transport, and feeds all
// that arrives into its input, where the application captures it. A routing instruction or the loss
// of a sender that named a failover source makes it open a nested receiver handle to the other
// source and forward captures and outgoing metadata there.
//
// Threads: "zavr:reconn" (owned here) is the only writer on the control connection; it connects,
// sends the queued control messages, and on loss tears the streams down, resolves the source again
// (by name through the finder when there is one) and reconnects. Passes start at least 100 ms apart;
// a connect that timed out or an unknown address pauses 500 ms more (5 ms while a failover receiver
// stands). Every pause ends at once on destruction.
//
// Identity: a named receiver expects its sender to name itself as the source (the name the finder
// listed it under, or, reached at a given address, the name the first source reached there gave). A
// sender naming itself otherwise is another source now at that address: its connection ends before
// anything it sends later is taken, a warning is logged, a failover source stands in as for a source
// that cannot be reached, and after a 500 ms pause the receiver looks for the source again (by name
// when it has a finder). While a failover stands, a connect first waits (up to 500 ms; destruction ends
// the wait) for the sender to name itself, so that only the named source ends the failover. A receiver
// opened by address alone checks nothing.
//
// Multicast: the sender announces its groups first thing on a connection, so the control reader may
// take them before this receiver decided whether it may use multicast with that sender. Whenever it
// offers a medium by multicast (on connect, or when the medium is turned on) it joins the group
// announced for it, as the sender then sends that medium to the group only. Groups a previous
// connection's reader recorded are forgotten before each connect. A group the routing table has no
// way to (no default route, no route for the group) is joined on the interface of the control
// connection. A group that cannot be joined at all (the host's membership limit, an IPv6 group) is
// logged once, with why, and the medium is not offered by multicast again on that connection: when
// the group was known before the offer, the offer leaves multicast out; when the offer had already
// asked for multicast, the medium is switched off and on again with the offer without it, so that the
// sender chooses its next transport (the control connection when nothing else is offered).
//
// Bounds: at most 64 outgoing control messages wait; a text whose payload (with its NUL) exceeds
// max_metadata_payload_bytes is refused. Nothing queued before a loss is sent on a later connection,
// and the version message is always the first message on a connection.
//
// The end (destruction, and so a handle's switch to another source or to none): from the moment it
// begins nothing more is queued and nothing opens (no stream, no nested receiver), whatever the sender
// or the input's threads still ask; a connect under way ends at once; the streams close first, while
// the input they feed stands. What is queued is still written. When the sender may not have read all the
// application's texts (its metadata, tally and connection metadata) written (the last went out within
// unread_window, or its host has not acknowledged every byte up to it), the control connection is ended
// from this side and handed to connection_endings, which closes it once the sender ended its side, so
// that the sender reads every text the send calls took; the caller does not wait for it. Otherwise it
// closes at once: the receiver's own messages (its opening, its offers) hold no ending. Either way the
// caller waits for no sender: only the writes of what is still queued can take time, and never longer
// than ending_limit (a sender whose buffers are full).
//
// Lock order, outermost first: route lock -> streams mutex; tally mutex -> route lock (read) -> queue
// mutex; connection-metadata mutex -> route lock (read) -> queue mutex. The queue mutex is innermost.
// Streams are destroyed with neither the route lock nor the streams mutex held by the caller of
// update_enabled_streams; delivering threads take the streams mutex only with a try-lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net_address.h"
#include "recv/input.h"
#include "recv/receive_settings.h"
#include "recv/receiver_owner.h"
#include "recv/stream_input.h"
#include "zav/zav_records.h"

class packet_buffer;

namespace zav::reference::recv {

class connection;
class receiver_wrapper;

// Routing and failover chains end this many levels below the outermost receiver.
inline constexpr int32_t max_nesting_depth = 8;
// Outgoing control messages that may wait.
inline constexpr size_t max_outgoing_messages = 64;
// Reconnection pacing.
inline constexpr std::chrono::milliseconds min_pass_gap{100};
inline constexpr std::chrono::milliseconds unknown_pause{500};  // shared_receive_settings::unknown_address_pause
inline constexpr std::chrono::milliseconds failover_pause{5};
// How long a lost connection waits for the media streams' last frames before closing them.
inline constexpr std::chrono::milliseconds stream_settle_limit{500};
// How long the local interface list is kept.
inline constexpr std::chrono::seconds interface_cache_life{15};

// A source address text read as a URL ("scheme://a.b.c.d:port") or as "host:port". Ports outside
// 1..65535 and hosts that are not IPv4 (in a URL: not a numeric IPv4 address) leave it unknown
// (address 0, port 0, empty text). A local address becomes 127.0.0.1.
struct source_address {
    uint32_t ipv4 = 0;  // network byte order
    uint16_t port = 0;
    std::string text;  // "a.b.c.d:port" or empty
};
// resolver: reads "host:port" (null: the system's, through resolve_address).
using host_port_resolver = bool (*)(const std::string& text, uint32_t& address, uint16_t& port);
source_address parse_source_address_text(const std::string& text,
                                         const std::vector<Processing::ZAV::Plugins::Lib::interface_entry>& local,
                                         host_port_resolver resolver = nullptr);

// The decoder-creation flags a "<zav_video_codec " text asks for: 4, plus 2 when its first element's
// "type" mentions "software", plus 1 for "hardware". False when the text does not parse or has no "type".
bool read_video_codec_flags(const char* text, uint64_t& flags);

// What a handle stored before its receiver existed. The receiver takes it before it first connects, so
// its first opening sequence already carries it (set afterwards, the sender would first see the
// defaults: a tally light going off for a moment).
struct initial_connection_state {
    bool on_program = false;
    bool on_preview = false;
    std::vector<std::string> metadata;  // connection metadata, in the order added
};

class receiver : public receiver_owner {
public:
    receiver(const std::string& source_name, const std::string& address_text, const capture_settings& capture,
             const std::string& receiver_name, receiver* parent, int32_t nesting_depth,
             const std::string& failover_name, const std::string& failover_url, shared_receive_settings& shared,
             const enabled_streams& triple, const initial_connection_state& state = {});
    ~receiver() override;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Outgoing messages (text_origin: see the end above).
    bool send_metadata_text(const char* text, int64_t timecode, bool version_1, text_origin origin = text_origin::own);
    // The receiver's own texts (key-frame requests from the input, the connection state sent again).
    bool route_metadata(const char* text, int64_t timecode, bool version_1) override {
        return route_text(text, timecode, version_1, text_origin::own);
    }
    // To the sender, or to the routing target's receiver.
    bool route_text(const char* text, int64_t timecode, bool version_1, text_origin origin);
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();
    void resend_connection_state(bool send);
    bool send_identity();

    // Negotiation.
    bool update_enabled_streams(const enabled_streams* triple, bool send, bool lock_held);
    void set_route_target(const std::string& name, const std::string& address, uint32_t ipv4, uint16_t port) override;
    void set_failover_target(const std::string& name, const std::string& address) override;
    void set_stream_targets(const multicast_target (&targets)[multicast_stream_count]) override;
    bool open_failover_receiver();
    // Ends a standing failover; the caller empties the input first (the reconnection thread does,
    // before it connects).
    void clear_failover_receiver();

    // The seam the pieces use.
    void on_packet(packet_buffer* packet, int transport) override;
    void on_stream_packet(packet_buffer* packet, int transport, stream_seat& seat) override;
    void on_oversized(uint16_t kind, uint64_t payload_bytes, uint64_t limit, int transport) override {
        input_->drop_oversized(kind, payload_bytes, limit, transport);
    }
    bool is_routed() override;
    video_frame_allocator& video_allocator() override { return shared_.video_allocator; }
    audio_frame_allocator& audio_allocator() override { return shared_.audio_allocator; }
    std::shared_ptr<Processing::ZAV::Config::logger> get_logger() override { return shared_.logger; }
    const Processing::ZAV::Config::config& configuration() override;
    // A receiver opened by URL has no source name: its lines name the URL.
    std::string get_source_name() override { return source_name_.empty() ? original_address_ : source_name_; }
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> get_local_interfaces() override;

    bool wait_while_busy();
    void wake_capture();
    int get_no_connections();
    bool is_connected() const { return connected_.load(std::memory_order_acquire); }
    // The address the next connect goes to ("a.b.c.d:port" or empty).
    std::string address_text();
    shared_receive_settings& get_owner() { return shared_; }

    // Forwarded to the nested handle when there is one, else served by the input.
    bool ptz_is_supported();
    bool kvm_is_supported();
    bool recording_is_supported();
    bool recording_is_recording();
    char* get_web_control();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(ZAVlib_recv_recording_time_t* times);
    void free_string(const char* text);
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
    void get_queue(ZAVlib_recv_queue_t* queue);

    // Always this receiver's own input.
    void free_video(const ZAVlib_video_frame_t* frame) { input_->free_video(frame); }
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame) { input_->free_video_v2(frame); }
    void free_audio(const ZAVlib_audio_frame_t* frame) { input_->free_audio(frame); }
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame) { input_->free_audio_v2(frame); }
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame) { input_->free_audio_v3(frame); }
    void free_metadata(const ZAVlib_metadata_frame_t* frame) { input_->free_metadata(frame); }

    // For tests: the ids announced for UDP unicast and QUIC (video, audio); 0 when not enabled.
    uint32_t stream_id(int transport, int medium) const;
    // For tests: whether any media stream is open.
    bool has_streams();

private:
    struct stream_id_type {
        uint32_t value = 0;
        std::string text;
    };

    bool enqueue(packet_buffer* message, text_origin origin);
    void wake_reconnect();
    void drain_outgoing();  // queue mutex held
    void close_streams();   // streams mutex held
    void settle_streams();  // reconnection thread, no lock held
    void clear_stream_targets();
    void open_stream_targets(bool video, bool audio);
    // Streams mutex held: the medium's group cannot be joined on this connection.
    void refuse_multicast(int medium, const multicast_target& target, const std::error_code& error);
    // Offers again without multicast each medium whose offer asked for multicast before its group
    // turned out not to be joinable; left for the reconnection thread while the opening messages are
    // still being queued. No lock held.
    void reoffer_without_multicast();
    void offer_medium(int medium, bool wanted, bool changed, std::string& element,
                      std::vector<std::unique_ptr<tcp_udp_stream>>& closed);
    void parse_source_addresses(const std::string& text);
    receiver* outermost();
    // False when the receiver is ending (it opens no other source then).
    bool create_nested(const std::string& name, const std::string& url, const enabled_streams& triple);
    void reconnect_thread();
    // Destruction: sends what is queued, in order, until `until` (reconnection thread, no lock held).
    void send_remaining(connection& control, std::chrono::steady_clock::time_point until);
    // The names a sender may give on the next connection; listed: the address came from the finder.
    std::vector<std::string> expected_source_names(bool listed) const;
    void log_other_source(const connection& control);
    void resend_changed_streams();
    bool pause(std::chrono::steady_clock::time_point until);
    void log_info(const char* format, const std::string& a, const std::string& b = std::string());

    shared_receive_settings& shared_;
    const std::string source_name_;
    const std::string original_address_;
    const std::string receiver_name_;
    const capture_settings capture_;
    receiver* const parent_;
    const int32_t nesting_depth_;

    // Address: written by the constructor and "zavr:reconn" only; read elsewhere under address_mutex_.
    std::mutex address_mutex_;
    source_address address_;

    // The name the first source reached gave ("zavr:reconn" only).
    std::string identified_name_;
    // The connection "zavr:reconn" is connecting, or whose sender's name it waits for; destruction ends
    // the attempt and the wait.
    std::mutex attempt_mutex_;
    connection* attempt_ = nullptr;

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::thread::id> opening_thread_{};

    struct outgoing {
        packet_buffer* message;  // null: only wakes the reconnection thread
        text_origin origin;
    };
    std::mutex queue_mutex_;
    std::condition_variable queue_condition_;
    std::deque<outgoing> queue_;

    std::string version_text_;
    std::string quality_text_;

    // Route lock.
    std::shared_mutex route_lock_;
    enabled_streams triple_ = all_streams_enabled;
    std::string enabled_streams_text_;
    std::unique_ptr<receiver_wrapper> nested_;
    std::atomic<bool> routed_{false};
    enabled_streams sent_triple_ = all_streams_enabled;
    std::atomic<bool> metadata_blocked_{false};

    std::mutex busy_mutex_;
    std::condition_variable busy_condition_;
    bool busy_ = false;

    std::mutex tally_mutex_;
    std::string tally_text_;
    std::atomic<bool> on_program_{false}, on_preview_{false};

    std::mutex connection_metadata_mutex_;
    std::vector<std::string> connection_metadata_;

    std::mutex failover_mutex_;
    std::string failover_name_, failover_url_;
    std::atomic<bool> failover_active_{false};

    // Streams (slots' mutex).
    stream_slots slots_;
    bool multicast_allowed_ = false;
    // The control connection's local address: the interface for groups no route leads to.
    asio::ip::address multicast_interface_;
    // Per medium, for the current connection: the last offer asked for multicast; the group cannot be
    // joined; that offer must be made again without multicast.
    bool multicast_offered_[2] = {false, false};
    bool multicast_refused_[2] = {false, false};
    bool multicast_reoffer_[2] = {false, false};
    multicast_target video_target_, audio_target_;
    bool udp_enabled_ = false, udp_loopback_ = false;
    bool tcp_enabled_ = false, tcp_loopback_ = false;
    bool quic_enabled_ = false, quic_loopback_ = false;
    stream_id_type udp_ids_[2], quic_ids_[2];
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> adapters_;

    std::mutex interface_mutex_;
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> interfaces_;
    std::optional<std::chrono::steady_clock::time_point> interfaces_time_;

    std::unique_ptr<input> input_;
    std::thread thread_;
};

}  // namespace zav::reference::recv
