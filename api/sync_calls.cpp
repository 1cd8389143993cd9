// The exported frame-synchroniser, A/V-synchroniser and genlock calls. Each handle is one allocation
// holding the object and the receiver seam it works through.
#include <memory>
#include <new>

#include "api/av_sync.h"
#include "api/frame_sync.h"
#include "api/genlock.h"
#include "zav/zav.h"

namespace {

using zav::api::frame_sync_impl;
using zav::api::handle_receiver;
using zav::api::zav_genlock_type;

// receiver is declared before impl, so it is built first and impl binds to a live object. Members
// are destroyed in reverse, so impl goes before the wrapper. The receiver handle itself stays the
// caller's and is not destroyed here.
struct framesync_handle {
    explicit framesync_handle(ZAVlib_recv_handle_t receiver) : receiver(receiver), impl(this->receiver) {}
    handle_receiver receiver;
    frame_sync_impl impl;
};

// Same layout as framesync_handle. The synchroniser also takes the process-wide system clock,
// which every handle shares.
struct avsync_handle {
    explicit avsync_handle(ZAVlib_recv_handle_t receiver)
        : receiver(receiver), impl(this->receiver, zav::api::system_sync_clock()) {}
    handle_receiver receiver;
    ZAVlib_avsync_impl impl;
};

// Unlike the other two, this handle owns its receiver: the create call makes it and the destructor
// destroys it. If that creation gave null, impl gets a null receiver pointer rather than the
// address of the empty wrapper.
struct genlock_handle {
    explicit genlock_handle(ZAVlib_recv_handle_t owned)
        : receiver(owned), impl(owned != nullptr ? &receiver : nullptr, zav::api::system_sync_clock()) {}
    // stop() runs before the receiver handle is destroyed, so whatever impl still does through the
    // receiver ends first. impl itself is destroyed only after this body.
    ~genlock_handle() {
        impl.stop();
        if (receiver.handle() != nullptr) ZAVlib_recv_destroy(receiver.handle());
    }
    handle_receiver receiver;
    zav_genlock_type impl;
};

// Null in gives null out. Otherwise the opaque handle is cast back to the framesync_handle that
// ZAVlib_framesync_create allocated.
frame_sync_impl* fs(ZAVlib_framesync_handle_t handle) {
    return handle == nullptr ? nullptr : &reinterpret_cast<framesync_handle*>(handle)->impl;
}
ZAVlib_avsync_impl* av(ZAVlib_avsync_handle_t handle) {
    return handle == nullptr ? nullptr : &reinterpret_cast<avsync_handle*>(handle)->impl;
}
// There is no null check here, so each caller tests the handle first.
genlock_handle* gl(ZAVlib_genlock_handle_t handle) { return reinterpret_cast<genlock_handle*>(handle); }

// Copies the v3 fields into a v2 record and views the byte pointer as float planes; fourcc_code is
// dropped. It is used only to hand a v3 frame back to free_audio.
ZAVlib_audio_frame_v2_t to_v2(const ZAVlib_audio_frame_v3_t& in) {
    ZAVlib_audio_frame_v2_t out{};
    out.rate_hz = in.rate_hz;
    out.channels = in.channels;
    out.samples = in.samples;
    out.timecode = in.timecode;
    out.data = reinterpret_cast<float*>(in.data);
    out.stride_bytes = in.stride_bytes;
    out.metadata = in.metadata;
    out.timestamp = in.timestamp;
    return out;
}

}  // namespace

extern "C" {

ZAV_LIB_API ZAVlib_framesync_handle_t ZAVlib_framesync_create(ZAVlib_recv_handle_t receiver) {
    if (receiver == nullptr) return nullptr;
    // With nothrow new, an allocation failure reaches the C caller as null instead of as an
    // exception crossing the extern "C" boundary.
    auto* handle = new (std::nothrow) framesync_handle(receiver);
    if (handle == nullptr) return nullptr;
    try {
        // If start throws, the handle is deleted and null returned, so the caller never holds a
        // half-started synchroniser.
        handle->impl.start();
    } catch (const std::exception&) {
        delete handle;
        return nullptr;
    }
    return reinterpret_cast<ZAVlib_framesync_handle_t>(handle);
}

ZAV_LIB_API void ZAVlib_framesync_destroy(ZAVlib_framesync_handle_t handle) {
    delete reinterpret_cast<framesync_handle*>(handle);
}

ZAV_LIB_API void ZAVlib_framesync_capture_video(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame,
                                                ZAVlib_frame_format_type_e field_type) {
    if (frame == nullptr) return;
    // With a null handle the frame is zeroed, so the caller reads an empty frame rather than stale
    // fields.
    if (handle == nullptr) {
        *frame = ZAVlib_video_frame_v2_t{};
        return;
    }
    fs(handle)->capture_video(frame, field_type);
}

ZAV_LIB_API void ZAVlib_framesync_free_video(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame) {
    if (handle == nullptr) return;
    fs(handle)->free_video(frame);
}

ZAV_LIB_API void ZAVlib_framesync_capture_audio(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame,
                                                int sample_rate, int channels, int samples) {
    if (frame == nullptr) return;
    if (handle == nullptr) {
        *frame = ZAVlib_audio_frame_v2_t{};
        return;
    }
    fs(handle)->capture_audio(frame, sample_rate, channels, samples);
}

ZAV_LIB_API void ZAVlib_framesync_capture_audio_v2(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame,
                                                   int sample_rate, int channels, int samples) {
    if (frame == nullptr) return;
    ZAVlib_audio_frame_v2_t pulled{};
    // The record starts as 48 kHz stereo with timecode INT64_MAX and no samples. A null handle
    // returns these defaults as they are; otherwise capture_audio overwrites them.
    pulled.rate_hz = 48000;
    pulled.channels = 2;
    pulled.timecode = INT64_MAX;
    if (handle != nullptr) fs(handle)->capture_audio(&pulled, sample_rate, channels, samples);
    ZAVlib_audio_frame_v3_t out{};
    out.rate_hz = pulled.rate_hz;
    out.channels = pulled.channels;
    out.samples = pulled.samples;
    out.timecode = pulled.timecode;
    // The v2 pull is planar float, so the v3 copy is labelled FLTp and its data pointer is the
    // same buffer seen as bytes.
    out.fourcc_code = ZAVlib_fourcc_FLTp;
    out.data = reinterpret_cast<uint8_t*>(pulled.data);
    out.stride_bytes = pulled.stride_bytes;
    out.metadata = pulled.metadata;
    out.timestamp = pulled.timestamp;
    *frame = out;
}

ZAV_LIB_API void ZAVlib_framesync_free_audio(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame) {
    if (handle == nullptr || frame == nullptr) return;
    fs(handle)->free_audio(frame->data, frame->metadata);
}

ZAV_LIB_API void ZAVlib_framesync_free_audio_v2(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame) {
    if (handle == nullptr || frame == nullptr) return;
    // The v3 frame is rebuilt as v2, so free_audio receives the same data and metadata pointers
    // that capture_audio_v2 handed out.
    const ZAVlib_audio_frame_v2_t v2 = to_v2(*frame);
    fs(handle)->free_audio(v2.data, v2.metadata);
}

ZAV_LIB_API int ZAVlib_framesync_audio_queue_depth(ZAVlib_framesync_handle_t handle) {
    return handle == nullptr ? 0 : fs(handle)->queue_depth();
}

ZAV_LIB_API void ZAVlib_7E95AE6A_8F7D_437C_99CF_6405FAA0EB22(ZAVlib_framesync_handle_t handle) {
    // A null handle is ignored; otherwise the call forwards to the synchroniser's flush.
    if (handle != nullptr) fs(handle)->flush();
}

ZAV_LIB_API ZAVlib_avsync_handle_t ZAVlib_avsync_create(ZAVlib_recv_handle_t receiver) {
    if (receiver == nullptr) return nullptr;
    auto* handle = new (std::nothrow) avsync_handle(receiver);
    if (handle == nullptr) return nullptr;
    try {
        handle->impl.start();
    } catch (const std::exception&) {
        delete handle;
        return nullptr;
    }
    return reinterpret_cast<ZAVlib_avsync_handle_t>(handle);
}

ZAV_LIB_API void ZAVlib_avsync_destroy(ZAVlib_avsync_handle_t handle) {
    delete reinterpret_cast<avsync_handle*>(handle);
}

ZAV_LIB_API int ZAVlib_avsync_synchronize(ZAVlib_avsync_handle_t handle, const ZAVlib_video_frame_v2_t* video,
                                          ZAVlib_audio_frame_v3_t* audio) {
    // A null handle or audio record returns -4 without reaching the synchroniser. video is passed
    // through and may be null.
    if (handle == nullptr || audio == nullptr) return -4;
    return av(handle)->synchronize(video, audio);
}

ZAV_LIB_API void ZAVlib_avsync_free_audio(ZAVlib_avsync_handle_t handle, ZAVlib_audio_frame_v3_t* audio) {
    if (handle == nullptr || audio == nullptr) return;
    // free_audio is a static member and needs no instance, but a null handle still makes this call
    // do nothing.
    ZAVlib_avsync_impl::free_audio(audio);
}

ZAV_LIB_API ZAVlib_genlock_handle_t ZAVlib_genlock_create(const ZAVlib_source_t* source, const char* json_settings) {
    ZAVlib_recv_create_v3_t settings{};
    // The genlock's private receiver asks for passthrough colour and the lowest bandwidth, and
    // accepts fields.
    settings.color_request = ZAVlib_recv_color_format_passthrough_video_5_audio_5;
    settings.bandwidth_request = ZAVlib_recv_bandwidth_lowest;
    settings.allow_fields = true;
    ZAVlib_recv_handle_t receiver = ZAVlib_recv_create_v4(&settings, json_settings);
    // The handle is allocated even when receiver creation failed. Such a handle is returned to the
    // caller unstarted, and connect on it does nothing.
    auto* handle = new (std::nothrow) genlock_handle(receiver);
    if (handle == nullptr) {
        // On allocation failure the receiver made above is destroyed here, since no handle exists
        // to own it.
        ZAVlib_recv_destroy(receiver);
        return nullptr;
    }
    if (receiver != nullptr) {
        ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF(receiver, true, false, false);
        // A null source leaves the receiver unconnected; ZAVlib_genlock_connect can connect it
        // later.
        if (source != nullptr) ZAVlib_recv_connect(receiver, source);
        try {
            handle->impl.start();
        } catch (const std::exception&) {
            // Deleting the handle runs its destructor, which also stops impl and destroys the
            // receiver.
            delete handle;
            return nullptr;
        }
    }
    return reinterpret_cast<ZAVlib_genlock_handle_t>(handle);
}

ZAV_LIB_API void ZAVlib_genlock_destroy(ZAVlib_genlock_handle_t handle) { delete gl(handle); }

ZAV_LIB_API void ZAVlib_genlock_connect(ZAVlib_genlock_handle_t handle, const ZAVlib_source_t* source) {
    // A handle whose receiver creation failed has nothing to connect.
    if (handle == nullptr || gl(handle)->receiver.handle() == nullptr) return;
    ZAVlib_recv_connect(gl(handle)->receiver.handle(), source);
}

ZAV_LIB_API bool ZAVlib_genlock_is_active(ZAVlib_genlock_handle_t handle) {
    return handle != nullptr && gl(handle)->impl.is_active();
}

ZAV_LIB_API bool ZAVlib_genlock_wait_video(ZAVlib_genlock_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    if (handle == nullptr || frame == nullptr) return false;
    // Only the frame's rate and field mode are read; its pixels are not used.
    return gl(handle)->impl.wait_video(frame->rate_num, frame->rate_den, frame->field_mode);
}

ZAV_LIB_API bool ZAVlib_genlock_wait_audio(ZAVlib_genlock_handle_t handle, const ZAVlib_audio_frame_v3_t* frame) {
    if (handle == nullptr || frame == nullptr) return false;
    // Only the audio's rate and sample count are read.
    return gl(handle)->impl.wait_audio(frame->rate_hz, frame->samples);
}

}  // extern "C"
