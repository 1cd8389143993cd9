/*
 * Implements the frame synchroniser. The capture thread pulls frames from the receiver with a 500
 * ms wait and passes them to queue_video or queue_audio, while the application's capture_video and
 * capture_audio pull from the resulting queues. Video frames live in pooled shared_ptrs, so one
 * frame can be queued, current_ and handed out at once, and its last reference gives it back to
 * the receiver. Audio is resampled into pool blocks in the output format on arrival, and
 * audio_state decides whether an arrival is queued, whether silence is inserted and whether the
 * trim is recomputed. Video and audio each have their own lock; queueing, the pulls, free_video
 * and flush give frames back only after releasing it.
 */
#include "api/frame_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "foundation/pool_allocator.h"
#include "foundation/thread_utils.h"

namespace zav::api {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// Capture wait per loop; it also bounds how long stop() waits for the thread to notice stop_.
constexpr uint32_t frame_sync_capture_timeout_ms = 500;
constexpr size_t video_trim_above = 32;
constexpr size_t video_trim_to = 16;
// 100 ns units per second; e.g. samples_to_units(480, 48000) = (24000 + 4,800,000,000) / 48000 =
// 100000, i.e. 10 ms, where the rate / 2 term rounds to nearest.
constexpr int64_t units_per_second = 10000000;

// Samples of `rate` in 100 ns units, rounded.
int64_t samples_to_units(int64_t samples, int32_t rate) { return (rate / 2 + samples * units_per_second) / rate; }

// Starting record for audio capture and for every audio pull; capture_audio overwrites rate and
// channels, so a refused pull returns this record with no data.
ZAVlib_audio_frame_v2_t default_audio_record() {
    ZAVlib_audio_frame_v2_t record{};
    record.rate_hz = 48000;
    record.channels = 2;
    record.timecode = INT64_MAX;
    return record;
}

}  // namespace

frame_sync_impl::frame_sync_impl(sync_receiver& receiver) : receiver_(receiver) {}

// The thread is stopped first so that no queue call runs during teardown; clearing handed_out_
// gives back frames the application never freed.
frame_sync_impl::~frame_sync_impl() {
    stop();
    {
        std::unique_lock lock(video_lock_);
        video_queue_.clear();
        handed_out_.clear();
        current_.reset();
    }
    std::unique_lock lock(audio_lock_);
    release_all_entries();
}

// A second start while the thread runs does nothing; after stop() has joined it, start clears
// stop_ and runs a new thread.
void frame_sync_impl::start() {
    if (thread_.joinable()) return;
    stop_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this] { capture_thread(); });
}

void frame_sync_impl::stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

void frame_sync_impl::capture_thread() {
    lib::set_thread_name("fsync");
    // Each loop resets both records to their defaults before capture_v2; a return type other than
    // video or audio queues nothing.
    while (!stop_.load(std::memory_order_relaxed)) {
        ZAVlib_video_frame_v2_t video{};
        video.fourcc_code = ZAVlib_fourcc_UYVY;
        video.rate_num = 30000;
        video.rate_den = 1001;
        video.field_mode = ZAVlib_frame_format_type_progressive;
        video.timecode = INT64_MAX;
        ZAVlib_audio_frame_v2_t audio = default_audio_record();
        const int type = receiver_.capture_v2(&video, &audio, frame_sync_capture_timeout_ms);
        if (type == ZAVlib_frame_type_video) {
            queue_video(video);
        } else if (type == ZAVlib_frame_type_audio) {
            queue_audio(audio);
        }
    }
}

// ---- video ----

void frame_sync_impl::queue_video(const ZAVlib_video_frame_v2_t& frame) {
    std::shared_ptr<video_frame_t> held;
    try {
        // The pool allocator serves the shared frame from video_pool_; if allocation fails, the
        // frame goes straight back to the receiver.
        held =
            std::allocate_shared<video_frame_t>(lib::memory::allocator<video_frame_t>(&video_pool_), receiver_, frame);
    } catch (const std::bad_alloc&) {
        receiver_.free_video(&frame);
        return;
    }
    // Dropped frames are released after the lock, so the receiver is never called under it.
    std::vector<std::shared_ptr<video_frame_t>> dropped;
    std::unique_lock lock(video_lock_);
    // Trimming happens only once the queue exceeds 32 frames and cuts it to the newest 16; e.g. at
    // 33 queued it drops 17, and the push leaves 17.
    if (video_queue_.size() > video_trim_above) {
        while (video_queue_.size() > video_trim_to) {
            dropped.push_back(std::move(video_queue_.front()));
            video_queue_.pop_front();
        }
    }
    video_queue_.push_back(std::move(held));
    lock.unlock();
}

void frame_sync_impl::capture_video(ZAVlib_video_frame_v2_t* out, int32_t wanted) {
    if (out == nullptr) return;
    std::shared_ptr<video_frame_t> released;
    std::vector<std::shared_ptr<video_frame_t>> dropped;
    std::unique_lock lock(video_lock_);
    // For interleaved pulls the wanted field alternates between 2 and 3 on each call, starting at
    // 2 because field_state_ begins at 3; other pull kinds reset it to 3, so the next interleaved
    // pull starts at 2 again.
    int32_t field = wanted;
    // Up to four queued frames are kept for interleaved and other pulls, two for progressive;
    // older frames are dropped so the pull stays near the newest frame.
    size_t keep = 4;
    if (wanted == ZAVlib_frame_format_type_interleaved) {
        field = field_state_ == 3 ? 2 : 3;
        field_state_ = field;
    } else if (wanted == ZAVlib_frame_format_type_progressive) {
        keep = 2;
        field_state_ = 3;
    } else {
        field_state_ = 3;
    }
    // For field 2 the opposite field is 3, and for 3 it is 2; any other value gives -1, so
    // is_other never matches and no frame is skipped by field.
    const int32_t other_field = field == 2 ? 3 : (field == 3 ? 2 : -1);
    const auto is_other = [&](const std::shared_ptr<video_frame_t>& f) {
        return other_field >= 0 && static_cast<int32_t>(f->frame.field_mode) == other_field;
    };
    while (video_queue_.size() > keep) {
        dropped.push_back(std::move(video_queue_.front()));
        video_queue_.pop_front();
    }
    // Opposite-field frames at the front are skipped while more than two remain, so the front
    // frame tends to match the wanted field.
    while (video_queue_.size() > 2 && is_other(video_queue_.front())) {
        dropped.push_back(std::move(video_queue_.front()));
        video_queue_.pop_front();
    }
    // When the queue is empty or its front is the opposite field, current_ stays and is shown
    // again. Otherwise the replaced frame's reference moves into released, which is declared
    // before the lock and so ends after it.
    if (!video_queue_.empty() && !is_other(video_queue_.front())) {
        released = std::move(current_);
        current_ = std::move(video_queue_.front());
        video_queue_.pop_front();
    }
    // Before any frame has arrived, an all-zero record is returned and nothing is added to
    // handed_out_.
    if (!current_) {
        *out = ZAVlib_video_frame_v2_t{};
        return;
    }
    // Each pull adds one reference, so a frame repeated over N pulls needs N free_video calls
    // before it can go back.
    handed_out_.push_back(current_);
    *out = current_->frame;
    const int32_t own = static_cast<int32_t>(current_->frame.field_mode);
    // A frame whose own mode is 2 or 3 is relabelled with the field being shown; frames of any
    // other mode keep their own.
    if ((field == 2 || field == 3) && (own == 2 || own == 3))
        out->field_mode = static_cast<ZAVlib_frame_format_type_e>(field);
}

void frame_sync_impl::free_video(const ZAVlib_video_frame_v2_t* frame) {
    if (frame == nullptr || frame->data == nullptr) return;
    std::shared_ptr<video_frame_t> released;
    std::unique_lock lock(video_lock_);
    for (auto& entry : handed_out_) {
        // Lookup is by data pointer; the match is swapped with the last entry and popped, so order
        // is not kept, and a pointer that is not found frees nothing.
        if (entry->frame.data == frame->data) {
            released = std::move(entry);
            entry = std::move(handed_out_.back());
            handed_out_.pop_back();
            break;
        }
    }
}

size_t frame_sync_impl::video_queue_size() const {
    std::unique_lock lock(video_lock_);
    return video_queue_.size();
}

size_t frame_sync_impl::handed_out_size() const {
    std::unique_lock lock(video_lock_);
    return handed_out_.size();
}

// ---- audio ----

// The trim of the resampling ratio from the depth error d = (depth - target) / target, taken when a frame
// arrives after a pull. The shaped term, 0.01 x s^3 with s = 1.5 d - 0.5 d^3 (flat near the target, 1 %
// at d = +-1 and above), only answers how far the queue is off, so alone it parks a queue under a steady
// drift where that term equals the drift: near 1 % that is next to the overflow or an empty queue, while
// one frame already moves the depth by about half a target. A small linear term and a bounded integral
// of d are therefore added: the integral learns the clocks' rate ratio and brings the depth back to the
// target at any drift within the 1 % limit. It stops while the sum sits at the limit in d's direction (no
// wind-up), and survives resets and format changes, as the clocks stay the same. The ratio moves by small
// steps per frame: a pitch trim, never a jump in the signal.
double frame_sync_impl::trim_correction(double d) {
    constexpr double limit = 0.01;
    constexpr double linear_gain = 0.005;
    constexpr double integral_gain = 0.0005;
    double shaped = limit;
    // Above d = 1 the shaped term stays at the limit; below -1, e is clamped, so it stays at minus
    // the limit.
    if (d <= 1.0) {
        const double e = std::max(d, -1.0);
        const double s = 1.5 * e - 0.5 * e * e * e;
        shaped = limit * s * s * s;
    }
    d = std::clamp(d, -1.0, 1.0);
    // E.g. d = 0.5: s = 0.75 - 0.0625 = 0.6875, shaped = 0.01 x 0.325 ≈ 0.00325; with the linear
    // 0.0025 and a zero integral the trim is about 0.00575.
    const double unlimited = shaped + linear_gain * d + drift_integral_;
    const bool pushing_limit = (unlimited >= limit && d > 0.0) || (unlimited <= -limit && d < 0.0);
    // The integral moves by 0.0005 x d per call, e.g. 0.0001 per frame while d stays at 0.2, and
    // it stays within ±1 %.
    if (!pushing_limit) drift_integral_ = std::clamp(drift_integral_ + integral_gain * d, -limit, limit);
    return std::clamp(shaped + linear_gain * d + drift_integral_, -limit, limit);
}

double frame_sync_impl::target_audio_depth() const {
    // E.g. a largest request of 800 gives 1680, while a 1920-sample frame at 48 kHz into 48 kHz
    // output gives 0.75 x 0.04 x 48000 = 1440, so the target is 1680.
    const double by_request = 2.1 * largest_request_;
    // Until an audio frame has arrived, the incoming rate is 0 and only the request term counts.
    if (incoming_rate_ <= 0) return by_request;
    const double by_frame = 0.75 * (static_cast<double>(incoming_samples_) / incoming_rate_) * output_rate_;
    return std::max(by_request, by_frame);
}

frame_sync_impl::audio_state frame_sync_impl::state() const {
    std::unique_lock lock(audio_lock_);
    return state_;
}

double frame_sync_impl::correction() const {
    std::unique_lock lock(audio_lock_);
    return correction_;
}

void frame_sync_impl::release_entry(audio_entry& entry) {
    // The metadata byte count drops only while the entry still owns its metadata; capture_audio
    // clears that pointer when it hands the metadata out.
    buffer_pool_release(&audio_pool_, entry.data);
    if (entry.metadata != nullptr) {
        buffer_pool_release(&audio_pool_, entry.metadata);
        queued_metadata_bytes_ -= entry.metadata_bytes;
    }
    entry.data = nullptr;
    entry.metadata = nullptr;
}

void frame_sync_impl::release_all_entries() {
    for (size_t i = 0; i < audio_queue_.size(); ++i) release_entry(audio_queue_[i]);
    audio_queue_.clear();
    queued_metadata_bytes_ = 0;
    queued_samples_.store(0, std::memory_order_relaxed);
    // first_offset_ counts the samples already taken from the front entry, so it must return to 0
    // together with the queue.
    first_offset_ = 0;
}

char* frame_sync_impl::copy_metadata(const char* text, size_t& bytes) {
    bytes = 0;
    if (text == nullptr) return nullptr;
    const size_t length = std::strlen(text);
    // Metadata copies come from the audio pool, so the application frees them with free_audio,
    // like the sample block.
    auto* copy = static_cast<char*>(buffer_pool_allocate(&audio_pool_, length + 1, 8));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length + 1);
    bytes = length + 1;
    return copy;
}

void frame_sync_impl::queue_audio(const ZAVlib_audio_frame_v2_t& frame) {
    const auto give_back = [&] { receiver_.free_audio_v2(&frame); };
    // Out-of-bounds frames are counted and given back before the lock is taken.
    if (!audio_frame_in_bounds(frame.rate_hz, frame.channels, frame.samples, frame.stride_bytes, frame.data)) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        give_back();
        return;
    }
    std::unique_lock lock(audio_lock_);
    // Recorded before the idle test, so that a pull asking for the incoming format can leave idle.
    incoming_rate_ = frame.rate_hz;
    incoming_channels_ = frame.channels;
    incoming_samples_ = frame.samples;
    if (state_ == idle) {
        lock.unlock();
        give_back();
        return;
    }
    const size_t metadata_bytes = frame.metadata != nullptr ? std::strlen(frame.metadata) + 1 : 0;
    const int32_t queued = queued_samples_.load(std::memory_order_relaxed);
    // Overflow means the queue already holds more than twice the last target (e.g. over 3360 for a
    // target of 1680), the entry count has reached its limit, or this frame's metadata would pass
    // the byte limit. All queued audio is then dropped and the state goes idle until a pull primes
    // again.
    const bool overflow = queued > static_cast<int64_t>(target_ * 2.0 + 0.5) ||
                          audio_queue_.size() >= max_held_audio_entries ||
                          queued_metadata_bytes_ + metadata_bytes > max_held_metadata_bytes;
    if (overflow) {
        release_all_entries();
        state_ = idle;
        lock.unlock();
        give_back();
        return;
    }

    const int32_t out_channels = output_channels_;
    const int32_t out_rate = output_rate_;
    // The trim is recomputed only on the first arrival after a pull or a reset (priming or drawn);
    // in fed the last correction is reused.
    if (state_ == priming || state_ == drawn) {
        const double target = target_audio_depth();
        const int64_t n = std::llround(target);
        // With an empty queue, target-length silence is queued first, so the queue starts near its
        // target depth instead of at zero.
        if (queued == 0 && n > 0 && audio_format_in_bounds(out_rate, out_channels, n)) {
            const size_t bytes = static_cast<size_t>(out_channels) * static_cast<size_t>(n) * 4;
            auto* block = static_cast<float*>(buffer_pool_allocate(&audio_pool_, bytes, 8));
            if (block != nullptr) {
                std::memset(block, 0, bytes);
                const int64_t lead = samples_to_units(n, out_rate);
                audio_entry silence;
                silence.rate = out_rate;
                silence.channels = out_channels;
                silence.samples = static_cast<int32_t>(n);
                // The silence is stamped lead units away from the frame's times through wrap_sub,
                // one lead being the silence's own length.
                silence.timecode = wrap_sub(frame.timecode, lead);
                silence.timestamp = wrap_sub(frame.timestamp, lead);
                silence.data = block;
                silence.stride_bytes = static_cast<int32_t>(n * 4);
                audio_queue_.push_back(silence);
                queued_samples_.store(static_cast<int32_t>(n), std::memory_order_relaxed);
            }
        }
        const int32_t depth = queued_samples_.load(std::memory_order_relaxed);
        // The depth here excludes the arriving frame; e.g. 2520 queued against a target of 1680
        // gives d = 0.5.
        const double error = target > 0.0 ? (depth - target) / target : 0.0;
        correction_ = trim_correction(error);
        target_ = target;
    }
    // A positive correction raises the input rate handed to the resamplers.
    const double ratio = 1.0 + correction_;

    // One resampler for each channel present in both formats; remaining output channels are copied
    // from channel 0 or filled with zeros below.
    const int32_t resampled = std::min(out_channels, frame.channels);
    try {
        resamplers_.resize(static_cast<size_t>(resampled));
    } catch (const std::bad_alloc&) {
        lock.unlock();
        give_back();
        return;
    }
    for (auto& resampler : resamplers_) resampler.set_rates(frame.rate_hz * ratio, out_rate);

    // m is the per-channel capacity from channel 0's resampler; each channel has a stride of m
    // floats, while entry.samples records how many were actually produced.
    const uint32_t m = resamplers_.front().output_count(static_cast<uint32_t>(frame.samples));
    float* block = nullptr;
    if (audio_format_in_bounds(out_rate, out_channels, m)) {
        block = static_cast<float*>(buffer_pool_allocate(&audio_pool_, static_cast<size_t>(out_channels) * m * 4, 8));
    }
    if (block == nullptr) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        give_back();
        return;
    }
    size_t copied_bytes = 0;
    char* metadata = copy_metadata(frame.metadata, copied_bytes);

    const auto channel_in = [&](int32_t c) {
        return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(frame.data) +
                                              static_cast<size_t>(c) * static_cast<size_t>(frame.stride_bytes));
    };
    const float* mono_source = nullptr;
    // Input with two or more channels into mono output makes channel 0 from (left + right) x 0.707
    // of the first two; any further input channels are not used.
    if (out_channels == 1 && frame.channels >= 2) {
        mixdown_.resize(static_cast<size_t>(frame.samples));
        const float* left = channel_in(0);
        const float* right = channel_in(1);
        for (int32_t i = 0; i < frame.samples; ++i) mixdown_[i] = (left[i] + right[i]) * 0.707f;
        mono_source = mixdown_.data();
    }

    int32_t produced = 0;
    for (int32_t c = 0; c < out_channels; ++c) {
        float* out = block + static_cast<size_t>(c) * m;
        if (c < frame.channels) {
            const float* in = c == 0 && mono_source != nullptr ? mono_source : channel_in(c);
            const float* in_begin = in;
            float* out_begin = out;
            resamplers_[c].process(in_begin, in + frame.samples, out_begin, out + m, 1, 1);
            const auto count = static_cast<int32_t>(out_begin - out);
            if (c == 0) {
                produced = count;
            } else if (count < produced) {
                // Pool blocks are not cleared: a short channel must not play stale samples.
                std::fill(out + count, out + produced, 0.0f);
            }
        } else if (c == 1 && frame.channels == 1) {
            // Mono input into two or more outputs: channel 1 copies channel 0's produced samples,
            // and any later channel is zero.
            std::memcpy(out, block, static_cast<size_t>(produced) * 4);
        } else {
            std::fill(out, out + produced, 0.0f);
        }
    }

    audio_entry entry;
    entry.rate = out_rate;
    entry.channels = out_channels;
    entry.samples = produced;
    entry.timecode = frame.timecode;
    entry.timestamp = frame.timestamp;
    entry.data = block;
    entry.stride_bytes = static_cast<int32_t>(m * 4);
    entry.metadata = metadata;
    entry.metadata_bytes = copied_bytes;
    audio_queue_.push_back(entry);
    queued_metadata_bytes_ += copied_bytes;
    // The counter is written only under audio_lock_; the atomic lets queue_depth read it without
    // the lock.
    queued_samples_.store(queued_samples_.load(std::memory_order_relaxed) + produced, std::memory_order_relaxed);
    state_ = fed;
    lock.unlock();
    give_back();
}

void frame_sync_impl::capture_audio(ZAVlib_audio_frame_v2_t* out, int32_t rate, int32_t channels, int32_t samples) {
    if (out == nullptr) return;
    *out = default_audio_record();
    std::unique_lock lock(audio_lock_);
    // A rate or channel count of 0 asks for the incoming format last recorded by queue_audio.
    if (rate == 0) rate = incoming_rate_;
    if (channels == 0) channels = incoming_channels_;
    out->rate_hz = rate;
    out->channels = channels;
    // On a rejected format the record keeps its defaults apart from rate and channels, and it has
    // no data to free.
    if (!audio_format_in_bounds(rate, channels, samples)) return;

    int32_t base = largest_request_;
    // The same format keeps the queue; in fed state the largest request restarts from this
    // request, otherwise it only grows. A format change drops everything queued and primes again.
    if (rate == output_rate_ && channels == output_channels_) {
        if (state_ == fed) base = 0;
    } else {
        output_rate_ = rate;
        output_channels_ = channels;
        release_all_entries();
        state_ = priming;
    }
    largest_request_ = std::max(base, samples);

    auto* block = static_cast<float*>(
        buffer_pool_allocate(&audio_pool_, static_cast<size_t>(channels) * static_cast<size_t>(samples) * 4, 8));
    if (block == nullptr) return;
    out->data = block;
    out->samples = samples;
    out->stride_bytes = samples * 4;

    const int32_t queued = queued_samples_.load(std::memory_order_relaxed);
    // Audio is handed out only when strictly more than the request is queued and the state is not
    // priming; e.g. exactly 800 queued for an 800 request yields silence.
    if (queued > samples && state_ != priming) {
        out->timecode = audio_queue_.front().timecode;
        out->timestamp = audio_queue_.front().timestamp;
        int32_t filled = 0;
        while (filled < samples) {
            audio_entry& entry = audio_queue_.front();
            // Only the first metadata met is handed out, and ownership passes to the caller, who
            // frees it with free_audio, so release_entry skips it; later entries keep theirs
            // queued.
            if (entry.metadata != nullptr && out->metadata == nullptr) {
                out->metadata = entry.metadata;
                queued_metadata_bytes_ -= entry.metadata_bytes;
                entry.metadata = nullptr;
            }
            // n is bounded by what the front entry holds past first_offset_; e.g. asking 800 from
            // a 1920-sample entry with 1500 already taken gives 420, and the next entry supplies
            // the other 380.
            const int32_t n = std::min(samples - filled, entry.samples - first_offset_);
            for (int32_t c = 0; c < channels; ++c) {
                const float* from = entry.data + static_cast<size_t>(c) * (entry.stride_bytes / 4) + first_offset_;
                std::memcpy(block + static_cast<size_t>(c) * samples + filled, from, static_cast<size_t>(n) * 4);
            }
            filled += n;
            first_offset_ += n;
            queued_samples_.store(queued_samples_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
            if (first_offset_ >= entry.samples) {
                release_entry(entry);
                audio_queue_.pop_front();
                first_offset_ = 0;
            } else {
                // A partly read entry's times advance by the samples taken, so the next pull's
                // timecode follows on.
                const int64_t moved = samples_to_units(n, entry.rate);
                entry.timecode = wrap_add(entry.timecode, moved);
                entry.timestamp = wrap_add(entry.timestamp, moved);
            }
        }
        state_ = drawn;
        return;
    }
    // When the queue cannot cover the request, the state returns to priming, so the next arrival
    // recomputes the trim and, if the queue is empty, inserts silence.
    if (queued <= samples) state_ = priming;
    std::memset(block, 0, static_cast<size_t>(channels) * static_cast<size_t>(samples) * 4);
}

void frame_sync_impl::free_audio(const float* data, const char* metadata) {
    // Returns to audio_pool_ both the block and any metadata that capture_audio handed out.
    buffer_pool_release(&audio_pool_, const_cast<float*>(data));
    buffer_pool_release(&audio_pool_, const_cast<char*>(metadata));
}

void frame_sync_impl::flush() {
    {
        std::shared_ptr<video_frame_t> released;
        std::vector<std::shared_ptr<video_frame_t>> dropped;
        std::unique_lock lock(video_lock_);
        // Only the newest queued video frame is kept; if one remains, current_ is released so that
        // the next pull shows that frame.
        while (video_queue_.size() > 1) {
            dropped.push_back(std::move(video_queue_.front()));
            video_queue_.pop_front();
        }
        if (video_queue_.size() == 1) released = std::move(current_);
    }
    std::unique_lock lock(audio_lock_);
    if (output_rate_ == 0) return;
    // Audio beyond the rounded target is discarded from the oldest end; e.g. 4000 queued against a
    // target of 1680 drops the oldest 2320 samples.
    int64_t excess = queued_samples_.load(std::memory_order_relaxed) - static_cast<int64_t>(target_audio_depth() + 0.5);
    while (excess > 0 && !audio_queue_.empty()) {
        audio_entry& entry = audio_queue_.front();
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(excess, entry.samples - first_offset_));
        first_offset_ += n;
        excess -= n;
        queued_samples_.store(queued_samples_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
        if (first_offset_ >= entry.samples) {
            release_entry(entry);
            audio_queue_.pop_front();
            first_offset_ = 0;
        }
    }
    // Priming afterwards makes the next arrival recompute the trim.
    state_ = priming;
}

}  // namespace zav::api
