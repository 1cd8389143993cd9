// Decoded audio to planar float ("FLTp": one row of float samples per channel, rows a fixed number of
// bytes apart), with a gain applied on the way. The audio decoders call them with gain 1; the frame
// synchroniser's resampler copies and scales its rows with audio_planar_float_scale.
//
// Each value costs exactly one single-precision multiply (none at all for a copy with gain 1), never a
// fused operation, so the Advanced SIMD loops and their plain twins (suffix _c) write the same floats bit
// for bit. Strides are in bytes and may be negative; rows are read and written without assuming float
// alignment. Sizes are formed in 64 bits; 0 or fewer samples or channels write nothing. Nothing is
// allocated. Source and destination must not overlap, except that audio_planar_float_scale with gain 1
// accepts the very same rows (and then writes nothing).
#pragma once

#include <cstdint>

namespace Processing::ZAV::Codecs {

// dst[c][i] = src[c][i] x gain, an exact copy for gain 1. With 2 or more channels and both strides equal
// to samples x 4, the block is done as one row.
void audio_planar_float_scale(const float* src, int64_t src_stride, float* dst, int64_t dst_stride, int32_t samples,
                              int32_t channels, float gain);
void audio_planar_float_scale_c(const float* src, int64_t src_stride, float* dst, int64_t dst_stride, int32_t samples,
                                int32_t channels, float gain);

// dst[c][i] = src[i x channels + c] x (gain / 32767), the quotient in single precision first: 32767 gives
// exactly the gain, -32768 slightly more than minus the gain.
void audio_interleaved_s16_to_planar(const int16_t* src, float* dst, int64_t dst_stride, int32_t samples,
                                     int32_t channels, float gain);
void audio_interleaved_s16_to_planar_c(const int16_t* src, float* dst, int64_t dst_stride, int32_t samples,
                                       int32_t channels, float gain);

// dst[c][i] = gain x src[i x channels + c].
void audio_interleaved_float_to_planar(const float* src, float* dst, int64_t dst_stride, int32_t samples,
                                       int32_t channels, float gain);
void audio_interleaved_float_to_planar_c(const float* src, float* dst, int64_t dst_stride, int32_t samples,
                                         int32_t channels, float gain);

namespace details {

// The de-interleaving core with one factor and one destination row per channel, for decoders whose
// channels carry their own scale or whose rows are not evenly spaced: channel j of `width` (at most 4)
// consecutive channels starting at `first` in an interleaved block of `stride_values` values per sample
// goes to rows[j] as value x factors[j].
void s16_channels_to_rows(const int16_t* src, int32_t stride_values, int32_t first, int32_t width, float* const* rows,
                          const float* factors, int64_t samples);

}  // namespace details

}  // namespace Processing::ZAV::Codecs
