// The table of FFmpeg entry points bound at run time (see ffmpeg_loader.h). Only for the files built
// against the FFmpeg headers; every pointer is set once the loader says FFmpeg is available.
#pragma once

#if defined(ZAV_HAVE_FFMPEG)

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace Processing::ZAV::Codecs::details {

struct ffmpeg_functions {
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_new_side_data) av_packet_new_side_data;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::avcodec_version) avcodec_version;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_move_ref) av_frame_move_ref;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_frame_copy_props) av_frame_copy_props;
    decltype(&::av_buffer_unref) av_buffer_unref;
    decltype(&::av_channel_layout_default) av_channel_layout_default;
    decltype(&::av_mallocz) av_mallocz;
    decltype(&::av_strerror) av_strerror;
    decltype(&::avutil_version) avutil_version;
    decltype(&::sws_freeContext) sws_freeContext;
    decltype(&::sws_getContext) sws_getContext;
    decltype(&::sws_scale) sws_scale;
    decltype(&::swscale_version) swscale_version;
};

// The bound table; read it only after ffmpeg_available() said true.
const ffmpeg_functions& ffmpeg_api();

namespace testing {
// The same table, writable, so that a test can wrap an entry point (and must put it back).
ffmpeg_functions& writable_ffmpeg_api();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details

#endif
