// The ZAVlib_util_audio_ conversions between planar float and interleaved audio.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "api/record_versions.h"
#include "codecs/audio_conversion.h"
#include "zav/zav.h"

namespace {

// Full scale of the integer forms stands for g = 10^(level / 20) in planar float.
float reference_gain(int32_t level_db) { return std::pow(10.0f, static_cast<float>(level_db) * 0.05f); }

// Saturating, truncating toward zero; NaN gives 0 and infinities the range's ends.
int16_t to_16s(float v) {
    // NaN fails both comparisons and reaches the isnan test. Infinities are caught by the range
    // tests first.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(v);
}
int32_t to_32s(float v) {
    // 2147483648.0f is exactly 2^31, and INT32_MAX has no float form. Anything at or above 2^31
    // saturates, while the next float below it, 2147483520, already fits.
    if (v >= 2147483648.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(v);
}

// Channel c of a planar frame starts c x stride_bytes bytes after `data`; samples are read and written
// bytewise so that a stride which is not a multiple of 4 is still safe.
float planar_sample(const uint8_t* channel, size_t i) {
    float v;
    std::memcpy(&v, channel + i * sizeof(float), sizeof v);
    return v;
}
void set_planar_sample(uint8_t* channel, size_t i, float v) { std::memcpy(channel + i * sizeof(float), &v, sizeof v); }

// A negative channel or sample count becomes 0, so the loops below do nothing.
size_t count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

template <typename Interleaved>
void copy_header_to_interleaved(const ZAVlib_audio_frame_v2_t& src, Interleaved& dst) {
    dst.rate_hz = src.rate_hz;
    dst.channels = src.channels;
    dst.samples = src.samples;
    dst.timecode = src.timecode;
}

template <typename Interleaved>
void copy_header_to_planar(const Interleaved& src, ZAVlib_audio_frame_v2_t& dst) {
    dst.rate_hz = src.rate_hz;
    dst.channels = src.channels;
    dst.samples = src.samples;
    dst.timecode = src.timecode;
    // The planar result gets no metadata and a zero timestamp rather than stale values.
    dst.metadata = nullptr;
    dst.timestamp = 0;
}

// out[i x channels + c] = convert(planar sample i of channel c).
template <typename Interleaved, typename Convert>
void to_interleaved(const ZAVlib_audio_frame_v2_t* src, Interleaved* dst, Convert convert) {
    if (!src || !dst) return;
    // The destination buffer belongs to the caller. Without one, the whole record is zeroed and
    // nothing is written.
    if (!dst->data) {
        *dst = Interleaved{};
        return;
    }
    copy_header_to_interleaved(*src, *dst);
    // A source without sample data still passes its header on, and the destination buffer is left
    // untouched.
    if (!src->data) return;
    const size_t channels = count(src->channels), samples = count(src->samples);
    const auto* planar = reinterpret_cast<const uint8_t*>(src->data);
    for (size_t c = 0; c < channels; ++c) {
        // The stride is applied in bytes per channel. Example: with 2 channels, sample 3 of
        // channel 1 lands at out[3 x 2 + 1] = out[7].
        const uint8_t* channel = planar + static_cast<ptrdiff_t>(c) * src->stride_bytes;
        auto* out = dst->data + c;
        for (size_t i = 0; i < samples; ++i) out[i * channels] = convert(planar_sample(channel, i));
    }
}

// Planar sample i of channel c = convert(in[i x channels + c]).
template <typename Interleaved, typename Convert>
void from_interleaved(const Interleaved* src, ZAVlib_audio_frame_v2_t* dst, Convert convert) {
    if (!src || !dst) return;
    if (!dst->data) {
        *dst = ZAVlib_audio_frame_v2_t{};
        return;
    }
    // The destination's data pointer and stride_bytes come from the caller and are kept; only
    // header fields are replaced.
    copy_header_to_planar(*src, *dst);
    if (!src->data) return;
    const size_t channels = count(src->channels), samples = count(src->samples);
    auto* planar = reinterpret_cast<uint8_t*>(dst->data);
    for (size_t c = 0; c < channels; ++c) {
        uint8_t* channel = planar + static_cast<ptrdiff_t>(c) * dst->stride_bytes;
        const auto* in = src->data + c;
        for (size_t i = 0; i < samples; ++i) set_planar_sample(channel, i, convert(in[i * channels]));
    }
}

// The same for the forms the codecs' de-interleaving serves: block(src data, dst rows, stride, samples, channels).
template <typename Interleaved, typename Block>
void from_interleaved_block(const Interleaved* src, ZAVlib_audio_frame_v2_t* dst, Block block) {
    if (!src || !dst) return;
    if (!dst->data) {
        *dst = ZAVlib_audio_frame_v2_t{};
        return;
    }
    copy_header_to_planar(*src, *dst);
    if (!src->data) return;
    // The counts are passed here without clamping, and the codec routine de-interleaves with the
    // caller's stride.
    block(src->data, reinterpret_cast<float*>(dst->data), dst->stride_bytes, src->samples, src->channels);
}

// A first-version planar destination goes through a second-version one and gets its leading fields back.
template <typename Interleaved>
void from_interleaved_v1(const Interleaved* src, ZAVlib_audio_frame_t* dst,
                         void (*convert_v2)(const Interleaved*, ZAVlib_audio_frame_v2_t*)) {
    if (!src || !dst) return;
    // The first-version record is carried through a second-version local. upgrade fills local from
    // *dst, the v2 conversion works on it, and copy_leading_fields copies the shared fields back.
    ZAVlib_audio_frame_v2_t local;
    zav::api::upgrade(dst, local);
    convert_v2(src, &local);
    zav::api::copy_leading_fields(local, *dst);
}

}  // namespace

extern "C" {

ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_16s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_16s_t* dst) {
    if (!dst) return;
    // Full scale follows the destination's reference level. At 0 dB the gain is 1, so 1.0 becomes
    // 32767 and -1.0 becomes -32767. At +20 dB the scale is ten times smaller.
    const float scale = 32767.0f / reference_gain(dst->level_db);
    to_interleaved(src, dst, [scale](float x) { return to_16s(scale * x); });
}

ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_32s_t* dst) {
    if (!dst) return;
    // Scaling is by 2^31. At 0 dB, -1.0 maps exactly to -2147483648, while 1.0 reaches 2^31 and
    // saturates to 2147483647.
    const float scale = 2147483648.0f / reference_gain(dst->level_db);
    to_interleaved(src, dst, [scale](float x) { return to_32s(scale * x); });
}

ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32f_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_32f_t* dst) {
    // Float to float needs no scale and ignores level_db.
    to_interleaved(src, dst, [](float x) { return x; });
}

ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_16s(const ZAVlib_audio_frame_t* src,
                                                      ZAVlib_audio_frame_interleaved_16s_t* dst) {
    ZAVlib_audio_frame_v2_t local;
    // The first-version source becomes a second-version record in local and goes through the v2
    // call, which makes its own null check on dst.
    ZAVlib_util_audio_to_interleaved_16s_v2(zav::api::upgrade(src, local), dst);
}

ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32f(const ZAVlib_audio_frame_t* src,
                                                      ZAVlib_audio_frame_interleaved_32f_t* dst) {
    ZAVlib_audio_frame_v2_t local;
    ZAVlib_util_audio_to_interleaved_32f_v2(zav::api::upgrade(src, local), dst);
}

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_16s_v2(const ZAVlib_audio_frame_interleaved_16s_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst) {
    if (!src) return;
    // Here the reference level is the source's, and the codec routine applies the gain to each
    // sample.
    const float gain = reference_gain(src->level_db);
    from_interleaved_block(
        src, dst, [gain](const int16_t* in, float* out, int32_t stride, int32_t samples, int32_t channels) {
            Processing::ZAV::Codecs::audio_interleaved_s16_to_planar(in, out, stride, samples, channels, gain);
        });
}

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32s_v2(const ZAVlib_audio_frame_interleaved_32s_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst) {
    if (!src) return;
    const float gain = reference_gain(src->level_db);
    // The inverse of the 32s encoding: at 0 dB, -1073741824 reads back as -0.5.
    from_interleaved(src, dst, [gain](int32_t v) { return static_cast<float>(v) * gain * (1.0f / 2147483648.0f); });
}

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32f_v2(const ZAVlib_audio_frame_interleaved_32f_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst) {
    from_interleaved_block(
        src, dst, [](const float* in, float* out, int32_t stride, int32_t samples, int32_t channels) {
            Processing::ZAV::Codecs::audio_interleaved_float_to_planar(in, out, stride, samples, channels, 1.0f);
        });
}

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_16s(const ZAVlib_audio_frame_interleaved_16s_t* src,
                                                        ZAVlib_audio_frame_t* dst) {
    // The v2 call is passed as the converter, so the null checks and the codec path are those of
    // second-version frames.
    from_interleaved_v1(src, dst, ZAVlib_util_audio_from_interleaved_16s_v2);
}

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32f(const ZAVlib_audio_frame_interleaved_32f_t* src,
                                                        ZAVlib_audio_frame_t* dst) {
    from_interleaved_v1(src, dst, ZAVlib_util_audio_from_interleaved_32f_v2);
}

}  // extern "C"
