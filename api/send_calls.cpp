// The exported send calls: creation and destruction of send handles, the sending calls (which go down the
// road, send_road.h), and the calls that read what receivers sent back (from the context, send_context.h).
#include <cstring>
#include <mutex>

#include "api/record_versions.h"
#include "api/send_handle.h"
#include "api/timeout.h"
#include "foundation/xml_text.h"
#include "send/video_compressor.h"
#include "zav/zav.h"

namespace {

// Maps a handle to its context through the handle's impl. A handle that resolves to no impl gives
// null, and every exported call below treats null as "do nothing".
zavlib_send_context* context_of(ZAVlib_send_handle_t handle) {
    zavlib_send_handle_impl* impl = send_handle_impl_of(handle);
    return impl ? impl->context.get() : nullptr;
}

// Gives the road stored inside the impl, or null for a handle that resolves to no impl. The
// sending calls go through the road, while the query calls use the context.
zavlib_send_road* road_of(ZAVlib_send_handle_t handle) {
    zavlib_send_handle_impl* impl = send_handle_impl_of(handle);
    return impl ? &impl->road : nullptr;
}

// none covers every code that is not in either list in stream_of. Such a frame never matches a
// key-frame request, so the key-frame calls answer false for it.
enum class keyframe_stream { none, proxy, full, either };

// Which stream a frame's code asks about; a null frame asks about either.
keyframe_stream stream_of(const ZAVlib_video_frame_v2_t* frame) {
    if (!frame) return keyframe_stream::either;
    switch (frame->fourcc_code) {
        case ZAVlib_fourcc_TVK0:
        case ZAVlib_fourcc_TVK2:
        case ZAVlib_fourcc_TVK7:
        case ZAVlib_fourcc_H264:
        case ZAVlib_fourcc_HEVC: return keyframe_stream::full;
        case ZAVlib_fourcc_tvk0:
        case ZAVlib_fourcc_tvk2:
        case ZAVlib_fourcc_tvk7:
        case ZAVlib_fourcc_h264:
        case ZAVlib_fourcc_hevc: return keyframe_stream::proxy;
        default: return keyframe_stream::none;
    }
}

// Saturates to the int32 range: -5 gives 0, and 3,000,000,000 gives 2,147,483,647. Values in
// between are cast unchanged.
int32_t clamp_i32(int64_t v) { return v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Target rate in bits per second, and the whole frames per second it assumes. 64-bit throughout, so no
// caller's value can overflow the figures.
int64_t target_bits(zavlib_send_context* context, const ZAVlib_video_frame_v2_t& frame, int64_t* fps_out) {
    const int64_t num = frame.rate_num, den = frame.rate_den;
    // Rounds to the nearest whole rate. For 30000/1001, (30000 + 500) / 1001 gives 30. A zero
    // denominator gives 0 fps rather than dividing by zero.
    const int64_t fps = den == 0 ? 0 : (num + den / 2) / den;
    *fps_out = fps;
    const bool field =
        frame.field_mode == ZAVlib_frame_format_type_field_0 || frame.field_mode == ZAVlib_frame_format_type_field_1;
    // For field_0 and field_1 frames, height holds one field, so it is doubled to the full frame
    // height before the rate is looked up. For example, 540 becomes 1080.
    const int64_t height = int64_t{frame.height} * (field ? 2 : 1);
    int64_t bits = zav::reference::send::tvk_target_bit_rate(frame.width, clamp_i32(height), fps, frame.fourcc_code);
    // The quality adjustment needs the handle's codec settings. Without a context, the caller gets
    // the unadjusted reference rate.
    if (context) {
        zav::reference::send::tvk_codec_settings settings;
        settings.quality_factor = context->codec_quality;
        settings.mode = context->codec_mode;
        bits = zav::reference::send::tvk_apply_quality(settings, frame.fourcc_code, clamp_i32(bits));
    }
    // Whatever the codec functions return, a negative rate is reported as 0.
    return bits < 0 ? 0 : bits;
}

}  // namespace

extern "C" {

ZAV_LIB_API ZAVlib_send_handle_t ZAVlib_send_create_v2(const ZAVlib_send_create_t* settings, const char* json) {
    try {
        // The third argument false makes an ordinary send handle rather than a routing one.
        return reinterpret_cast<ZAVlib_send_handle_t>(create_send_handle(settings, json, false));
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZAV_LIB_API ZAVlib_send_handle_t ZAVlib_send_create(const ZAVlib_send_create_t* settings) {
    // Same as the v2 call, with no JSON text passed on.
    return ZAVlib_send_create_v2(settings, nullptr);
}

ZAV_LIB_API void ZAVlib_send_destroy(ZAVlib_send_handle_t handle) {
    zavlib_send_handle_impl* impl = send_handle_impl_of(handle);
    // An unknown or null handle is ignored.
    if (!impl) return;
    // shut_down runs while the impl is still whole, and only then is its memory freed.
    impl->shut_down();
    delete impl;
}

// --- video -----------------------------------------------------------------------------------------------

ZAV_LIB_API void ZAVlib_send_send_video_scatter(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame,
                                                const ZAVlib_video_frame_scatter_t* scatter) {
    // The sync path is used. An unknown handle drops the frame silently.
    if (zavlib_send_road* road = road_of(handle)) road->send_video_sync(frame, scatter);
}

ZAV_LIB_API void ZAVlib_send_send_video_v2(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    // A null scatter means the frame's own buffer is sent.
    ZAVlib_send_send_video_scatter(handle, frame, nullptr);
}

ZAV_LIB_API void ZAVlib_send_send_video(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame) {
    ZAVlib_video_frame_v2_t local;
    // upgrade fills the stack copy from the older frame layout, and the v2 path is given the
    // pointer it returns.
    ZAVlib_send_send_video_v2(handle, zav::api::upgrade(frame, local));
}

ZAV_LIB_API void ZAVlib_send_send_video_scatter_async(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame,
                                                      const ZAVlib_video_frame_scatter_t* scatter) {
    // Same as the sync scatter call, but through the road's async path. The completion set with
    // ZAVlib_send_set_video_async_completion is what reports each such frame's end.
    if (zavlib_send_road* road = road_of(handle)) road->send_video_async(frame, scatter);
}

ZAV_LIB_API void ZAVlib_send_send_video_async_v2(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    ZAVlib_send_send_video_scatter_async(handle, frame, nullptr);
}

ZAV_LIB_API void ZAVlib_send_send_video_async(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame) {
    ZAVlib_video_frame_v2_t local;
    // The older frame layout is upgraded into a stack copy, as in the sync version.
    ZAVlib_send_send_video_async_v2(handle, zav::api::upgrade(frame, local));
}

ZAV_LIB_API void ZAVlib_send_set_video_async_completion(ZAVlib_send_handle_t handle, void* opaque,
                                                        ZAVlib_send_video_completion_t completion) {
    // Stores the callback and its opaque pointer on the road, which passes them together to each
    // completion.
    if (zavlib_send_road* road = road_of(handle)) road->set_completion(completion, opaque);
}

// --- audio and metadata ----------------------------------------------------------------------------------

ZAV_LIB_API void ZAVlib_send_send_audio_scatter(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v3_t* frame,
                                                const ZAVlib_video_frame_scatter_t* scatter) {
    // Audio goes through the same road as video, with an optional scatter description.
    if (zavlib_send_road* road = road_of(handle)) road->send_audio(frame, scatter);
}

ZAV_LIB_API void ZAVlib_send_send_audio_v3(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v3_t* frame) {
    ZAVlib_send_send_audio_scatter(handle, frame, nullptr);
}

ZAV_LIB_API void ZAVlib_send_send_audio_v2(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame) {
    ZAVlib_audio_frame_v3_t local;
    // When upgrade returns null, nothing is sent.
    if (const ZAVlib_audio_frame_v3_t* v3 = zav::api::upgrade(frame, local)) ZAVlib_send_send_audio_v3(handle, v3);
}

ZAV_LIB_API void ZAVlib_send_send_audio(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_t* frame) {
    ZAVlib_audio_frame_v3_t local;
    if (const ZAVlib_audio_frame_v3_t* v3 = zav::api::upgrade(frame, local)) ZAVlib_send_send_audio_v3(handle, v3);
}

ZAV_LIB_API void ZAVlib_send_send_metadata(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame) {
    // Metadata has no scatter or async form here and goes straight to the road.
    if (zavlib_send_road* road = road_of(handle)) road->send_metadata(frame);
}

// --- what receivers sent back ----------------------------------------------------------------------------

ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_send_capture(ZAVlib_send_handle_t handle, ZAVlib_metadata_frame_t* frame,
                                                    uint32_t timeout_ms) {
    zavlib_send_context* context = context_of(handle);
    if (!context) {
        // With a bad handle the caller's frame is zeroed, so a later free call sees a null text
        // and does nothing.
        if (frame) *frame = ZAVlib_metadata_frame_t{};
        return ZAVlib_frame_type_none;
    }
    const zav::api::wait_limit wait = zav::api::wait_limit::from_ms(timeout_ms);
    std::unique_lock<std::mutex> lock(context->received_mutex);
    // Blocks on received_cond until a text is queued or the time limit passes.
    // On_received_metadata notifies after each push, and a timeout returns none with the frame
    // left untouched.
    if (!wait.wait(context->received_cond, lock, [&] { return !context->received_metadata.empty(); })) {
        return ZAVlib_frame_type_none;
    }
    // The wait's predicate guarantees the queue is not empty here, which take_received needs.
    zavlib_send_context::received_entry entry = context->take_received();
    // The queue lock is released before the text is lent, so the registry's lock is never taken
    // while received_mutex is held.
    lock.unlock();
    if (!frame) return ZAVlib_frame_type_metadata;  // the text ends here
    // The application reads the text where it arrived, until it frees it.
    const char* text = lend_received_text(std::move(entry.text));
    // If registering the text fails, the entry is already out of the queue, so that text is lost
    // and the call reports nothing.
    if (!text) return ZAVlib_frame_type_none;
    // The count includes the terminating zero.
    frame->text_bytes = static_cast<int32_t>(std::strlen(text) + 1);
    frame->timecode = entry.timecode;
    frame->text = text;
    return ZAVlib_frame_type_metadata;
}

ZAV_LIB_API void ZAVlib_send_free_metadata(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame) {
    // Only the pointer matters to the registry, which is process-wide rather than per handle. A
    // pointer that was never lent, or was already freed, is ignored.
    if (!handle || !frame || !frame->text) return;
    give_back_received_text(frame->text);
}

ZAV_LIB_API bool ZAVlib_send_get_tally(ZAVlib_send_handle_t handle, ZAVlib_tally_t* tally, uint32_t timeout_ms) {
    zavlib_send_context* context = context_of(handle);
    if (!context) {
        if (tally) *tally = ZAVlib_tally_t{};
        return false;
    }
    const zav::api::wait_limit wait = zav::api::wait_limit::from_ms(timeout_ms);
    std::unique_lock<std::mutex> lock(context->status_mutex);
    // Any counted change satisfies the wait: connections, receiver counts, key-frame requests or
    // tally. The result can therefore be true even when the tally itself did not change.
    wait.wait(context->status_cond, lock, [&] { return context->change_count != context->tally_seen; });
    // The wait's result is ignored and the counter is compared again under the lock, so a change
    // that lands as the time limit ends is still reported.
    const bool changed = context->change_count != context->tally_seen;
    if (tally) {
        tally->program = context->tally_program;
        tally->preview = context->tally_preview;
    }
    // Marks the current count as seen, so the next call waits for a newer change. Tally_seen is
    // separate from the status call's counter, so each caller's view advances on its own.
    context->tally_seen = context->change_count;
    return changed;
}

ZAV_LIB_API int ZAVlib_send_get_no_connections(ZAVlib_send_handle_t handle, uint32_t timeout_ms) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return 0;
    const zav::api::wait_limit wait = zav::api::wait_limit::from_ms(timeout_ms);
    std::unique_lock<std::mutex> lock(context->status_mutex);
    // Only zero connections blocks. With one or more connections the call returns at once with the
    // current count.
    wait.wait(context->status_cond, lock, [&] { return context->connection_count != 0; });
    return context->connection_count;
}

ZAV_LIB_API bool ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(ZAVlib_send_handle_t handle, ZAVlib_send_status_t* status,
                                                             uint32_t timeout_ms) {
    zavlib_send_context* context = context_of(handle);
    if (!context) {
        if (status) *status = ZAVlib_send_status_t{};
        return false;
    }
    if (!status) {
        // With no status to fill, the call counts a change and wakes every waiter on status_cond.
        // Blocked tally, status and key-frame waits then re-check and may return.
        context->count_change();
        return true;
    }
    // The caller's change_count is its last-seen value. Passing back what the previous call
    // returned makes the next call block until something new happens.
    const uint32_t seen = status->change_count;
    const zav::api::wait_limit wait = zav::api::wait_limit::from_ms(timeout_ms);
    std::unique_lock<std::mutex> lock(context->status_mutex);
    wait.wait(context->status_cond, lock, [&] { return context->change_count != seen; });
    status->connections = context->connection_count;
    status->low_video_receivers = context->low_video_receivers;
    status->high_video_receivers = context->high_video_receivers;
    status->audio_receivers = context->audio_receivers;
    status->low_keyframe_wanted = context->low_keyframe_required;
    status->high_keyframe_wanted = context->high_keyframe_required;
    status->program = context->tally_program;
    status->preview = context->tally_preview;
    // Written back so the caller can pass it in next time.
    status->change_count = context->change_count;
    return context->change_count != seen;
}

ZAV_LIB_API int ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(ZAVlib_send_handle_t handle, bool* low_video,
                                                            bool* high_video, bool* audio, uint32_t timeout_ms) {
    zavlib_send_context* context = context_of(handle);
    ZAVlib_send_status_t status{};
    if (context) {
        {
            std::lock_guard<std::mutex> lock(context->status_mutex);
            // This call keeps its own seen counter in the context rather than taking one from the
            // caller. It is read and written under status_mutex, but not held across the wait,
            // which takes the same lock itself.
            status.change_count = context->simple_status_seen;
        }
        // The return value is dropped. The counts read below come from whatever the status call
        // filled, which is zeros when the wait found no change to report.
        ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &status, timeout_ms);
        std::lock_guard<std::mutex> lock(context->status_mutex);
        context->simple_status_seen = status.change_count;
    }
    // Only whether each kind has any receiver is passed out. For example, low_video_receivers 3
    // gives true.
    if (low_video) *low_video = status.low_video_receivers != 0;
    if (high_video) *high_video = status.high_video_receivers != 0;
    if (audio) *audio = status.audio_receivers != 0;
    return status.connections;
}

ZAV_LIB_API bool ZAVlib_send_is_keyframe_required(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return false;
    // A null frame asks about either stream, and a code outside both lists falls to the default
    // case and answers false.
    const keyframe_stream stream = stream_of(frame);
    std::lock_guard<std::mutex> lock(context->status_mutex);
    switch (stream) {
        case keyframe_stream::full: return context->high_keyframe_required;
        case keyframe_stream::proxy: return context->low_keyframe_required;
        // For either stream, a request still waiting on the full or the proxy stream counts.
        case keyframe_stream::either: return context->high_keyframe_required || context->low_keyframe_required;
        default: return false;
    }
}

ZAV_LIB_API bool ZAVlib_send_wait_for_keyframe_request(ZAVlib_send_handle_t handle, uint32_t timeout_ms,
                                                       const ZAVlib_video_frame_v2_t* frame) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return false;
    const keyframe_stream stream = stream_of(frame);
    // Codes that belong to neither stream can never be asked for, so the call returns at once
    // instead of waiting.
    if (stream == keyframe_stream::none) return false;
    const zav::api::wait_limit wait = zav::api::wait_limit::from_ms(timeout_ms);
    std::unique_lock<std::mutex> lock(context->status_mutex);
    // Both flags must be set. Pending is cleared by the waiter that sees it, while required stays
    // until a key frame goes out, so a request wakes at most one round of waiters.
    auto full = [&] { return context->high_keyframe_pending && context->high_keyframe_required; };
    auto proxy = [&] { return context->low_keyframe_pending && context->low_keyframe_required; };
    const bool asked = wait.wait(context->status_cond, lock, [&] {
        return stream == keyframe_stream::full    ? full()
               : stream == keyframe_stream::proxy ? proxy()
                                                  : full() || proxy();
    });
    if (!asked) return false;
    // Clears pending for what was asked: full clears the high flag, proxy clears the low flag, and
    // either clears both. Required is left set so is_keyframe_required still answers true until
    // the key frame is sent.
    if (stream != keyframe_stream::proxy) context->high_keyframe_pending = false;
    if (stream != keyframe_stream::full) context->low_keyframe_pending = false;
    return true;
}

// --- settings and queries --------------------------------------------------------------------------------

ZAV_LIB_API bool ZAVlib_send_set_tally(ZAVlib_send_handle_t handle, const ZAVlib_tally_t* tally) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return false;
    // While the context is closing, the guard is false and nothing reaches the sender, yet the
    // call still reports true.
    const zavlib_send_context::call_guard call(*context);
    // A null tally sets both program and preview off.
    if (call && context->sender) context->sender->set_tally_state(tally && tally->program, tally && tally->preview);
    return true;
}

ZAV_LIB_API void ZAVlib_send_set_failover(ZAVlib_send_handle_t handle, const ZAVlib_source_t* source) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return;
    const zavlib_send_context::call_guard call(*context);
    if (!call || !context->sender) return;
    // A null source or null field becomes an empty string before it reaches the sender.
    const char* name = source && source->name ? source->name : "";
    const char* address = source && source->address ? source->address : "";
    context->sender->set_failover(name, address);
}

ZAV_LIB_API void ZAVlib_send_add_connection_metadata(ZAVlib_send_handle_t handle,
                                                     const ZAVlib_metadata_frame_t* frame) {
    zavlib_send_context* context = context_of(handle);
    if (!context || !frame || !frame->text) return;
    const zavlib_send_context::call_guard call(*context);
    if (!call || !context->sender) return;
    // Text that is not valid XML is dropped without any report.
    if (!Processing::ZAV::Plugins::Lib::is_valid_xml(frame->text)) return;
    // A timecode of INT64_MAX asks for the video clock's current timecode instead.
    const int64_t timecode = frame->timecode == INT64_MAX ? context->video_clock.current_timecode() : frame->timecode;
    context->sender->add_connection_metadata(frame->text, timecode);
}

ZAV_LIB_API void ZAVlib_send_clear_connection_metadata(ZAVlib_send_handle_t handle) {
    zavlib_send_context* context = context_of(handle);
    if (!context) return;
    const zavlib_send_context::call_guard call(*context);
    if (call && context->sender) context->sender->clear_connection_metadata();
}

ZAV_LIB_API const ZAVlib_source_t* ZAVlib_send_get_source_name(ZAVlib_send_handle_t handle) {
    zavlib_send_context* context = context_of(handle);
    // The record lives inside the context, and its name points at the context's full_name. The
    // pointer is valid only until the handle is destroyed.
    return context ? &context->source_record : nullptr;
}

ZAV_LIB_API int ZAVlib_send_get_q_factor(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    zavlib_send_context* context = context_of(handle);
    if (!context || !frame) return -1;
    // Only TVK codes have a tracker. Upper-case codes read the high (full) tracker and lower-case
    // codes read the low (proxy) tracker. H264, HEVC and other codes give -1.
    switch (frame->fourcc_code) {
        case ZAVlib_fourcc_TVK0:
        case ZAVlib_fourcc_TVK2:
        case ZAVlib_fourcc_TVK7: return context->high_tracker.get_q_factor();
        case ZAVlib_fourcc_tvk0:
        case ZAVlib_fourcc_tvk2:
        case ZAVlib_fourcc_tvk7: return context->low_tracker.get_q_factor();
        default: return -1;
    }
}

ZAV_LIB_API int ZAVlib_send_get_target_bit_rate(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    if (!frame) return 0;
    int64_t fps = 0;
    // The handle may be null, in which case the reference rate without quality adjustment is
    // returned.
    return clamp_i32(target_bits(context_of(handle), *frame, &fps));
}

ZAV_LIB_API int ZAVlib_send_get_target_frame_size(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    if (!frame) return 0;
    int64_t fps = 0;
    const int64_t bits = target_bits(context_of(handle), *frame, &fps);
    // Divides by fps × 8 to turn bits per second into bytes per frame. For example, 8,000,000 bits
    // at 30 fps gives 8,000,000 / 240 = 33,333. A zero fps divides by 1, returning the whole rate
    // in bits.
    const int64_t per_frame = fps * 8 > 0 ? fps * 8 : 1;
    return clamp_i32(bits / per_frame);
}

}  // extern "C"
