// The current codec of one stream and the rules by which it is kept or re-created: the shape the video
// and the audio holder share (video_codec_holder.h and audio_codec_holder.h say, through their traits,
// what changes a stream's format, which factory makes its codecs and which codec counts as accepted).
//
// A frame of an unchanged format goes to the current codec. A changed format drops the codec and asks
// the factory, with the holder's flags and then once more with flags 0. A codec that accepted the
// stream is kept even when its first frame fails (the next frame may decode). Only "no candidate
// accepts", after the retry, is remembered: later frames of the same format are then refused at once,
// without constructing anything, until the format changes or reset. Exceptions from construction,
// process or get_frame (allocation failures, the FFmpeg loading's system error) never escape: the call
// gives false and nothing is remembered. One thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Processing::ZAV::Codecs {

// The traits of a holder: the format record and the codec interface, the factory `make`, the record a
// get_frame result starts from, and whether a made codec takes the stream (here: always). Each holder
// adds `same_format(a, b)`, its test of an unchanged stream.
template <class Format, class Codec, auto Make, auto ResultRecord>
struct codec_traits {
    using format = Format;
    using codec = Codec;
    static constexpr auto make = Make;
    static constexpr auto result_record = ResultRecord;
    static bool accepted(const Codec&) { return true; }
};

template <class Traits>
class codec_holder {
public:
    using format = typename Traits::format;
    using codec = typename Traits::codec;

    explicit codec_holder(uint64_t flags = 0) : flags_(flags) {}
    codec_holder(codec_holder&& other) noexcept
        : last_format_(std::exchange(other.last_format_, format{})),
          codec_(std::move(other.codec_)),
          flags_(other.flags_) {}
    codec_holder& operator=(codec_holder&& other) noexcept {
        if (this != &other) {
            last_format_ = std::exchange(other.last_format_, format{});
            codec_ = std::move(other.codec_);
            flags_ = other.flags_;
        }
        return *this;
    }
    codec_holder(const codec_holder&) = delete;
    codec_holder& operator=(const codec_holder&) = delete;

    // One frame in; `out` describes what get_frame will deliver (FourCC 0: nothing yet), or is zeroed
    // on refusal.
    bool process(format& out, const format& in, uint8_t* payload, int64_t count) {
        try {
            if (Traits::same_format(in, last_format_)) {
                if (codec_ && codec_->process(out, in, payload, count)) return true;
                out = {};
                return false;
            }
            reset();
            for (uint64_t flags : {flags_, uint64_t{0}}) {
                std::shared_ptr<codec> made = Traits::make(in, payload, count, flags);
                last_format_ = in;
                if (made) {
                    const bool ok = made->process(out, in, payload, count);
                    if (Traits::accepted(*made)) {
                        codec_ = std::move(made);
                        if (!ok) out = {};
                        return ok;
                    }
                }
                if (flags == 0) break;
            }
            out = {};
            return false;
        } catch (...) {
            reset();
            out = {};
            return false;
        }
    }

    // Without a codec, or when the codec refuses: false, `out` untouched. Otherwise the codec's result
    // over a default record: a further picture or block to fetch with it as the request, or nothing.
    bool get_frame(format& out, const format& request, uint8_t* dst, int64_t dst_count) {
        if (!codec_) return false;
        try {
            format result = Traits::result_record();
            if (!codec_->get_frame(result, request, dst, dst_count)) return false;
            out = result;
            return true;
        } catch (...) {
            reset();
            return false;
        }
    }

    void reset() {
        codec_.reset();
        last_format_ = {};
    }

    // True while a codec is held.
    bool has_codec() const { return codec_ != nullptr; }
    uint64_t flags() const { return flags_; }

private:
    format last_format_{};
    std::shared_ptr<codec> codec_;
    uint64_t flags_ = 0;
};

namespace testing {
// Called with the FourCC before each candidate is constructed; may throw. Null: nothing is called.
using candidate_hook = void (*)(uint32_t fourcc);
}  // namespace testing

// What a factory's tests see of it: the candidates it constructed, and a hook before each.
class candidate_watch {
public:
    void before_candidate(uint32_t fourcc) {
        ++constructions_;
        if (testing::candidate_hook h = hook_.load()) h(fourcc);
    }
    void set_hook(testing::candidate_hook hook) { hook_.store(hook); }
    int constructions() const { return constructions_.load(); }

private:
    std::atomic<testing::candidate_hook> hook_{nullptr};
    std::atomic<int> constructions_{0};
};

}  // namespace Processing::ZAV::Codecs
