// ZAVlib_util_send_send_audio_interleaved_*: interleaved audio converted to planar float and sent.
#include "api/interleaved_audio_send.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "zav/zav.h"

namespace zav::api {

namespace {

// The send road for planar audio.
void send_planar_audio(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame) {
    ZAVlib_send_send_audio_v2(handle, frame);
}

// Atomic so that set_planar_audio_sender may swap it while other threads send; each send loads it
// once.
std::atomic<planar_audio_sender> current_sender{send_planar_audio};

template <typename Interleaved>
void send_interleaved(ZAVlib_send_handle_t handle, const Interleaved* frame,
                      void (*to_planar)(const Interleaved*, ZAVlib_audio_frame_v2_t*)) {
    // A null handle or frame sends nothing. So does a negative count, or a sample count whose
    // stride would overflow.
    if (!handle || !frame) return;
    const int32_t channels = frame->channels, samples = frame->samples;
    // The planar channel stride (samples x 4 bytes) must fit the record's 32-bit field.
    if (channels < 0 || samples < 0 || samples > INT32_MAX / static_cast<int32_t>(sizeof(float))) return;
    std::vector<float> planar;
    try {
        // At least one element, so that an empty frame still has data and is converted, not cleared.
        planar.resize(static_cast<size_t>(channels) * static_cast<size_t>(samples) + 1);
    } catch (const std::bad_alloc&) {
        // Allocation failure, or a size beyond the vector's limit, drops the frame without a
        // report.
        return;
    } catch (const std::length_error&) {
        return;
    }
    ZAVlib_audio_frame_v2_t planar_frame{};
    planar_frame.rate_hz = 48000;
    planar_frame.channels = 2;
    planar_frame.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    planar_frame.data = planar.data();
    // One channel's plane in bytes: 1024 samples give 4096. The check above keeps this within
    // int32.
    planar_frame.stride_bytes = samples * static_cast<int32_t>(sizeof(float));
    to_planar(frame, &planar_frame);
    // The frame and its buffer live only until this function returns, so the sender must not keep
    // either after its call.
    current_sender.load()(handle, &planar_frame);
}

}  // namespace

// A null argument restores send_planar_audio, so the stored sender is never null. The old one is
// returned so a caller can put it back.
planar_audio_sender set_planar_audio_sender(planar_audio_sender sender) {
    return current_sender.exchange(sender ? sender : send_planar_audio);
}

}  // namespace zav::api

extern "C" {

// The three entries differ only in the converter that turns their sample format into the planar
// frame.
ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_16s(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_16s_t* frame) {
    zav::api::send_interleaved(handle, frame, ZAVlib_util_audio_from_interleaved_16s_v2);
}

ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_32s(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_32s_t* frame) {
    zav::api::send_interleaved(handle, frame, ZAVlib_util_audio_from_interleaved_32s_v2);
}

ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_32f(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_32f_t* frame) {
    zav::api::send_interleaved(handle, frame, ZAVlib_util_audio_from_interleaved_32f_v2);
}

}  // extern "C"
