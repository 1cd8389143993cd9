// The state of a send handle kept between the send calls. It owns the sender (through
// api/send_context_sender.h), hears what the sender reports (tally, connections, receiver counts,
// key-frame requests, metadata from receivers) and keeps it for the waiting send calls, does the key-frame
// bookkeeping and quality tracking of caller-compressed video, and holds the clocks that give frames their
// timecodes and the guard that lets destroy wait for calls still inside the handle.
//
// Frames leave along the road (send_road.h), which builds on this object; nothing here calls the road.
// The two are paired per handle in send_handle.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "api/q_factor_tracker.h"
#include "api/send_context_sender.h"
#include "foundation/clock.h"
#include "foundation/library_context.h"
#include "foundation/logger.h"
#include "foundation/received_payload.h"
#include "foundation/unique_name.h"
#include "send/callbacks.h"
#include "send/send_clock.h"
#include "zav/zav_send.h"

namespace zav::reference::mdns {
class discovery_server;
}

class zavlib_send_context final : public zav::reference::send::callbacks, public zavlib_init {
public:
    zavlib_send_context(const Processing::ZAV::Config::config& configuration,
                        Processing::ZAV::Plugins::Lib::strings::unique_name name, bool pace_video, bool pace_audio);
    ~zavlib_send_context();
    zavlib_send_context(const zavlib_send_context&) = delete;
    zavlib_send_context& operator=(const zavlib_send_context&) = delete;

    // The sender's reports. A receiver's text is queued in the storage it arrived in; a text made here
    // (the sender's key-frame request) is queued as a copy.
    void on_metadata(const uint8_t* timecode, const char* text) override;
    void on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) override;
    void on_tally(bool on_program, bool on_preview) override;
    void on_connection_count(uint32_t count) override;
    void on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) override;
    void on_keyframe_request(int32_t stream) override;

    // Key-frame bookkeeping before a caller-compressed frame goes out; always false (lateness never
    // stops a frame).
    bool update_keyframe_state(const zav::api::sender_video_frame& frame, int32_t colorspace, int stream);
    // Feeds a caller-compressed Tervik picture to the quality tracker of its stream.
    void update_q_factor(const zav::api::sender_video_frame& frame, int32_t colorspace, uint32_t code, int stream);
    // Counts a status change and wakes every waiting call.
    void count_change();

    // Destroy, first step: calls made from now on (by completions) do nothing; waits for those inside.
    void stop_calls();
    // Destroy, once no frame is in flight: unregisters the source, clears the tally and ends the sender,
    // which drops every frame it still held.
    void end_sender();

    Processing::ZAV::Plugins::Lib::strings::unique_name instance_name;
    std::shared_ptr<Processing::ZAV::Config::logger> log;
    // This process's source-list server and the source's registration there (-1: none).
    std::shared_ptr<zav::reference::mdns::discovery_server> source_list_server;
    int32_t service_id = -1;
    std::unique_ptr<zav::api::send_context_sender> sender;
    // The record the get-source-name calls return: the sender's full name, no address.
    std::string full_name;
    ZAVlib_source_t source_record{};
    // The Tervik settings of the handle's configuration.
    float codec_quality = 1.0f;
    int32_t codec_mode = 0;

    // The tally, and the change count the tally call last reported.
    bool tally_program = false;
    bool tally_preview = false;
    uint32_t tally_seen = 0;
    // Metadata texts from the receivers waiting for capture, oldest first, each in the storage it arrived
    // in. A new text pushes out the oldest while the queue holds 9 texts, or while the storage of the
    // queued texts and the new one would pass received_bytes_limit; the newest is always kept.
    //
    // The byte bound is per handle. An application that never captures leaves its last texts here for
    // good, and any host that reaches the port may send 16 MiB a text; strangers' large texts then cost
    // the sender what arrives at once (the process's budget for messages still arriving,
    // "zav.send.metadata_budget", 64 MiB, plus 64 KiB a connection) and this bound, and after they are
    // gone this bound only. 24 MiB holds the largest text a receiver may send beside 8 MiB of ordinary
    // ones, so one large text does not push out the small texts queued before it, while a server full of
    // strangers stays near 100 MiB and keeps no more than 24 MiB once they leave.
    static constexpr size_t received_metadata_count = 9;
    static constexpr uint64_t received_metadata_bytes = uint64_t{24} << 20;
    struct received_entry {
        int64_t timecode = 0;
        std::shared_ptr<received_payload> text;
        uint64_t bytes = 0;  // the text's storage
    };
    std::deque<received_entry> received_metadata;
    uint64_t received_bytes = 0;
    uint64_t received_bytes_limit = received_metadata_bytes;
    std::mutex received_mutex;
    std::condition_variable received_cond;
    // Under received_mutex, with a text waiting: the oldest, out of the queue.
    received_entry take_received();
    // Receiver counts, the status change count and its waiters; status_mutex guards the tally, the counts
    // and the key-frame bookkeeping.
    int32_t connection_count = 0;
    int32_t low_video_receivers = 0;
    int32_t high_video_receivers = 0;
    int32_t audio_receivers = 0;
    std::mutex status_mutex;
    std::condition_variable status_cond;
    uint32_t change_count = 1;
    uint32_t simple_status_seen = 0;
    // Key frames of caller-compressed video: low is the proxy stream, high the full-quality stream.
    uint64_t low_keyframes_sent = 0;
    uint64_t high_keyframes_sent = 0;
    bool keyframe_late = false;
    bool low_keyframe_required = false;
    bool low_keyframe_pending = false;
    bool high_keyframe_required = false;
    bool high_keyframe_pending = false;
    int64_t low_request_time = 0;
    int64_t high_request_time = 0;
    zav::api::q_factor_tracker low_tracker;
    zav::api::q_factor_tracker high_tracker;
    // The create settings: hold video and audio to their rates.
    bool pace_video = false;
    bool pace_audio = false;
    // Timecodes: video_clock serves uncompressed video, audio and metadata; low_clock and high_clock
    // caller-compressed video of the proxy and the full-quality stream.
    zav::reference::send::send_clock video_clock;
    zav::reference::send::send_clock low_clock;
    zav::reference::send::send_clock high_clock;

    // Whether destroy has begun (later calls do nothing).
    std::atomic<bool> closing{false};
    // Calls inside the road or a sender setting; destroy waits for them after closing is set, so a call
    // made by a completion never meets a sender being destroyed.
    class call_guard {
    public:
        explicit call_guard(zavlib_send_context& c);
        ~call_guard();
        call_guard(const call_guard&) = delete;
        call_guard& operator=(const call_guard&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        zavlib_send_context& context_;
        bool entered_;
    };
    std::mutex calls_mutex;
    std::condition_variable calls_done;
    int32_t calls_running = 0;
    // The monotonic clock of the key-frame bookkeeping (tests script it).
    std::atomic<int64_t (*)()> monotonic_ns{&Processing::ZAV::Plugins::Lib::clock_ns};
};

// Texts that captures handed to the application, until it frees them. They are the application's: kept
// process-wide, so a text outlives the handle that captured it, as a text it owned would. lend is given
// a text and returns the pointer for the application (null when memory is refused: the text is dropped);
// give_back ends the text whose pointer a capture returned (its storage goes back at once), and returns
// false for any other pointer, which it leaves alone.
const char* lend_received_text(std::shared_ptr<received_payload> text);
bool give_back_received_text(const char* text);

// The length-limit function of the unique name maker: a full name "%s (%s)" never exceeds 253 bytes.
size_t source_name_limit(const char* machine, const char* candidate);

// Claims the name, creates the context and its sender and registers the source with this process's
// source-list server; null when the name is taken or the sender cannot be made.
std::unique_ptr<zavlib_send_context> create_send_context(const ZAVlib_send_create_t* settings, const char* json,
                                                         bool routing);
