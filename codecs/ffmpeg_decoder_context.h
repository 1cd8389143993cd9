// One FFmpeg decoder context fed one packet per frame: the part the AAC decoder (audio_decoders.h) and
// the video decoder (ffmpeg_video_decoder.h) share. It owns the context, the reused packet and the
// frame that receives each decoded picture or block; the caller picks the decoder, sets the context's
// own fields between allocate and open, and keeps its frames' timing.
//
// Outside input: the frame's coded data is copied with FFmpeg's zero padding behind it, since FFmpeg's
// parsers read past the end; empty coded data is refused (an empty packet would start draining), and
// so is coded data too large for FFmpeg's int sizes; extra data that large is ignored. Extra data is
// handed over at set-up
// and, when a later key frame brings different extra data, as new-extra-data side data of its packet.
//
// Errors stay with the call that met them: a refused packet fails that send and a decoder error fails
// that receive; nothing is carried over, so every later frame's packet still reaches FFmpeg (a lost
// packet could cost the reference pictures up to the next key frame). Only for builds with the FFmpeg
// headers, and only after the loader said FFmpeg is available. One thread at a time.
#pragma once

#if defined(ZAV_HAVE_FFMPEG)

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_functions.h"

namespace Processing::ZAV::Codecs::details {

class ffmpeg_decoder_context {
public:
    ffmpeg_decoder_context() = default;
    ~ffmpeg_decoder_context();
    ffmpeg_decoder_context(const ffmpeg_decoder_context&) = delete;
    ffmpeg_decoder_context& operator=(const ffmpeg_decoder_context&) = delete;

    // Set-up, in this order; each gives false on failure, and a context whose set-up failed is not used.
    // allocate: the context for `decoder` (null: false); the caller then sets the context's fields.
    bool allocate(const AVCodec* decoder);
    // The first frame's extra data, copied into FFmpeg's own allocation (freed with the context); empty:
    // nothing to do.
    bool set_extra_data(located_bytes extra);
    // Low delay, packet and frame, then the decoder opens.
    bool open();

    // Sends one frame as one packet: its coded data with the header's key flag and time stamps, and, on
    // a key frame, `extra` as side data when it differs from the extra data handed over last. When it
    // fails, last_error() is FFmpeg's code if FFmpeg refused the packet, 0 if it never reached FFmpeg
    // (coded data empty or too large, no memory for the side data).
    bool send(const compressed_packet_header& header, located_bytes coded, located_bytes extra);

    enum class received { frame, not_yet, error };
    // The next decoded picture or block into frame(); not_yet when FFmpeg needs more packets first.
    received receive();
    // FFmpeg's code of the last send that failed in FFmpeg or receive that gave error, and its text.
    int last_error() const { return last_error_; }
    std::string last_error_text() const;

    AVCodecContext* context() const { return context_; }
    const AVFrame* frame() const { return frame_; }

private:
    const AVCodec* decoder_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> data_;        // the current packet's coded data and padding
    std::vector<uint8_t> last_extra_;  // the extra data of set-up or of the last packet FFmpeg took with it
    int last_error_ = 0;
};

}  // namespace Processing::ZAV::Codecs::details

#endif
