// Turns received video messages into the frames an application captures: reads the frame header,
// keeps compressed video out until a key frame after a gap, decodes through a video holder or hands
// the payload over compressed (by the receiver's colour setting), chooses the delivered FourCC,
// weaves or passes fields, fills a ZAVlib_video_frame_v2_t with a buffer from the video allocator,
// and keeps timestamps advancing.
//
// Outside input: a first part shorter than the header gives no frame, the metadata text is read to
// its NUL but never past the first part, sizes of 0 or below give no frame, and a compressed payload
// without a valid 44-byte header is not a key frame. A stream no codec accepts shows the placeholder
// picture at the stream's rate; a frame the accepted codec fails on is dropped.
//
// Threads: everything runs on "zavr:video" except free_frame (any thread; the allocator is
// thread-safe), set_codec_flags and compressed_level_above_zero (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codecs/codec_interface.h"
#include "recv/codec_seam.h"
#include "recv/frame_building.h"
#include "zav/zav_records.h"

class packet_buffer;

namespace zav::reference::recv {

class video_frame_allocator;

// What the receiver's colour setting asks of its video.
struct video_output_settings {
    int32_t video_format = 2;        // selector for pictures without alpha
    int32_t video_format_alpha = 1;  // selector for pictures with alpha
    bool natural_depth = false;
    bool keep_fields = false;
    int32_t compressed_video_level = 0;
};

// The output settings of an exported colour format; false for a value the receive create call refuses.
bool video_settings_for_colour_format(int32_t colour_format, video_output_settings& video, int32_t& audio_level);

// A video codec over the holder that shows a placeholder picture while no codec accepts the stream.
class video_decoder : public Processing::ZAV::Codecs::codec_interface::video {
public:
    // placeholder: a progressive 1920x1080 "TVK2" picture; empty for none.
    video_decoder(const codec_services& services, uint64_t flags, std::span<const uint8_t> placeholder);
    ~video_decoder() override;
    video_decoder(const video_decoder&) = delete;
    video_decoder& operator=(const video_decoder&) = delete;
    bool decode(codec_video_format& output, const codec_video_format& input, const uint8_t* payload, uint32_t size);
    bool get_frame(codec_video_format& pending, const codec_video_format& wanted, uint8_t* buffer, int32_t stride);
    // The same two calls through the codec interface: a count outside 0..2^32-1 or a stride outside
    // 0..2^31-1 is refused with `out` zeroed.
    bool process(Processing::ZAV::Codecs::codec_video_format& out,
                 const Processing::ZAV::Codecs::codec_video_format& in, uint8_t* payload, int64_t count) override;
    bool get_frame(Processing::ZAV::Codecs::codec_video_format& out,
                   const Processing::ZAV::Codecs::codec_video_format& request, uint8_t* dst,
                   int64_t dst_count) override;
    uint64_t flags() const { return flags_; }
    bool showing_placeholder() const { return placeholder_holder_ != nullptr; }

private:
    const codec_services& services_;
    const uint64_t flags_;
    std::unique_ptr<video_holder> primary_;
    std::unique_ptr<video_holder> placeholder_holder_;
    codec_video_format last_input_;
    codec_video_format placeholder_format_;
    std::span<const uint8_t> placeholder_;
};

class receive_video_state {
public:
    receive_video_state(video_frame_allocator& allocator, const video_output_settings& settings,
                        const codec_services& services, std::span<const uint8_t> placeholder);
    ~receive_video_state();
    receive_video_state(const receive_video_state&) = delete;
    receive_video_state& operator=(const receive_video_state&) = delete;

    // A frame was produced from the message.
    bool decode_packet(const packet_buffer& message, ZAVlib_video_frame_v2_t& frame);
    // A further frame of the same message was produced.
    bool next_picture(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame);
    bool keyframe_needed() const { return keyframe_needed_; }
    void stamp_timestamp(ZAVlib_video_frame_v2_t& frame);
    void free_frame(ZAVlib_video_frame_v2_t& frame, bool keep_buffer);
    void free_frame_v1(ZAVlib_video_frame_t& frame);
    void set_codec_flags(uint64_t flags) { wanted_flags_.store(flags, std::memory_order_relaxed); }
    bool compressed_level_above_zero() const { return settings_.compressed_video_level > 0; }
    // Whether the FourCC is decoded (rather than passed on compressed) at this receiver's level.
    bool decodes_fourcc(uint32_t fourcc) const;
    const video_decoder* decoder() const { return decoder_.get(); }

private:
    bool read_frame_header(const packet_buffer& message, codec_video_format& format);
    bool pass_compressed(const packet_buffer& message, const codec_video_format& format,
                         ZAVlib_video_frame_v2_t& frame);
    bool deliver_picture(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame);
    bool decode_into_scratch(const codec_video_format& wanted, int64_t bytes_per_pixel);
    // Has the decoder write the picture into the frame from row `first_row` on, at `row_step` times the
    // frame's stride (2: one field of a woven frame). A failure drops the picture and the frame.
    bool write_picture(ZAVlib_video_frame_v2_t& frame, const codec_video_format& wanted, int64_t first_row,
                       int64_t row_step);
    void free_held();

    video_frame_allocator& allocator_;
    const video_output_settings settings_;
    const codec_services& services_;
    std::span<const uint8_t> placeholder_;
    timestamp_pacer pacer_;
    std::unique_ptr<video_decoder> decoder_;
    std::unique_ptr<frame_gate> gate_;
    codec_video_format decoded_;
    std::string metadata_;  // the current message's metadata text (decoded_.metadata points here)
    ZAVlib_video_frame_v2_t held_{};
    std::vector<uint8_t> scratch_;
    bool keyframe_needed_ = false;
    std::atomic<uint64_t> wanted_flags_{4};
};

// Key frame: the flag of a compressed frame's 44-byte header; always true for other FourCCs.
bool video_frame_is_key(const ZAVlib_video_frame_v2_t& frame);
// Not one of the gated compressed FourCCs ("H264", "A264", "HEVC", "AEVC" in either case).
bool video_frame_is_uncompressed(const ZAVlib_video_frame_v2_t& frame);
// Smooths an interleaved frame's planes in place and marks it progressive.
void smooth_interleaved_frame(ZAVlib_video_frame_v2_t& frame);

}  // namespace zav::reference::recv
