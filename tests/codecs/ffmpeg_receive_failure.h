// FFmpeg's receive entry point wrapped in the loaded table, so that a test meets a decoder error where
// it wants one: the armed call fails as a decoder error would, without taking a picture or block from
// FFmpeg. The failures met and the packets handed to FFmpeg are counted. The real entry points come back when the object goes.
// Only for builds with the FFmpeg headers, after the loader said FFmpeg is available; one at a time.
#pragma once

#if defined(ZAV_HAVE_FFMPEG)

#include <utility>

#include "codecs/ffmpeg_functions.h"

namespace zav::testing {

class ffmpeg_receive_failure {
public:
    ffmpeg_receive_failure() : saved_(table()) {
        real_receive = saved_.avcodec_receive_frame;
        real_send = saved_.avcodec_send_packet;
        armed = false;
        failures = 0;
        packets_sent = 0;
        table().avcodec_receive_frame = [](AVCodecContext* c, AVFrame* f) {
            if (std::exchange(armed, false)) {
                ++failures;
                return AVERROR_INVALIDDATA;
            }
            return real_receive(c, f);
        };
        table().avcodec_send_packet = [](AVCodecContext* c, const AVPacket* p) {
            ++packets_sent;
            return real_send(c, p);
        };
    }
    ~ffmpeg_receive_failure() { table() = saved_; }
    ffmpeg_receive_failure(const ffmpeg_receive_failure&) = delete;
    ffmpeg_receive_failure& operator=(const ffmpeg_receive_failure&) = delete;

    static inline bool armed = false;  // the next receive fails
    static inline int failures = 0;    // armed receives that failed
    static inline int packets_sent = 0;

private:
    static Processing::ZAV::Codecs::details::ffmpeg_functions& table() {
        return Processing::ZAV::Codecs::details::testing::writable_ffmpeg_api();
    }
    static inline decltype(&::avcodec_receive_frame) real_receive = nullptr;
    static inline decltype(&::avcodec_send_packet) real_send = nullptr;
    const Processing::ZAV::Codecs::details::ffmpeg_functions saved_;
};

}  // namespace zav::testing

#endif
