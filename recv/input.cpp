/*
 * Receives messages from the transport and turns them into frames the application captures.
 * push_packet queues each message, holding a retained reference, on a bounded per-kind packet
 * queue; a video thread decodes video messages, and an audio thread decodes audio and handles
 * metadata messages. Decoded frames go to capture queues guarded by capture_mutex_, from which
 * capture_v3 and capture_v2 take a frame, and the free calls later give the buffers back. A null
 * entry on a packet queue wakes its thread for shutdown, and compressed video is dropped after a
 * loss until a key frame arrives, with a request sent to the source.
 */
#include "recv/input.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/little_endian.h"
#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "foundation/report_message.h"
#include "foundation/thread_utils.h"
#include "recv/codec_framework.h"
#include "recv/control_messages.h"
#include "recv/fourcc.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// Works on a copy of the caller's settings and returns the adjusted copy.
input_settings adjusted(input_settings settings) {
    // Compressed frames are never smoothed.
    if (settings.video.compressed_video_level > 0) settings.fields_disallowed = false;
    return settings;
}

// Each decoded picture starts from these defaults, so no field of an earlier picture carries over
// to the next.
ZAVlib_video_frame_v2_t fresh_video_frame() {
    ZAVlib_video_frame_v2_t f{};
    f.fourcc_code = fourcc_UYVY;
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = INT64_MAX;
    return f;
}

ZAVlib_audio_frame_v3_t fresh_audio_frame() {
    ZAVlib_audio_frame_v3_t f{};
    f.rate_hz = 48000;
    f.channels = 2;
    f.timecode = INT64_MAX;
    f.fourcc_code = fourcc_FLTp;
    return f;
}

// Gives back the queue's reference on each message; null stop entries hold none and are skipped.
void release_all(std::deque<packet_buffer*>& queue) {
    for (packet_buffer* m : queue)
        if (m != nullptr) m->release();
    queue.clear();
}

// A packet weighs its whole message size; a null stop entry weighs nothing.
uint64_t bytes_of(const packet_buffer* m) { return m != nullptr ? m->header().message_bytes() : 0; }
uint64_t bytes_of(const ZAVlib_metadata_frame_t& f) {
    // A negative text_bytes weighs zero, so a frame can never lower the queue's byte count.
    return f.text_bytes > 0 ? static_cast<uint64_t>(f.text_bytes) : 0;
}

// What a captured audio frame holds: its buffer (the channel rows, or the compressed data) and its text.
uint64_t held_bytes(const ZAVlib_audio_frame_v3_t& f) {
    // Planar float holds one stride per channel: a 4096-byte stride with 2 channels weighs 8192
    // bytes, plus the text and its NUL. Other FourCCs weigh one block of stride bytes.
    const uint64_t stride = f.stride_bytes > 0 ? static_cast<uint64_t>(f.stride_bytes) : 0;
    uint64_t bytes = stride;
    if (f.fourcc_code == fourcc_FLTp) bytes *= f.channels > 0 ? static_cast<uint64_t>(f.channels) : 0;
    if (f.metadata != nullptr) bytes += std::strlen(f.metadata) + 1;
    return bytes;
}

uint64_t bytes_of(const queued_audio_frame& f) { return f.bytes; }

// Most messages one push can remove: a full queue, and the stop entry.
constexpr size_t max_removed = max_queued_packets + 2;

// Appends to an audio or metadata packet or capture queue. A push that finds more than `count` entries
// first removes the oldest; then the oldest go while the queue would hold more than `limit` bytes (the
// new entry stays, however large). Each removed entry is handed to `removed`.
template <class Entry, class Removed>
void push_bounded(std::deque<Entry>& queue, uint64_t& bytes, size_t count, uint64_t limit, const Entry& entry,
                  Removed&& removed) {
    // The weight is taken once here and added below; the same bytes_of value is subtracted when
    // the entry leaves, so the running total stays exact.
    const uint64_t size = bytes_of(entry);
    auto remove_oldest = [&] {
        Entry oldest = queue.front();
        queue.pop_front();
        bytes -= bytes_of(oldest);
        removed(oldest);
    };
    // Example: with count 3 and limit 100, a queue of three 30-byte entries and a new 20-byte one
    // keeps the count, but 90 + 20 > 100 removes the oldest, leaving 60 + 20 = 80 bytes in three
    // entries.
    if (queue.size() > count) remove_oldest();
    while (!queue.empty() && bytes + size > limit) remove_oldest();
    queue.push_back(entry);
    bytes += size;
}

// push_bounded on a packet queue: the removed messages are left in `removed` for release after
// unlocking; returns how many.
size_t push_bounded_packet(std::deque<packet_buffer*>& queue, uint64_t& bytes, packet_buffer* message,
                           packet_buffer* (&removed)[max_removed]) {
    size_t n = 0;
    // Null stop entries that are removed hold no reference and are not recorded.
    push_bounded(queue, bytes, max_queued_packets, max_queued_packet_bytes, message, [&](packet_buffer* m) {
        if (m != nullptr && n < max_removed) removed[n++] = m;
    });
    return n;
}

// Called after the queue's mutex is released, so no release runs under the lock.
void release_removed(packet_buffer* const* removed, size_t n) {
    for (size_t i = 0; i < n; ++i) removed[i]->release();
}

}  // namespace

// The threads start last, after every member they use is built; each waits on its packet queue
// until push_packet or stop adds to it.
input::input(receiver_owner& owner, const input_settings& settings, const codec_services& services,
             std::span<const uint8_t> placeholder, source_metadata_state::address_resolver resolver)
    : owner_(owner),
      settings_(adjusted(settings)),
      video_(owner.video_allocator(), settings_.video, services, placeholder),
      audio_(owner.audio_allocator(), settings_.compressed_audio_level, services),
      metadata_(settings_.nesting_depth, resolver) {
    audio_thread_ = std::thread([this] { audio_thread(); });
    video_thread_ = std::thread([this] { video_thread(); });
}

// shut_down joins both threads before flush empties the queues, so no thread adds to them while
// they are emptied.
input::~input() {
    shut_down();
    flush();
}

// A second call, or a call after both threads have ended, does nothing. stop_ is set before the
// null entries are queued, so a thread woken by one sees it at the top of its loop and leaves.
void input::shut_down() {
    if (!video_thread_.joinable() && !audio_thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    stop();
    if (video_thread_.joinable()) video_thread_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
}

// Empties every queue, then puts one null entry on the video and one on the audio packet queue; a
// null entry wakes the waiting thread without giving it anything to decode.
void input::stop() {
    flush();
    {
        std::lock_guard lock(video_mutex_);
        video_packets_.push_back(nullptr);
    }
    video_condition_.notify_all();
    {
        std::lock_guard lock(audio_mutex_);
        audio_packets_.push_back(nullptr);
    }
    audio_condition_.notify_all();
}

// Admission and drop pacing read their time here: the settings' clock when one is set, else the
// steady clock.
int64_t input::now_ns() const {
    if (settings_.clock_ns != nullptr) return settings_.clock_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void input::request_keyframe() {
    // The request goes to the source as metadata text.
    owner_.route_metadata(keyframe_request_text, 0, false);
    lib::report_message("ZAVR", "*** Dropping a video packet and requesting a keyframe from the source ***");
}

namespace {

// A stream that left its slot hands on nothing more. Asked under the lock of the queue its successor's
// messages go through, so that none of it can follow what the successor handed on.
bool refused_from(stream_seat* seat) {
    // A null seat is never refused; each refusal is counted on the seat.
    if (seat == nullptr || !seat->is_out()) return false;
    seat->refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

// Answers false only for a null message; a message that is queued, refused, dropped or ignored all
// give true. Every queued message holds a reference from retain that the decoding thread or flush
// gives back.
bool input::push_packet(packet_buffer* message, stream_seat* seat) {
    if (message == nullptr) return false;
    const packet_header header = message->header();
    if (header.kind == packet_kind_audio) {
        // While routed, audio and video are not decoded here; metadata still is, as
        // handle_metadata reads the route changes from it.
        if (owner_.is_routed()) return true;
        packet_buffer* removed[max_removed];
        size_t n = 0;
        {
            std::lock_guard lock(audio_mutex_);
            if (refused_from(seat)) return true;
            // Counted before it can be decoded: a frame the application captured is never missing from
            // what the performance call says was received.
            audio_received_.fetch_add(1, std::memory_order_relaxed);
            message->retain();
            // The displaced messages are released after unlocking and count as audio drops.
            n = push_bounded_packet(audio_packets_, audio_packet_bytes_, message, removed);
        }
        audio_condition_.notify_all();
        release_removed(removed, n);
        audio_dropped_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        return true;
    }
    if (header.kind == packet_kind_metadata) {
        packet_buffer* removed[max_removed];
        size_t n = 0;
        {
            std::lock_guard lock(audio_mutex_);
            if (refused_from(seat)) return true;
            metadata_received_.fetch_add(1, std::memory_order_relaxed);
            message->retain();
            const size_t queued = metadata_packets_.size();
            n = push_bounded_packet(metadata_packets_, metadata_packet_bytes_, message, removed);
            // queued is the depth before the push, the one that forced the drop.
            if (n > 0) lib::report_message("ZAVR", "Dropping metadata buffer. Q size is %d", static_cast<int>(queued));
        }
        audio_condition_.notify_all();
        release_removed(removed, n);
        metadata_dropped_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        return true;
    }
    // Any other message kind is accepted and ignored.
    if (header.kind != packet_kind_video) return true;
    if (owner_.is_routed()) return true;

    uint32_t code = 0;
    // The first 4 header bytes hold the FourCC; a shorter header gives 0, which is not one of the
    // gated codes.
    if (message->header_size() >= 4) code = zav_le::load32(message->header_data());
    const bool gated = code == fourcc_H264 || code == fourcc_A264 || code == fourcc_HEVC || code == fourcc_AEVC;
    bool passes = true;
    // While a key-frame wait is on, a message of a gated FourCC passes only if its payload is a
    // key frame.
    if (gated && packet_keyframe_wait_.load(std::memory_order_acquire))
        passes = compressed_payload_is_key(message->part_data(0), message->part_size(0));

    bool was_waiting = true;
    size_t queued = 0;
    const uint64_t bytes = header.message_bytes();
    {
        std::unique_lock lock(video_mutex_);
        if (refused_from(seat)) return true;
        // video_admission_ decides from the queue's depth and bytes, this message's size and the
        // time; an admitted message ends any key-frame wait.
        if (passes && video_admission_.admits(video_packets_.size(), video_packet_bytes_, bytes, now_ns())) {
            packet_keyframe_wait_.store(false, std::memory_order_release);
            message->retain();
            video_received_.fetch_add(1, std::memory_order_relaxed);
            video_packets_.push_back(message);
            video_packet_bytes_ += bytes;
            lock.unlock();
            video_condition_.notify_all();
            return true;
        }
        // A refused gated message starts a key-frame wait; exchange returns the previous state, so
        // only the drop that begins a wait sends a request. An ungated drop leaves was_waiting
        // true and sends none.
        if (gated) was_waiting = packet_keyframe_wait_.exchange(true, std::memory_order_acq_rel);
        queued = video_packets_.size();
    }
    video_dropped_.fetch_add(1, std::memory_order_relaxed);
    // Named by rule, so that a drop can be told from loss on the way.
    if (auto log = owner_.get_logger()) {
        if (passes)
            log->printf(Processing::ZAV::Config::log_warning,
                        "video message dropped: %zu wait for the decoder (receiver queue)", queued);
        else
            log->printf(Processing::ZAV::Config::log_info, "video message dropped: waiting for a key frame");
    }
    if (!was_waiting) request_keyframe();
    return true;
}

// Counts one drop for the message's kind and logs it, paced; an unknown kind is neither counted
// nor logged, and metadata keeps the default medium name.
void input::drop_oversized(uint16_t kind, uint64_t payload_bytes, uint64_t limit, int transport) {
    const char* medium = "metadata";
    if (kind == packet_kind_video) {
        medium = "video";
        video_dropped_.fetch_add(1, std::memory_order_relaxed);
    } else if (kind == packet_kind_audio) {
        medium = "audio";
        audio_dropped_.fetch_add(1, std::memory_order_relaxed);
    } else if (kind == packet_kind_metadata) {
        metadata_dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        return;
    }
    // A source sending nothing else must not flood the log: a line at most every 10 s.
    constexpr int64_t log_interval_ns = int64_t{10} * 1000000000;
    uint64_t unsaid = 0;
    {
        std::lock_guard lock(oversize_log_mutex_);
        const int64_t now = lib::clock_ns();
        // A zero oversize_logged_ns_ means no line yet, so the first drop always logs. Example: a
        // line at 0 s, drops at 3 s and 7 s, then a drop at 12 s logs with 2 more since the last
        // line.
        if (oversize_logged_ns_ != 0 && now - oversize_logged_ns_ < log_interval_ns) {
            ++oversize_unsaid_;
            return;
        }
        oversize_logged_ns_ = now;
        unsaid = oversize_unsaid_;
        oversize_unsaid_ = 0;
    }
    if (auto log = owner_.get_logger())
        log->printf(Processing::ZAV::Config::log_warning,
                    "%s: %s message dropped: a payload of %llu bytes is more than its frame header can need "
                    "(%llu), over %s; %llu more such messages since the last line",
                    owner_.get_source_name().c_str(), medium, static_cast<unsigned long long>(payload_bytes),
                    static_cast<unsigned long long>(limit), transport_name(transport),
                    static_cast<unsigned long long>(unsaid));
}

// One thread serves both audio and metadata, taking audio first whenever both queues hold
// something. A message may give several frames: decode_packet gives the first, next_frame each
// further one, and every frame starts from fresh defaults.
void input::audio_thread() {
    lib::set_thread_name("zavr:audio");
    while (!stop_.load(std::memory_order_acquire)) {
        packet_buffer* message = nullptr;
        {
            std::unique_lock lock(audio_mutex_);
            // The null stop entry counts as an entry, so stop always wakes this wait.
            audio_condition_.wait(lock, [&] { return !audio_packets_.empty() || !metadata_packets_.empty(); });
            const bool audio = !audio_packets_.empty();
            std::deque<packet_buffer*>& queue = audio ? audio_packets_ : metadata_packets_;
            message = queue.front();
            queue.pop_front();
            (audio ? audio_packet_bytes_ : metadata_packet_bytes_) -= bytes_of(message);
        }
        // A null entry carries nothing; the loop goes back to test stop_.
        if (message == nullptr) continue;
        if (message->header().kind == packet_kind_audio) {
            ZAVlib_audio_frame_v3_t frame = fresh_audio_frame();
            if (audio_.decode_packet(*message, frame)) {
                do {
                    push_audio_frame(frame);
                    frame = fresh_audio_frame();
                } while (audio_.next_frame(frame));
            }
        } else {
            handle_metadata(*message);
        }
        // Gives back the reference that push_packet took.
        message->release();
    }
}

// Stamps the frame, queues it for capture, bounded by count and bytes, and frees any frames the
// push displaced.
void input::push_audio_frame(ZAVlib_audio_frame_v3_t& frame) {
    audio_.stamp_timestamp(frame);
    const queued_audio_frame entry{frame, held_bytes(frame)};
    // Freed after unlocking: unmapping a large buffer takes a while.
    std::array<ZAVlib_audio_frame_v3_t, max_queued_frames + 1> removed;
    size_t dropped = 0;
    bool due = false;
    uint64_t unsaid = 0;
    size_t waiting = 0;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(capture_mutex_);
        push_bounded(audio_frames_, audio_frame_bytes_, max_queued_frames, max_queued_audio_frame_bytes, entry,
                     [&](const queued_audio_frame& oldest) { removed[dropped++] = oldest.frame; });
        // due says whether this drop may be logged now, and unsaid how many drops went unlogged
        // before it.
        if (dropped != 0) due = audio_capture_drops_.due(now_ns(), unsaid);
        waiting = audio_frames_.size();
        bytes = audio_frame_bytes_;
    }
    capture_condition_.notify_all();
    if (dropped == 0) return;
    // Each displaced frame's buffer goes back through the decoder; these count as audio drops
    // alongside the packet queue's.
    for (size_t i = 0; i < dropped; ++i) audio_.free_frame(removed[i], false);
    audio_dropped_.fetch_add(static_cast<int64_t>(dropped), std::memory_order_relaxed);
    log_capture_drop("audio", dropped, due, unsaid, waiting, bytes);
}

// Named by rule, as the other drops are; paced, as a source can make every frame a drop.
void input::log_capture_drop(const char* medium, size_t dropped, bool due, uint64_t unsaid, size_t waiting,
                             uint64_t bytes) {
    // Logs nothing unless the pacer said the drop was due.
    if (!due) return;
    if (auto log = owner_.get_logger())
        log->printf(Processing::ZAV::Config::log_warning,
                    "%s: %s frames dropped: %zu, as %zu of %llu bytes wait for capture (capture queue); "
                    "%llu more such drops since the last line",
                    owner_.get_source_name().c_str(), medium, dropped, waiting, static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(unsaid));
}

// Parses one metadata message, then applies what it changed: wakes captures on a status change and
// hands new route, failover and multicast targets to the owner. The frame is queued for capture
// only when parse says it is to be delivered.
void input::handle_metadata(packet_buffer& message) {
    ZAVlib_metadata_frame_t frame{0, INT64_MAX, nullptr};
    const bool deliver = metadata_.parse(message, frame, owner_.is_routed());
    if (metadata_.test_status_change(false)) {
        // Under the mutex, so a capture between its test and its wait cannot miss it.
        std::lock_guard lock(capture_mutex_);
        capture_condition_.notify_all();
    }
    if (metadata_.route_changed()) {
        std::string name, address;
        uint32_t ipv4 = 0;
        uint16_t port = 0;
        metadata_.take_route_target(name, address, ipv4, port);
        owner_.set_route_target(name, address, ipv4, port);
    }
    if (metadata_.failover_changed()) {
        std::string name, address;
        metadata_.take_failover_target(name, address);
        owner_.set_failover_target(name, address);
    }
    if (metadata_.multicast_changed()) {
        multicast_target targets[multicast_stream_count];
        metadata_.take_multicast_targets(targets);
        owner_.set_stream_targets(targets);
    }
    if (!deliver) return;
    std::array<const char*, max_queued_frames + 1> removed;  // freed after unlocking, as for audio
    size_t dropped = 0;
    bool due = false;
    uint64_t unsaid = 0;
    size_t waiting = 0;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(capture_mutex_);
        // The displaced texts are freed after unlocking and count as metadata drops.
        push_bounded(metadata_frames_, metadata_frame_bytes_, max_queued_frames, max_queued_metadata_frame_bytes, frame,
                     [&](const ZAVlib_metadata_frame_t& oldest) { removed[dropped++] = oldest.text; });
        if (dropped != 0) due = metadata_capture_drops_.due(now_ns(), unsaid);
        waiting = metadata_frames_.size();
        bytes = metadata_frame_bytes_;
    }
    capture_condition_.notify_all();
    if (dropped == 0) return;
    for (size_t i = 0; i < dropped; ++i) free_frame_text(removed[i]);
    metadata_dropped_.fetch_add(static_cast<int64_t>(dropped), std::memory_order_relaxed);
    log_capture_drop("metadata", dropped, due, unsaid, waiting, bytes);
}

// After each take it reports the new depth and the time to video_admission_, so admission in
// push_packet follows how fast the decoder drains. A failed decode asks the decoder whether a key
// frame is needed, and each message sends at most one request.
void input::video_thread() {
    lib::set_thread_name("zavr:video");
    while (!stop_.load(std::memory_order_acquire)) {
        packet_buffer* message = nullptr;
        {
            std::unique_lock lock(video_mutex_);
            video_condition_.wait(lock, [&] { return !video_packets_.empty(); });
            message = video_packets_.front();
            video_packets_.pop_front();
            video_packet_bytes_ -= bytes_of(message);
            // Reported under the lock, so admission never sees a depth that has already changed
            // again.
            video_admission_.taken(video_packets_.size(), now_ns());
        }
        if (message == nullptr) continue;
        bool keyframe_request = false;
        ZAVlib_video_frame_v2_t frame = fresh_video_frame();
        if (video_.decode_packet(*message, frame)) {
            // The FourCC is passed to next_picture, which yields any further pictures of the same
            // message.
            const uint32_t code = message->header_size() >= 4 ? zav_le::load32(message->header_data()) : 0;
            do {
                queue_video_frame(frame, keyframe_request);
                frame = fresh_video_frame();
            } while (video_.next_picture(code, frame));
        } else {
            keyframe_request = video_.keyframe_needed();
        }
        if (keyframe_request) request_keyframe();
        message->release();
    }
}

// Compressed frames are never evicted from the capture queue: when it is full the new frame is
// dropped and a key-frame wait begins, during which every non-key compressed frame is dropped too.
// An uncompressed frame ends any wait and, when the queue is full, displaces the oldest frame.
void input::queue_video_frame(ZAVlib_video_frame_v2_t& frame, bool& keyframe_request) {
    video_.stamp_timestamp(frame);
    // Smoothing runs only for interleaved frames while fields are disallowed; adjusted clears that
    // setting when compressed video is requested.
    if (settings_.fields_disallowed && frame.field_mode == ZAVlib_frame_format_type_interleaved)
        smooth_interleaved_frame(frame);
    bool appended = false;
    bool awaiting_key = false;
    int64_t dropped = 0;
    {
        std::lock_guard lock(capture_mutex_);
        if (!video_frame_is_uncompressed(frame)) {
            if (video_frames_.size() >= max_video_frames) {
                frame_keyframe_wait_ = true;
                video_.free_frame(frame, false);
                dropped = 1;
                keyframe_request = true;
            } else if (frame_keyframe_wait_ && !video_frame_is_key(frame)) {
                video_.free_frame(frame, false);
                dropped = 1;
                awaiting_key = true;
                keyframe_request = true;
            } else {
                frame_keyframe_wait_ = false;
                video_frames_.push_back(frame);
                appended = true;
            }
        } else {
            frame_keyframe_wait_ = false;
            if (video_frames_.size() >= max_video_frames) {
                video_.free_frame(video_frames_.front(), false);
                video_frames_.pop_front();
                dropped = 1;
            }
            video_frames_.push_back(frame);
            appended = true;
        }
    }
    // Drops are counted and logged after the capture lock is released.
    if (dropped != 0) {
        video_dropped_.fetch_add(dropped, std::memory_order_relaxed);
        // Named by rule, so that a drop can be told from loss on the way.
        if (auto log = owner_.get_logger()) {
            if (awaiting_key)
                log->printf(Processing::ZAV::Config::log_info, "video frame dropped: waiting for a key frame");
            else
                log->printf(Processing::ZAV::Config::log_warning,
                            "video frame dropped: %zu wait for capture (capture queue)", max_video_frames);
        }
    }
    if (appended) capture_condition_.notify_all();
}

// Returns the kind of frame taken. It serves whichever requested queue is longest, ties going to
// video, then audio, then metadata: 2 video, 5 audio and 5 metadata give bar 5 and return audio. A
// status change comes before any frame, and a pending abort from wake_capture is consumed and
// returns none.
int input::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                      uint32_t timeout_ms, bool planar_float_only) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(capture_mutex_);
    if (capture_abort_) {
        capture_abort_ = false;
        return ZAVlib_frame_type_none;
    }
    for (;;) {
        if (metadata_.test_status_change(true)) return capture_status_change;
        const size_t v = video != nullptr ? video_frames_.size() : 0;
        size_t a = audio != nullptr ? audio_frames_.size() : 0;
        const size_t m = metadata != nullptr ? metadata_frames_.size() : 0;
        // bar is at least 1, so an empty or unrequested queue never matches.
        size_t bar = std::max<size_t>({v, a, m, 1});
        if (video != nullptr && v >= bar) {
            *video = video_frames_.front();
            video_frames_.pop_front();
            return ZAVlib_frame_type_video;
        }
        if (audio != nullptr && a >= bar) {
            ZAVlib_audio_frame_v3_t frame = audio_frames_.front().frame;
            audio_frame_bytes_ -= audio_frames_.front().bytes;
            audio_frames_.pop_front();
            // With planar_float_only, an audio frame of another FourCC is freed here and never
            // reaches the caller.
            if (!planar_float_only || frame.fourcc_code == fourcc_FLTp) {
                *audio = frame;
                return ZAVlib_frame_type_audio;
            }
            audio_.free_frame(frame, false);
        }
        if (metadata != nullptr && m >= bar) {
            *metadata = metadata_frames_.front();
            metadata_frame_bytes_ -= bytes_of(*metadata);
            metadata_frames_.pop_front();
            return ZAVlib_frame_type_metadata;
        }
        if (timeout_ms == 0) return ZAVlib_frame_type_none;
        // 0xFFFFFFFF waits without a limit. Any other timeout runs from the start of the call, so
        // wakeups without a frame do not extend it.
        if (timeout_ms == 0xFFFFFFFFu) {
            capture_condition_.wait(lock);
        } else {
            const auto deadline = start + std::chrono::milliseconds(timeout_ms);
            if (std::chrono::steady_clock::now() >= deadline) return ZAVlib_frame_type_none;
            capture_condition_.wait_until(lock, deadline);
        }
        // wake_capture ends the wait even when no frame arrived.
        if (capture_abort_) {
            capture_abort_ = false;
            return ZAVlib_frame_type_none;
        }
    }
}

// Captures through capture_v3 with planar float only, then copies the v3 fields into the older
// audio layout; its data pointer is the v3 buffer itself.
int input::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                      uint32_t timeout_ms) {
    ZAVlib_audio_frame_v3_t v3{};
    const int type = capture_v3(video, audio != nullptr ? &v3 : nullptr, metadata, timeout_ms, true);
    if (type == ZAVlib_frame_type_audio) {
        audio->rate_hz = v3.rate_hz;
        audio->channels = v3.channels;
        audio->samples = v3.samples;
        audio->timecode = v3.timecode;
        audio->data = reinterpret_cast<float*>(v3.data);
        audio->stride_bytes = v3.stride_bytes;
        audio->metadata = v3.metadata;
        audio->timestamp = v3.timestamp;
    }
    return type;
}

// The flag is set under the capture lock, so a capture between its test and its wait cannot miss
// it; with no capture waiting, the next one returns none at once.
void input::wake_capture() {
    {
        std::lock_guard lock(capture_mutex_);
        capture_abort_ = true;
    }
    capture_condition_.notify_all();
}

void input::flush() {
    // Takes all three locks together, so neither decoding thread nor a capture sees the queues
    // half emptied. Every frame buffer, text and packet reference goes back and each byte count
    // restarts at zero; the counters are kept.
    std::scoped_lock lock(capture_mutex_, video_mutex_, audio_mutex_);
    for (auto& f : video_frames_) video_.free_frame(f, false);
    video_frames_.clear();
    for (auto& f : metadata_frames_) free_frame_text(f.text);
    metadata_frames_.clear();
    metadata_frame_bytes_ = 0;
    for (auto& f : audio_frames_) audio_.free_frame(f.frame, false);
    audio_frames_.clear();
    audio_frame_bytes_ = 0;
    release_all(video_packets_);
    video_packet_bytes_ = 0;
    release_all(audio_packets_);
    audio_packet_bytes_ = 0;
    release_all(metadata_packets_);
    metadata_packet_bytes_ = 0;
}

// Either pointer may be null. Received counts are taken when a message is queued, and drops cover
// the packet queues, capture queues, admission and oversized messages.
void input::get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) const {
    if (total != nullptr) {
        total->video_frames = video_received_.load(std::memory_order_relaxed);
        total->audio_frames = audio_received_.load(std::memory_order_relaxed);
        total->metadata_frames = metadata_received_.load(std::memory_order_relaxed);
    }
    if (dropped != nullptr) {
        dropped->video_frames = video_dropped_.load(std::memory_order_relaxed);
        dropped->audio_frames = audio_dropped_.load(std::memory_order_relaxed);
        dropped->metadata_frames = metadata_dropped_.load(std::memory_order_relaxed);
    }
}

void input::get_queue(ZAVlib_recv_queue_t* queue) {
    if (queue == nullptr) return;
    // Read under the capture lock, so the three sizes come from one moment.
    std::lock_guard lock(capture_mutex_);
    queue->video_frames = static_cast<int32_t>(video_frames_.size());
    queue->audio_frames = static_cast<int32_t>(audio_frames_.size());
    queue->metadata_frames = static_cast<int32_t>(metadata_frames_.size());
}

void input::free_video(const ZAVlib_video_frame_t* frame) {
    if (frame == nullptr) return;
    // The free call takes the frame by non-const reference, so it is given a copy of the caller's
    // const frame; the same holds for every free below.
    ZAVlib_video_frame_t copy = *frame;
    video_.free_frame_v1(copy);
}

void input::free_video_v2(const ZAVlib_video_frame_v2_t* frame) {
    if (frame == nullptr) return;
    ZAVlib_video_frame_v2_t copy = *frame;
    video_.free_frame(copy, false);
}

void input::free_audio(const ZAVlib_audio_frame_t* frame) {
    if (frame == nullptr) return;
    ZAVlib_audio_frame_t copy = *frame;
    audio_.free_frame_v1(copy);
}

void input::free_audio_v2(const ZAVlib_audio_frame_v2_t* frame) {
    if (frame == nullptr) return;
    ZAVlib_audio_frame_v2_t copy = *frame;
    audio_.free_frame_v2(copy);
}

void input::free_audio_v3(const ZAVlib_audio_frame_v3_t* frame) {
    if (frame == nullptr) return;
    ZAVlib_audio_frame_v3_t copy = *frame;
    audio_.free_frame(copy, false);
}

void input::free_metadata(const ZAVlib_metadata_frame_t* frame) {
    if (frame == nullptr) return;
    // A metadata frame owns only its text.
    free_frame_text(frame->text);
}

void input::free_string(const char* text) { std::free(const_cast<char*>(text)); }

}  // namespace zav::reference::recv
