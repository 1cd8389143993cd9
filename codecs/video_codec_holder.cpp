#include "codecs/video_codec_holder.h"

#include <atomic>
#include <utility>

#include "codecs/codec_h264_hevc_alpha.h"
#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/tervik_compress_port.h"
#include "codecs/tervik_decompress_port.h"

namespace Processing::ZAV::Codecs {

namespace {

std::atomic<testing::candidate_hook> hook{nullptr};
std::atomic<int> constructions{0};

void before_candidate(uint32_t f) {
    ++constructions;
    if (testing::candidate_hook h = hook.load()) h(f);
}

}  // namespace

namespace testing {
void set_candidate_hook(candidate_hook h) { hook.store(h); }
int candidate_constructions() { return constructions.load(); }
}  // namespace testing

std::shared_ptr<codec_interface::video> make_video_codec(const codec_video_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags) {
    using namespace details::video_codec_impl;
    if (tervik::decompress_port::decoder_type(in.FourCC) >= 0 && count >= 0) {
        before_candidate(in.FourCC);
        auto c = std::make_shared<tervik::decompress_port>(in, payload, count);
        if (!c->refused()) return c;
    }
    if ((flags & codec_flag_compress) != 0 && tervik::is_uncompressed_video_fourcc(in.FourCC)) {
        before_candidate(in.FourCC);
        auto c = std::make_shared<tervik::compress_port>(in, payload, count, flags);
        if (!c->refused()) return c;
    }
    if ((flags & codec_flag_ffmpeg) != 0 && ffmpeg::handles(in.FourCC) && count >= 0) {
        before_candidate(in.FourCC);
        auto c = std::make_shared<ffmpeg>(in, payload, count, flags);
        if (!c->not_ready()) return c;
    }
    if (in.FourCC == fourcc("A264") || in.FourCC == fourcc("AEVC")) {
        before_candidate(in.FourCC);
        auto c = std::make_shared<codec_h264_hevc_alpha>(in, payload, count, flags);
        if (!c->refused()) return c;
    }
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_video_codec(in, payload, count, flags & codec_flag_ffmpeg);
    return {};
}

video_codec_holder::video_codec_holder(uint64_t flags) : flags_(flags) {}

video_codec_holder::video_codec_holder(video_codec_holder&& other) noexcept
    : last_format_(std::exchange(other.last_format_, codec_video_format{})),
      codec_(std::move(other.codec_)),
      flags_(other.flags_) {}

video_codec_holder& video_codec_holder::operator=(video_codec_holder&& other) noexcept {
    if (this != &other) {
        last_format_ = std::exchange(other.last_format_, codec_video_format{});
        codec_ = std::move(other.codec_);
        flags_ = other.flags_;
    }
    return *this;
}

void video_codec_holder::reset() {
    codec_.reset();
    last_format_ = {};
}

bool video_codec_holder::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload,
                                 int64_t count) {
    try {
        if (in.FourCC == last_format_.FourCC && in.xres == last_format_.xres && in.yres == last_format_.yres) {
            if (codec_ && codec_->process(out, in, payload, count)) return true;
            out = {};
            return false;
        }
        reset();
        uint64_t flags = flags_;
        for (;;) {
            std::shared_ptr<codec_interface::video> codec = make_video_codec(in, payload, count, flags);
            last_format_ = in;
            if (codec) {
                const bool ok = codec->process(out, in, payload, count);
                // The alpha decoder takes any "A264"/"AEVC" stream; it has accepted one only once its own
                // holder found a decoder for the inner stream.
                const auto* alpha = dynamic_cast<const details::video_codec_impl::codec_h264_hevc_alpha*>(codec.get());
                if (alpha == nullptr || alpha->inner_has_codec()) {
                    codec_ = std::move(codec);
                    if (!ok) out = {};
                    return ok;
                }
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

bool video_codec_holder::get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                                   int64_t dst_count) {
    if (!codec_) return false;
    try {
        codec_video_format result = default_video_format();
        if (!codec_->get_frame(result, request, dst, dst_count)) return false;
        out = result;
        return true;
    } catch (...) {
        reset();
        return false;
    }
}

}  // namespace Processing::ZAV::Codecs
