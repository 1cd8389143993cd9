#include "codecs/ffmpeg_decoder_log.h"

#include <mutex>
#include <utility>

#include "foundation/clock.h"
#include "foundation/fork_locks.h"

namespace Processing::ZAV::Codecs::details {

namespace {

// Where decoders log, and how often a repeated failure; null: the process's "zav_codec" logger.
struct decoder_log_choice {
    std::mutex mutex;
    std::shared_ptr<Config::logger> log;
    int64_t interval_ns = Plugins::Lib::log_pacer::default_interval_ns;
};

// Never destroyed: a decoder made during static destruction still finds it.
decoder_log_choice& chosen_decoder_log() {
    static decoder_log_choice* const choice = new decoder_log_choice;
    return *choice;
}

std::mutex& decoder_log_lock() { return chosen_decoder_log().mutex; }
// Held only while a decoder copies the choice: a fork holds it, so a forked child can make decoders.
[[maybe_unused]] const bool decoder_log_forks =
    Plugins::Lib::hold_lock_across_fork<decoder_log_lock>(Plugins::Lib::fork_lock_rank::decoder_log);

}  // namespace

ffmpeg_decoder_log::ffmpeg_decoder_log() {
    decoder_log_choice& choice = chosen_decoder_log();
    int64_t interval_ns = 0;
    {
        std::lock_guard<std::mutex> lock(choice.mutex);
        log_ = choice.log;
        interval_ns = choice.interval_ns;
    }
    // Outside the lock: a logger's making may load the configuration for the first time, which may wait.
    if (!log_) log_ = Config::logger::get("zav_codec");
    after_written_pacer_.set_interval(interval_ns);
    refused_pacer_.set_interval(interval_ns);
}

void ffmpeg_decoder_log::failed_after_written(const char* decoder, const char* unit, const std::string& text,
                                              int code) {
    uint64_t unsaid = 0;
    if (!due(after_written_pacer_, unsaid)) return;
    write(std::string("FFmpeg \"") + decoder + "\" decoder: the " + unit + " after a written one failed", text, code,
          unsaid);
}

void ffmpeg_decoder_log::refused(const char* decoder, const char* unit, const std::string& text, int code) {
    uint64_t unsaid = 0;
    if (!due(refused_pacer_, unsaid)) return;
    write(std::string("FFmpeg \"") + decoder + "\" decoder refused a " + unit, text, code, unsaid);
}

bool ffmpeg_decoder_log::due(Plugins::Lib::log_pacer& pacer, uint64_t& unsaid) {
    return log_ && log_->is_enabled(Config::log_warning) && pacer.due(Plugins::Lib::clock_ns(), unsaid);
}

void ffmpeg_decoder_log::write(const std::string& what, const std::string& text, int code, uint64_t unsaid) {
    if (unsaid != 0) {
        log_->printf(Config::log_warning, "%s: %s (%d; and %llu more since the last line)", what.c_str(), text.c_str(),
                     code, static_cast<unsigned long long>(unsaid));
    } else {
        log_->printf(Config::log_warning, "%s: %s (%d)", what.c_str(), text.c_str(), code);
    }
}

namespace testing {
void set_ffmpeg_decoder_log(std::shared_ptr<Config::logger> log, int64_t interval_ns) {
    decoder_log_choice& choice = chosen_decoder_log();
    std::lock_guard<std::mutex> lock(choice.mutex);
    choice.log = std::move(log);
    choice.interval_ns = choice.log ? interval_ns : Plugins::Lib::log_pacer::default_interval_ns;
}
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details
