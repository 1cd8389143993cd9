/*
 * Holds captured planar-float audio under mutex_ as one sample buffer per channel plus a queue of
 * spans, one per captured frame, carrying its smoothed timestamp, timecode, sample count and
 * metadata. The worker (or a test calling on_audio_frame and on_no_audio) appends and trims, while
 * synchronize maps a video frame's smoothed interval onto those spans, copies the matching samples
 * into a pooled planar block and consumes them. drop_front_spans, consume and drop_all always
 * shorten the buffers and the spans by the same number of samples, so the front span's timestamp
 * stays the time of each buffer's first sample. Times are in 100 ns units.
 */
#include "api/av_sync.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/clock.h"

using namespace zav::api;
namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// A capture that ends empty after this wait drops everything held, through on_no_audio.
constexpr uint32_t av_sync_capture_timeout_ms = 250;
constexpr int64_t units_per_second = 10000000;
constexpr int64_t tolerance_units = 20000;  // 2 ms
// 8 ms expressed in clock ticks: the length of one wait slice in synchronize.
constexpr int64_t slice_ticks = lib::clock_ticks_per_second() * 8 / 1000;

// Clamps a 128-bit intermediate to the int64 range.
int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// (units x rate + 5,000,000) / 10,000,000: a time span in samples, in 128 bits. C++ division
// truncates toward zero, as the 64-bit form would.
int64_t units_to_samples(int64_t units, int32_t rate) {
    // Rounds half up for positive spans: 20,000 units at 48 kHz give (960,000,000 + 5,000,000) /
    // 10^7 = 96 samples.
    return saturate((static_cast<__int128>(units) * rate + units_per_second / 2) / units_per_second);
}

// 64-bit, rounding to nearest: 1,024 samples at 48 kHz give 10,240,024,000 / 48,000 = 213,333
// units.
int64_t samples_to_units(int64_t samples, int32_t rate) { return (rate / 2 + samples * units_per_second) / rate; }

bool is_fltp(uint32_t fourcc) { return fourcc == ZAVlib_fourcc_FLTp; }

}  // namespace

// n is clamped to what is held; once everything is dropped the vector is emptied so start does not
// grow without bound.
void ZAVlib_avsync_impl::channel_buffer::drop_front(size_t n) {
    start += std::min(n, size());
    if (start == samples.size()) {
        samples.clear();
        start = 0;
    }
}

void ZAVlib_avsync_impl::channel_buffer::append(const float* from, size_t n) {
    // Compacts only once the dead front is at least half the vector, so erase costs stay
    // proportional to the data appended.
    if (start > 0 && start >= samples.size() / 2) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    samples.insert(samples.end(), from, from + n);
}

buffer_pool* ZAVlib_avsync_impl::sample_pool() {
    // Initialised once, on first use, as function-local statics are.
    static buffer_pool* const pool = buffer_pool_process_wide();
    return pool;
}

ZAVlib_avsync_impl::ZAVlib_avsync_impl(sync_receiver& receiver, sync_clock& clock)
    : receiver_(receiver), clock_(clock) {}

ZAVlib_avsync_impl::~ZAVlib_avsync_impl() { stop(); }

void ZAVlib_avsync_impl::start() {
    // A second start while the worker runs does nothing; stop_ is cleared before the thread can
    // read it.
    if (worker_.joinable()) return;
    stop_.store(false, std::memory_order_relaxed);
    worker_ = std::thread([this] { worker_thread(); });
}

void ZAVlib_avsync_impl::stop() {
    stop_.store(true, std::memory_order_relaxed);
    // The worker sees the flag only after its current capture returns, which bounds the join by
    // one capture timeout.
    if (worker_.joinable()) worker_.join();
}

void ZAVlib_avsync_impl::worker_thread() {
    while (!stop_.load(std::memory_order_relaxed)) {
        ZAVlib_audio_frame_v3_t audio{};
        audio.rate_hz = 48000;
        audio.channels = 2;
        audio.timecode = INT64_MAX;
        audio.fourcc_code = ZAVlib_fourcc_FLTp;
        const int type = receiver_.capture_v3(nullptr, &audio, av_sync_capture_timeout_ms);
        // Frame types other than none and audio are ignored; an audio frame is given back only
        // after on_audio_frame has copied it.
        if (type == ZAVlib_frame_type_none) {
            on_no_audio();
        } else if (type == ZAVlib_frame_type_audio) {
            on_audio_frame(audio);
            receiver_.free_audio_v3(&audio);
        }
    }
}

// Resetting channels_ and rate_ makes the next audio frame set up buffers afresh, and makes
// synchronize report -1 meanwhile.
void ZAVlib_avsync_impl::drop_all() {
    channels_ = 0;
    rate_ = 0;
    buffers_.clear();
    spans_.clear();
    held_metadata_bytes_ = 0;
}

void ZAVlib_avsync_impl::on_no_audio() {
    std::unique_lock lock(mutex_);
    // Already empty: skips the notify.
    if (channels_ == 0 && rate_ == 0 && spans_.empty()) return;
    drop_all();
    lock.unlock();
    condition_.notify_one();
}

void ZAVlib_avsync_impl::drop_front_spans(int64_t keep) {
    int64_t held = buffers_.empty() ? 0 : static_cast<int64_t>(buffers_.front().size());
    int64_t removed = 0;
    // Drops whole spans while more than keep samples stay, while the queue is at its cap (which
    // leaves room for one push), or while metadata is over its cap. With keep 48,000 and 48,500
    // held in 1,024-sample spans, one span goes and 47,476 stay.
    while (!spans_.empty() && (held - removed > keep || spans_.size() >= max_held_audio_entries ||
                               held_metadata_bytes_ > max_held_metadata_bytes)) {
        removed += spans_.front().samples;
        held_metadata_bytes_ -= spans_.front().metadata.size();
        spans_.pop_front();
    }
    for (auto& buffer : buffers_) buffer.drop_front(static_cast<size_t>(removed));
}

void ZAVlib_avsync_impl::on_audio_frame(const ZAVlib_audio_frame_v3_t& frame) {
    // Compressed audio, or audio outside the bounds a synchroniser accepts, ends what is held.
    if (!is_fltp(frame.fourcc_code) ||
        !audio_frame_in_bounds(frame.rate_hz, frame.channels, frame.samples, frame.stride_bytes, frame.data)) {
        on_no_audio();
        return;
    }
    const int64_t duration = samples_to_units(frame.samples, frame.rate_hz);
    int64_t smoothed = frame.timestamp;
    const int64_t error = wrap_sub(frame.timestamp, predicted_audio_time_);
    // Inside one frame's duration of the prediction, the stamp moves toward the prediction by
    // error/1024, rounded (an error of 2,048 units moves it 2); a larger jump resynchronises to
    // the raw stamp.
    if (error >= -duration && error <= duration) smoothed = wrap_add(predicted_audio_time_, (error + 512) / 1024);
    predicted_audio_time_ = wrap_add(smoothed, duration);

    // Copied before the lock so a frame's metadata is never read while synchronize waits on it.
    const std::string_view metadata = frame.metadata != nullptr ? std::string_view(frame.metadata) : std::string_view();
    {
        std::unique_lock lock(mutex_);
        // A change of channel count or rate discards all held audio, since old and new samples
        // cannot share buffers.
        if (frame.channels != channels_ || frame.rate_hz != rate_) {
            drop_all();
            channels_ = frame.channels;
            rate_ = frame.rate_hz;
            buffers_.resize(static_cast<size_t>(channels_));
        }
        // Room for the new span among the bounded ones: about one second and the metadata bounds.
        held_metadata_bytes_ += metadata.size();
        // Keep rate_ samples: one second at the current rate.
        drop_front_spans(rate_);
        spans_.push_back(span{smoothed, frame.timecode, frame.samples, std::string(metadata)});
        for (int32_t c = 0; c < channels_; ++c) {
            // Channel c's plane starts c × stride_bytes into the frame data.
            const auto* from = reinterpret_cast<const float*>(frame.data + static_cast<size_t>(c) * frame.stride_bytes);
            buffers_[c].append(from, static_cast<size_t>(frame.samples));
        }
    }
    condition_.notify_one();
}

void ZAVlib_avsync_impl::consume(int64_t n) {
    for (auto& buffer : buffers_) buffer.drop_front(static_cast<size_t>(n));
    // Whole spans are popped; a partly used front span keeps its remainder with timestamp and
    // timecode moved forward, e.g. 1,000 of 1,024 samples at 48 kHz leaves 24 and adds 208,333
    // units.
    while (n > 0 && !spans_.empty()) {
        span& first = spans_.front();
        if (first.samples <= n) {
            n -= first.samples;
            held_metadata_bytes_ -= first.metadata.size();
            spans_.pop_front();
        } else {
            first.samples -= static_cast<int32_t>(n);
            const int64_t moved = samples_to_units(n, rate_);
            first.timestamp = wrap_add(first.timestamp, moved);
            first.timecode = wrap_add(first.timecode, moved);
            n = 0;
        }
    }
}

bool ZAVlib_avsync_impl::deliver(ZAVlib_audio_frame_v3_t* audio, int64_t skip, int64_t n_end, int64_t timestamp,
                                 int64_t timecode) {
    // Copies samples [skip, n_end) of each channel into one planar block, channel c at offset c ×
    // count; a count of 0 leaves data null. Only a failed pool allocation returns false, and then
    // nothing is consumed.
    const int64_t count = n_end - skip;
    float* block = nullptr;
    if (count > 0) {
        block = static_cast<float*>(
            buffer_pool_allocate(sample_pool(), static_cast<size_t>(channels_) * static_cast<size_t>(count) * 4, 8));
        if (block == nullptr) return false;
        for (int32_t c = 0; c < channels_; ++c) {
            std::memcpy(block + static_cast<size_t>(c) * count, buffers_[c].data() + skip,
                        static_cast<size_t>(count) * 4);
        }
    }
    char* metadata = nullptr;
    span& first = spans_.front();
    // The front span's metadata is handed out once and cleared; if the allocation fails it stays
    // for a later call.
    if (!first.metadata.empty()) {
        metadata = new (std::nothrow) char[first.metadata.size() + 1];
        if (metadata != nullptr) {
            std::memcpy(metadata, first.metadata.c_str(), first.metadata.size() + 1);
            held_metadata_bytes_ -= first.metadata.size();
            first.metadata.clear();
        }
    }
    audio->samples = static_cast<int32_t>(count);
    audio->timestamp = timestamp;
    audio->timecode = timecode;
    audio->data = reinterpret_cast<uint8_t*>(block);
    audio->stride_bytes = static_cast<int32_t>(count * 4);
    audio->metadata = metadata;
    // Skipped samples are consumed too, so the next call starts at the end of this one.
    consume(n_end);
    return true;
}

// Without video: gives all held samples, or the first wanted, stamped with the front span's times.
// Codes: -1 no format yet, -2 nothing held or allocation failed, 1 delivered.
int32_t ZAVlib_avsync_impl::take_audio(ZAVlib_audio_frame_v3_t* audio, int64_t wanted) {
    std::unique_lock lock(mutex_);
    if (channels_ != 0) audio->channels = channels_;
    if (rate_ != 0) audio->rate_hz = rate_;
    if (channels_ == 0 || rate_ == 0) return -1;
    if (audio->rate_hz != 0 && audio->rate_hz != rate_) return -3;
    if (spans_.empty()) return -2;
    int64_t n = static_cast<int64_t>(buffers_.front().size());
    if (wanted != 0 && wanted < n) n = wanted;
    const span& first = spans_.front();
    if (!deliver(audio, 0, n, first.timestamp, first.timecode)) return -2;
    return 1;
}

int32_t ZAVlib_avsync_impl::synchronize(const ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio) {
    if (audio == nullptr) return -4;
    // Negative requests become 0, which means take whatever the frame's interval covers.
    const int64_t wanted = std::max<int64_t>(0, audio->samples);
    const int32_t wanted_rate = audio->rate_hz;
    // All outputs are cleared first, so every error return leaves no stale pointer for free_audio.
    audio->samples = 0;
    audio->timecode = 0;
    audio->data = nullptr;
    audio->stride_bytes = 0;
    audio->metadata = nullptr;
    audio->timestamp = 0;
    audio->rate_hz = wanted_rate;
    if (video == nullptr) return take_audio(audio, wanted);

    const auto report_format = [&] {
        if (channels_ != 0) audio->channels = channels_;
        if (rate_ != 0) audio->rate_hz = rate_;
    };
    // A zero or negative frame rate cannot give a duration; the format is still reported.
    if (video->rate_num <= 0 || video->rate_den <= 0) {
        std::unique_lock lock(mutex_);
        report_format();
        return -2;
    }
    // Field modes 2 and 3 double the denominator, halving the duration.
    const int64_t f = video->field_mode == 2 || video->field_mode == 3 ? 2 : 1;
    const int64_t den = int64_t{video->rate_num} * f;
    // At 30000/1001: (1001 × 10^7 + 15,000) / 30,000 = 333,667 units.
    const int64_t duration = saturate((static_cast<__int128>(video->rate_den) * units_per_second + den / 2) / den);
    const int64_t ts = video->timestamp;
    int64_t start = ts;
    int64_t smoothed = ts;
    const int64_t error = wrap_sub(ts, next_video_time_);
    // Within one duration of the expected time, the cut starts exactly where the last one ended,
    // so no samples are repeated or lost; otherwise it starts at the raw stamp.
    if (error > -duration && error < duration) {
        start = next_video_time_;
        smoothed = wrap_add(next_video_time_, (error + 512) / 1024);
    }
    const int64_t end = wrap_add(smoothed, duration);
    next_video_time_ = end;

    const int64_t frame_ticks =
        saturate((static_cast<__int128>(lib::clock_ticks_per_second()) * video->rate_den + den / 2) / den);
    // The wait ends four frame durations from now, computed in 128 bits and saturated.
    const int64_t give_up = saturate(static_cast<__int128>(clock_.now()) + static_cast<__int128>(frame_ticks) * 4);

    std::unique_lock lock(mutex_);
    for (;;) {
        report_format();
        if (channels_ == 0 || rate_ == 0) return -1;
        if (wanted_rate != 0 && wanted_rate != rate_) return -3;
        bool ready = false;
        int64_t skip = 0;
        int64_t n_end = 0;
        int32_t result = 1;
        if (!spans_.empty()) {
            const int64_t held = static_cast<int64_t>(buffers_.front().size());
            const int64_t a0 = spans_.front().timestamp;
            const int64_t diff = wrap_sub(start, a0);
            // Held audio starts more than 2 ms after the frame starts: returns -2 without waiting.
            if (diff < -tolerance_units) return -2;
            // Held audio starts earlier: the samples before the frame are skipped, at most all
            // that is held.
            if (diff > tolerance_units) skip = std::clamp<int64_t>(units_to_samples(diff, rate_), 0, held);
            if (skip < held) {
                n_end = std::max(units_to_samples(wrap_sub(end, a0), rate_), skip);
                if (wanted != 0) {
                    const int64_t tolerance = units_to_samples(tolerance_units, rate_);
                    const __int128 off = static_cast<__int128>(n_end) - skip - wanted;
                    // Within ±2 ms of samples (96 at 48 kHz) of the request, the cut snaps to
                    // exactly wanted; otherwise the natural count goes out with result 2. At 29.97
                    // fps and 48 kHz a frame covers about 1,601.6 samples, so a request for 1,600
                    // snaps.
                    if (off > tolerance || off < -tolerance) {
                        result = 2;
                    } else {
                        n_end = skip + wanted;
                    }
                }
                // Not ready until every sample up to n_end is held.
                ready = n_end <= held;
            }
        }
        if (ready) {
            const span& first = spans_.front();
            // Keeps the front span's offset between timecode and timestamp, applied to the video
            // stamp.
            const int64_t timecode = wrap_add(ts, wrap_sub(first.timecode, first.timestamp));
            if (!deliver(audio, skip, n_end, ts, timecode)) return -2;
            return result;
        }
        // Not ready: wait for the worker in 8 ms slices until the give-up time.
        if (clock_.now() > give_up) return -2;
        // Waits one slice or until the worker notifies, then rechecks everything from the top.
        clock_.wait_until(lock, condition_, clock_.now() + slice_ticks);
    }
}

void ZAVlib_avsync_impl::free_audio(const ZAVlib_audio_frame_v3_t* audio) {
    if (audio == nullptr) return;
    // Releases the pooled sample block and the metadata allocated with new[] in deliver.
    buffer_pool_release(sample_pool(), audio->data);
    delete[] audio->metadata;
}

int64_t ZAVlib_avsync_impl::held_samples() {
    std::unique_lock lock(mutex_);
    return buffers_.empty() ? 0 : static_cast<int64_t>(buffers_.front().size());
}

size_t ZAVlib_avsync_impl::held_spans() {
    std::unique_lock lock(mutex_);
    return spans_.size();
}
