// Turns received audio messages into planar-float (or, by the colour setting, compressed) frames
// with buffers from the audio allocator, through an audio holder, and keeps timestamps advancing
// from sample counts.
//
// Outside input: a first part shorter than the header gives no frame; the metadata text is read to
// its NUL but never past the first part; sample and channel counts of 0 or below give no frame.
//
// Threads: "zavr:audio" only, except free_frame* (any thread; the allocator is thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recv/codec_seam.h"
#include "recv/frame_building.h"
#include "zav/zav_records.h"

class packet_buffer;

namespace zav::reference::recv {

class audio_frame_allocator;

class receive_audio_state {
public:
    receive_audio_state(audio_frame_allocator& allocator, int32_t compressed_audio_level,
                        const codec_services& services);
    ~receive_audio_state();
    receive_audio_state(const receive_audio_state&) = delete;
    receive_audio_state& operator=(const receive_audio_state&) = delete;

    bool decode_packet(const packet_buffer& message, ZAVlib_audio_frame_v3_t& frame);
    bool next_frame(ZAVlib_audio_frame_v3_t& frame);
    void stamp_timestamp(ZAVlib_audio_frame_v3_t& frame);
    void free_frame(ZAVlib_audio_frame_v3_t& frame, bool keep_buffer);
    void free_frame_v2(ZAVlib_audio_frame_v2_t& frame);
    void free_frame_v1(ZAVlib_audio_frame_t& frame);

private:
    bool read_frame_header(const packet_buffer& message, codec_audio_format& format);
    bool pass_compressed(const packet_buffer& message, const codec_audio_format& format,
                         ZAVlib_audio_frame_v3_t& frame);

    audio_frame_allocator& allocator_;
    const int32_t level_;
    const codec_services& services_;
    timestamp_pacer pacer_;
    std::unique_ptr<audio_holder> holder_;
    codec_audio_format pending_;
    std::string metadata_;
};

}  // namespace zav::reference::recv
