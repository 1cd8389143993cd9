// What the FFmpeg decoders (ffmpeg_video_decoder.h, and the AAC decoder of audio_decoders.h) say of
// the errors their callers do not see or do not report: get_frame has written its picture or block and
// succeeds, and fetching the next one from FFmpeg then failed; FFmpeg refused a frame's packet (the
// receiver drops the frame on the failed process without a word). A warning on the process's
// "zav_codec" logger, at most one line per interval (10 s), cause and decoder, each line counting the
// occurrences left unsaid since the one before: a stream that turns bad shows in the log without
// flooding it, and one cause does not hide the other.
//
// Limits: one object per decoder, used by the decoder's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/log_pacer.h"
#include "foundation/logger.h"

namespace Processing::ZAV::Codecs::details {

class ffmpeg_decoder_log {
public:
    // The logger and the pace chosen at construction (testing::set_ffmpeg_decoder_log).
    ffmpeg_decoder_log();

    // When due: "FFmpeg \"<decoder>\" decoder: the <unit> after a written one failed: <text> (<code>)".
    void failed_after_written(const char* decoder, const char* unit, const std::string& text, int code);
    // When due: "FFmpeg \"<decoder>\" decoder refused a <unit>: <text> (<code>)".
    void refused(const char* decoder, const char* unit, const std::string& text, int code);

private:
    // Whether a line of that pacer's cause is due now (and the logger writes warnings).
    bool due(Plugins::Lib::log_pacer& pacer, uint64_t& unsaid);
    void write(const std::string& what, const std::string& text, int code, uint64_t unsaid);

    std::shared_ptr<Config::logger> log_;
    Plugins::Lib::log_pacer after_written_pacer_;
    Plugins::Lib::log_pacer refused_pacer_;
};

namespace testing {
// FFmpeg decoders constructed from now on log to `log`, repeating a line at most once per interval_ns;
// a null log restores the process's "zav_codec" logger and the 10 s pace.
void set_ffmpeg_decoder_log(std::shared_ptr<Config::logger> log, int64_t interval_ns);
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details
