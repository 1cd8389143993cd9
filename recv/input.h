// The receiver's input: takes every message the control connection and the stream inputs deliver,
// queues it by medium, decodes it on its own threads ("zavr:audio" first, then "zavr:video"), and keeps
// the decoded frames in three bounded capture queues for the application's capture calls.
//
// Bounds: video packets are admitted while fewer than 10 wait, or, while the decoder keeps up, in a
// burst of up to 64 (video_admission.h: a retransmitting transport catches up in bursts), and never
// beyond 64 MiB together unless one message alone is larger; a refused gated compressed packet sets a
// keyframe wait and asks the source for a key frame once per episode. Audio and metadata packets hold
// at most 65 and, unless one alone is larger, max_queued_packet_bytes each (the oldest go). Captured
// audio and metadata frames likewise hold at most 65 and, unless one alone is larger,
// max_queued_audio_frame_bytes and max_queued_metadata_frame_bytes (buffers and texts; the oldest go,
// counted as dropped, a line at most every 10 s for each queue). Captured video holds at most 10 frames
// and no byte bound: ten real 8K frames are legitimately large, and no decoded picture passes what the
// codecs take (max_video_pixels in codecs/codec_interface.h, twice an 8K picture): a larger one
// declared gives no frame, or the placeholder picture. Messages whose payload passes what their first
// part can need never get here: the connection and the stream inputs drop them and report them to
// drop_oversized, which counts them as dropped and logs them (a line at most every 10 s, with the
// number left unsaid).
// Kinds other than video, audio and metadata are ignored. While the receiver follows a routing target
// its own video and audio are ignored, metadata is still read. A message from a stream input that has
// left its slot (stream_seat) is refused, judged under its queue's lock, so nothing of a replaced stream
// follows what its successor queued.
//
// Threads: push_packet from any delivering thread; capture, free, flush and queries from any
// application thread; destruction must not overlap a capture, free or query of the same input.
// Lock order: at most one of the capture, video and audio mutexes at a time, except flush, which takes
// all three together; a frame freed under the capture mutex takes the allocator's lock inside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "foundation/log_pacer.h"
#include "recv/codec_seam.h"
#include "recv/placeholder_picture.h"
#include "recv/receive_audio.h"
#include "recv/receive_video.h"
#include "recv/receiver_owner.h"
#include "recv/source_metadata_state.h"
#include "recv/video_admission.h"
#include "zav/zav_records.h"

class packet_buffer;

namespace zav::reference::recv {

struct input_settings {
    video_output_settings video;
    bool fields_disallowed = false;
    int32_t compressed_audio_level = 0;
    int32_t nesting_depth = 8;
    // The clock of the video admission rule (video_admission.h); null: the steady clock. Tests set it.
    int64_t (*clock_ns)() = nullptr;
};

// Capture results beside the exported frame types.
inline constexpr int capture_status_change = 100;

// Queue bounds.
inline constexpr size_t max_video_packets = video_admission::burst_packets;  // never more wait
inline constexpr size_t max_queued_packets = 64;  // audio and metadata: a push finding more drops the oldest
// Audio and metadata packet bytes each queue holds; the oldest go to make room (a single message stays).
inline constexpr uint64_t max_queued_packet_bytes = uint64_t{32} << 20;
inline constexpr size_t max_video_frames = 10;
inline constexpr size_t max_queued_frames = 64;  // audio and metadata frames, as for packets
// Bytes of captured audio (buffers and texts) and of captured metadata texts each queue holds; the
// oldest go to make room (a single frame stays). Decoded audio takes twice the bytes of its 16-bit
// samples on the wire.
inline constexpr uint64_t max_queued_audio_frame_bytes = 2 * max_queued_packet_bytes;
inline constexpr uint64_t max_queued_metadata_frame_bytes = max_queued_packet_bytes;

// A captured audio frame with the bytes it holds.
struct queued_audio_frame {
    ZAVlib_audio_frame_v3_t frame;
    uint64_t bytes;
};

class input {
public:
    // services: kept by reference for the input's life.
    input(receiver_owner& owner, const input_settings& settings,
          const codec_services& services = framework_codec_services(),
          std::span<const uint8_t> placeholder = placeholder_picture_bytes(),
          source_metadata_state::address_resolver resolver = nullptr);
    ~input();
    // Ends both threads and waits for them; later calls do nothing. The owner calls it before it drops
    // the input: the threads call back into the owner, which reaches the input through that pointer.
    void shut_down();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    // False only for a null message (the end of a connection); true for every message, queued or not.
    // seat: the delivering stream's (null for the control connection); a message of a stream that is out
    // by the time its queue's lock is taken is refused and counted there.
    bool push_packet(packet_buffer* message, stream_seat* seat = nullptr);
    // A message of this kind that never reached push_packet: its payload passed the limit of its first
    // part. Counted as dropped and logged.
    void drop_oversized(uint16_t kind, uint64_t payload_bytes, uint64_t limit, int transport);

    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms, bool planar_float_only = false);
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    void wake_capture();
    void flush();
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) const;
    void get_queue(ZAVlib_recv_queue_t* queue);

    void free_video(const ZAVlib_video_frame_t* frame);
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame);
    void free_audio(const ZAVlib_audio_frame_t* frame);
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame);
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame);
    void free_metadata(const ZAVlib_metadata_frame_t* frame);
    void free_string(const char* text);

    bool passes_compressed_video() const { return video_.compressed_level_above_zero(); }
    void set_video_codec_flags(uint64_t flags) { video_.set_codec_flags(flags); }
    int32_t sender_protocol_version() const { return metadata_.sender_protocol_version(); }
    void reset_sender_protocol_version() { metadata_.reset_sender_protocol_version(); }

    bool ptz_is_supported() const { return metadata_.ptz_is_supported(); }
    bool kvm_is_supported() const { return metadata_.kvm_is_supported(); }
    bool recording_is_supported() const { return metadata_.recording_is_supported(); }
    bool recording_is_recording() const { return metadata_.recording_is_recording(); }
    char* get_web_control() const { return metadata_.get_web_control(); }
    char* recording_get_filename() const { return metadata_.recording_get_filename(); }
    char* recording_get_error() const { return metadata_.recording_get_error(); }
    bool recording_get_times(ZAVlib_recv_recording_time_t* times) const { return metadata_.recording_get_times(times); }

private:
    void audio_thread();
    void video_thread();
    void handle_metadata(packet_buffer& message);
    void push_audio_frame(ZAVlib_audio_frame_v3_t& frame);
    void log_capture_drop(const char* medium, size_t dropped, bool due, uint64_t unsaid, size_t waiting,
                          uint64_t bytes);
    void queue_video_frame(ZAVlib_video_frame_v2_t& frame, bool& keyframe_request);
    void request_keyframe();
    void stop();
    int64_t now_ns() const;

    receiver_owner& owner_;
    const input_settings settings_;
    receive_video_state video_;
    receive_audio_state audio_;
    source_metadata_state metadata_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> packet_keyframe_wait_{false};
    bool frame_keyframe_wait_ = false;  // under capture_mutex_

    std::mutex video_mutex_;
    std::condition_variable video_condition_;
    std::deque<packet_buffer*> video_packets_;
    uint64_t video_packet_bytes_ = 0;  // message bytes in video_packets_
    video_admission video_admission_;

    std::mutex audio_mutex_;
    std::condition_variable audio_condition_;
    std::deque<packet_buffer*> audio_packets_;
    std::deque<packet_buffer*> metadata_packets_;
    uint64_t audio_packet_bytes_ = 0;     // message bytes in audio_packets_
    uint64_t metadata_packet_bytes_ = 0;  // message bytes in metadata_packets_

    std::mutex capture_mutex_;
    std::condition_variable capture_condition_;
    std::deque<ZAVlib_video_frame_v2_t> video_frames_;
    std::deque<queued_audio_frame> audio_frames_;
    std::deque<ZAVlib_metadata_frame_t> metadata_frames_;
    uint64_t audio_frame_bytes_ = 0;     // bytes held by audio_frames_
    uint64_t metadata_frame_bytes_ = 0;  // text bytes in metadata_frames_
    Processing::ZAV::Plugins::Lib::log_pacer audio_capture_drops_;
    Processing::ZAV::Plugins::Lib::log_pacer metadata_capture_drops_;
    bool capture_abort_ = false;

    std::atomic<int64_t> video_received_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_received_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_received_{0}, metadata_dropped_{0};

    std::mutex oversize_log_mutex_;
    int64_t oversize_logged_ns_ = 0;  // steady clock; 0: nothing logged yet
    uint64_t oversize_unsaid_ = 0;

    std::thread audio_thread_;
    std::thread video_thread_;
};

}  // namespace zav::reference::recv
