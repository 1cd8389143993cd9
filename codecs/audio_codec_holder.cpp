#include "codecs/audio_codec_holder.h"

#include <atomic>
#include <utility>

#include "codecs/audio_decoders.h"

namespace Processing::ZAV::Codecs {

namespace {

std::atomic<testing::audio_candidate_hook> audio_hook{nullptr};
std::atomic<int> audio_constructions{0};

void before_audio_candidate(uint32_t f) {
    ++audio_constructions;
    if (testing::audio_candidate_hook h = audio_hook.load()) h(f);
}

constexpr uint64_t retry_flags = 4;

}  // namespace

namespace testing {
void set_audio_candidate_hook(audio_candidate_hook h) { audio_hook.store(h); }
int audio_candidate_constructions() { return audio_constructions.load(); }
}  // namespace testing

std::shared_ptr<codec_interface::audio> make_audio_codec(const codec_audio_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags) {
    using namespace details::audio_codec_impl;
    // Each candidate is constructed only for its own FourCC: the others would refuse at once.
    if (in.FourCC == fourcc("fowt")) {
        before_audio_candidate(in.FourCC);
        auto c = std::make_shared<zav_audio>(in, payload, count);
        if (!c->refused()) return c;
    }
    if (in.FourCC == fourcc("Opus")) {
        before_audio_candidate(in.FourCC);
        auto c = std::make_shared<opus>(in, payload, count);
        if (!c->refused()) return c;
    }
    if (in.FourCC == aac_fourcc) {
        before_audio_candidate(in.FourCC);
        auto c = std::make_shared<ffmpeg>(in, payload, count);
        if (!c->refused()) return c;
    }
    if ((flags & ~retry_flags) != 0) return make_audio_codec(in, payload, count, flags & retry_flags);
    return {};
}

audio_codec_holder::audio_codec_holder(uint64_t flags) : flags_(flags) {}

audio_codec_holder::audio_codec_holder(audio_codec_holder&& other) noexcept
    : last_format_(std::exchange(other.last_format_, codec_audio_format{})),
      codec_(std::move(other.codec_)),
      flags_(other.flags_) {}

audio_codec_holder& audio_codec_holder::operator=(audio_codec_holder&& other) noexcept {
    if (this != &other) {
        last_format_ = std::exchange(other.last_format_, codec_audio_format{});
        codec_ = std::move(other.codec_);
        flags_ = other.flags_;
    }
    return *this;
}

void audio_codec_holder::reset() {
    codec_.reset();
    last_format_ = {};
}

bool audio_codec_holder::process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload,
                                 int64_t count) {
    try {
        if (in.FourCC == last_format_.FourCC && in.no_channels == last_format_.no_channels &&
            in.sample_rate == last_format_.sample_rate) {
            if (codec_ && codec_->process(out, in, payload, count)) return true;
            out = {};
            return false;
        }
        reset();
        uint64_t flags = flags_;
        for (;;) {
            std::shared_ptr<codec_interface::audio> codec = make_audio_codec(in, payload, count, flags);
            last_format_ = in;
            if (codec) {
                const bool ok = codec->process(out, in, payload, count);
                codec_ = std::move(codec);
                if (!ok) out = {};
                return ok;
            }
            if (flags == 0) break;
            flags = 0;
        }
        out = {};
        return false;
    } catch (...) {
        reset();
        out = {};
        return false;
    }
}

bool audio_codec_holder::get_planar_float(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst,
                                          int64_t dst_count) {
    if (!codec_) return false;
    try {
        codec_audio_format result = default_audio_format();
        if (!codec_->get_frame(result, request, dst, dst_count)) return false;
        out = result;
        return true;
    } catch (...) {
        reset();
        return false;
    }
}

}  // namespace Processing::ZAV::Codecs
