/*
 * Wraps one FFmpeg decoder: its context, plus a packet and a frame reused for every call, all
 * reached through the ffmpeg_api() table and freed in the destructor. The calls must run in order:
 * allocate, set_extra_data for configuration known up front, open, then send and receive per
 * frame. Coded data is copied into an owned buffer with FFmpeg's zero padding behind it. Extra
 * data that changes on a key frame reaches the decoder as packet side data, and last_extra_
 * records what the decoder already has, so identical bytes are not sent again.
 */
#include "codecs/ffmpeg_decoder_context.h"

#if defined(ZAV_HAVE_FFMPEG)

#include <climits>
#include <cstring>

namespace Processing::ZAV::Codecs::details {

namespace {

// Sizes FFmpeg can take with its padding behind them.
bool fits_ffmpeg(located_bytes b) {
    // A null or empty buffer does not fit, and the size bound leaves room for the padding within
    // FFmpeg's int sizes.
    return b.data != nullptr && b.size > 0 && b.size <= size_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE;
}

}  // namespace

ffmpeg_decoder_context::~ffmpeg_decoder_context() {
    const ffmpeg_functions& api = ffmpeg_api();
    // Each pointer may still be null when allocate or open stopped part way.
    if (context_ != nullptr) api.avcodec_free_context(&context_);
    if (packet_ != nullptr) api.av_packet_free(&packet_);
    if (frame_ != nullptr) api.av_frame_free(&frame_);
}

bool ffmpeg_decoder_context::allocate(const AVCodec* decoder) {
    if (decoder == nullptr) return false;
    decoder_ = decoder;
    context_ = ffmpeg_api().avcodec_alloc_context3(decoder);
    return context_ != nullptr;
}

bool ffmpeg_decoder_context::set_extra_data(located_bytes extra) {
    // Absent or oversized extra data is not an error; the decoder then opens without it.
    if (!fits_ffmpeg(extra)) return true;
    // FFmpeg's own allocator, zero padding behind; avcodec_free_context frees it.
    auto* copy = static_cast<uint8_t*>(ffmpeg_api().av_mallocz(extra.size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (copy == nullptr) return false;
    std::memcpy(copy, extra.data, extra.size);
    context_->extradata = copy;
    context_->extradata_size = static_cast<int>(extra.size);
    // Recorded so that a later key frame carrying the same bytes sends no side data.
    last_extra_.assign(extra.data, extra.data + extra.size);
    return true;
}

bool ffmpeg_decoder_context::open() {
    const ffmpeg_functions& api = ffmpeg_api();
    // Set before avcodec_open2 so the flag is in place when the decoder opens.
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    packet_ = api.av_packet_alloc();
    frame_ = api.av_frame_alloc();
    // Any failed allocation or open makes this false; the destructor frees whatever was allocated.
    return packet_ != nullptr && frame_ != nullptr && api.avcodec_open2(context_, decoder_, nullptr) >= 0;
}

bool ffmpeg_decoder_context::send(const compressed_packet_header& header, located_bytes coded, located_bytes extra) {
    last_error_ = 0;
    if (!fits_ffmpeg(coded)) return false;
    const ffmpeg_functions& api = ffmpeg_api();
    const bool key = (header.flags & compressed_key_frame_flag) != 0;
    // New configuration is sent only with a key frame, and only when its bytes differ from
    // last_extra_.
    const bool new_extra =
        key && fits_ffmpeg(extra) &&
        (extra.size != last_extra_.size() || std::memcmp(extra.data, last_extra_.data(), extra.size) != 0);
    if (new_extra) {
        uint8_t* side = api.av_packet_new_side_data(packet_, AV_PKT_DATA_NEW_EXTRADATA, extra.size);
        if (side == nullptr) return false;
        std::memcpy(side, extra.data, extra.size);
    }
    // data_ is reused between frames and always holds the coded bytes plus zeroed padding.
    data_.resize(coded.size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(data_.data(), coded.data, coded.size);
    std::memset(data_.data() + coded.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = data_.data();
    // The int cast holds because fits_ffmpeg bounded coded.size.
    packet_->size = static_cast<int>(coded.size);
    packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
    packet_->pts = header.pts;
    packet_->dts = header.dts;
    const int sent = api.avcodec_send_packet(context_, packet_);
    api.av_packet_unref(packet_);  // side data never rides on the next packet
    // Only a packet FFmpeg took gave it the new extra data; otherwise the next key frame brings it again.
    if (sent >= 0 && new_extra) last_extra_.assign(extra.data, extra.data + extra.size);
    if (sent < 0) last_error_ = sent;
    return sent >= 0;
}

ffmpeg_decoder_context::received ffmpeg_decoder_context::receive() {
    const int r = ffmpeg_api().avcodec_receive_frame(context_, frame_);
    if (r == 0) return received::frame;
    // EAGAIN means the decoder needs more packets; it is not an error and leaves last_error_ as it
    // was.
    if (r == AVERROR(EAGAIN)) return received::not_yet;
    last_error_ = r;
    return received::error;
}

std::string ffmpeg_decoder_context::last_error_text() const {
    // For a code it does not know, FFmpeg still writes a generic text with the number.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg_api().av_strerror(last_error_, text, sizeof text);
    return text;
}

}  // namespace Processing::ZAV::Codecs::details

#endif
