// The sender's native audio payload "fowt": planar 32-bit float audio packed as one little-endian float
// peak per channel, then interleaved signed 16-bit samples of the channels whose peak is not 0, each
// scaled so the channel's peak reaches 32767. A silent channel costs its 4-byte peak only.
//
// A sample is packed as fmaf(x, 32767 / peak, 0.5f) truncated toward zero: one fused multiply-add, so
// every build gives the same bytes (a negative full-scale sample gives -32766). Non-finite input is
// defined here rather than left to the float-to-integer conversion: a NaN counts as 0, and +inf / -inf
// as plus / minus the peak of the channel's finite samples (a channel with only non-finite or zero
// samples is silent).
//
// Limits: 1 or more channels, 0 or more samples, a channel stride (bytes from one channel to the next)
// of at least samples x 4; anything else is refused. Sizes are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::reference::send {

// Whether a planar float frame can be packed (the limits above; data must not be null).
bool fowt_input_valid(const float* data, int64_t channel_stride, int32_t samples, int32_t channels);

// Largest payload for a frame: 4 x channels + 2 x channels x samples; -1 for input that is refused.
int64_t fowt_max_payload_bytes(int32_t samples, int32_t channels);

// Packs one frame into output (at least fowt_max_payload_bytes long, no alignment needed). Returns the
// bytes written, 4 x channels + 2 x k x samples for k channels with a non-zero peak; -1 when the input is
// refused or capacity is too small (nothing written then).
int64_t pack_fowt(const float* data, int64_t channel_stride, int32_t samples, int32_t channels, uint8_t* output,
                  size_t capacity);

}  // namespace zav::reference::send
