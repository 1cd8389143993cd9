// FFmpeg's receive and send entry points wrapped in the loaded table, so that a test meets a decoder
// error where it wants one: an armed receive fails as a decoder error would, without taking a picture
// or block from FFmpeg; an armed send refuses its packet as invalid data, without handing it to FFmpeg.
// The failures met and the packets handed to FFmpeg are counted. The real entry points come back when
// the object goes.
// Only for builds with the FFmpeg headers, after the loader said FFmpeg is available; one at a time.
// expect_failed_receive_lines checks what a decoder logged of those failures.
#pragma once

#if defined(ZAV_HAVE_FFMPEG)

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "codecs/ffmpeg_functions.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"

namespace zav::testing {

class ffmpeg_receive_failure {
public:
    ffmpeg_receive_failure() : saved_(table()) {
        real_receive = saved_.avcodec_receive_frame;
        real_send = saved_.avcodec_send_packet;
        armed = false;
        send_armed = false;
        failures = 0;
        refusals = 0;
        packets_sent = 0;
        table().avcodec_receive_frame = [](AVCodecContext* c, AVFrame* f) {
            if (std::exchange(armed, false)) {
                ++failures;
                return AVERROR_INVALIDDATA;
            }
            return real_receive(c, f);
        };
        table().avcodec_send_packet = [](AVCodecContext* c, const AVPacket* p) {
            if (std::exchange(send_armed, false)) {
                ++refusals;
                return AVERROR_INVALIDDATA;
            }
            ++packets_sent;
            return real_send(c, p);
        };
    }
    ~ffmpeg_receive_failure() { table() = saved_; }
    ffmpeg_receive_failure(const ffmpeg_receive_failure&) = delete;
    ffmpeg_receive_failure& operator=(const ffmpeg_receive_failure&) = delete;

    static inline bool armed = false;       // the next receive fails
    static inline bool send_armed = false;  // the next send is refused
    static inline int failures = 0;         // armed receives that failed
    static inline int refusals = 0;         // armed sends that were refused
    static inline int packets_sent = 0;

private:
    static Processing::ZAV::Codecs::details::ffmpeg_functions& table() {
        return Processing::ZAV::Codecs::details::testing::writable_ffmpeg_api();
    }
    static inline decltype(&::avcodec_receive_frame) real_receive = nullptr;
    static inline decltype(&::avcodec_send_packet) real_send = nullptr;
    const Processing::ZAV::Codecs::details::ffmpeg_functions saved_;
};

// The decoder's log holds `expected` lines that begin with `failed_line`, each (when any) with FFmpeg's own
// text for the armed error and its number (a refused send's lines too).
inline void expect_failed_receive_lines(file_logger& log, const std::string& failed_line, size_t expected,
                                        const std::string& where) {
    // The logger writes in order: once this line is there, every line before it is too.
    log.logger()->printf(Processing::ZAV::Config::log_warning, "end of the case");
    ASSERT_TRUE(eventually_true([&] { return log.text().find("end of the case") != std::string::npos; }));
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find(failed_line); at != std::string::npos; at = text.find(failed_line, at + 1)) ++lines;
    EXPECT_EQ(expected, lines) << where << "\n" << text;
    if (expected != 0) {
        EXPECT_NE(text.find(failed_line + "Invalid data found when processing input (" +
                            std::to_string(AVERROR_INVALIDDATA) + ")"),
                  std::string::npos)
            << text;
    }
}

}  // namespace zav::testing

#endif
