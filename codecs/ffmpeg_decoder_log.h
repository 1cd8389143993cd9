// What the FFmpeg decoders (ffmpeg_video_decoder.h, and the AAC decoder of audio_decoders.h) say that
// their get_frame cannot report: get_frame has written its picture or block and succeeds, and fetching
// the next one from FFmpeg then failed. A warning on the process's "zav_codec" logger, at most one line
// per interval (10 s) and decoder, each line counting the failures left unsaid since the one before:
// a stream that turns bad shows in the log without flooding it.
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

private:
    std::shared_ptr<Config::logger> log_;
    Plugins::Lib::log_pacer pacer_;
};

namespace testing {
// FFmpeg decoders constructed from now on log to `log`, repeating a line at most once per interval_ns;
// a null log restores the process's "zav_codec" logger and the 10 s pace.
void set_ffmpeg_decoder_log(std::shared_ptr<Config::logger> log, int64_t interval_ns);
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details
