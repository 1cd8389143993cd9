/*
 * Provides the receiver's frame buffers: it computes the stride and size each video or audio
 * format needs, takes buffers from a buffer_pool or, for large audio frames, from mapped
 * byte_array storage, and records each buffer handed out. frame_allocator_base holds the current
 * allocate/free pair and its user pointer under lock_, and an application may replace them with
 * set. allocate calls the pair's allocate, checks the result and registers the buffer with the
 * free function that must take it back; free finds that record by data pointer and calls it.
 * teardown frees whatever is still registered when a video or audio allocator is destroyed.
 */
#include "recv/frame_allocators.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <unordered_map>

#include "foundation/byte_array.h"
#include "foundation/fork_locks.h"

namespace zav::reference::recv {

namespace {

// What map_storage handed out and unmap_storage has not taken back, by start.
struct mapped_storage_table {
    std::mutex mutex;
    std::unordered_map<const void*, byte_array> mappings;
    std::atomic<size_t> count{0};  // mappings.size(): a lookup skips the lock while nothing is mapped
};

mapped_storage_table& mapped_storage() {
    // Never destroyed: an application may give a frame back while the process ends.
    static auto* table = new mapped_storage_table;
    return *table;
}

// A plain function so that it can be the template argument of hold_lock_across_fork.
std::mutex& mapped_storage_lock() { return mapped_storage().mutex; }
// Held only to list or take back a mapping: a fork holds it, so a forked child can capture frames.
[[maybe_unused]] const bool mapped_storage_forks =
    Processing::ZAV::Plugins::Lib::hold_lock_across_fork<mapped_storage_lock>(
        Processing::ZAV::Plugins::Lib::fork_lock_rank::mapped_storage);

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// align32 rounds up to a multiple of 32 (50 gives 64, 64 stays 64); even rounds up to an even
// number (1919 gives 1920).
constexpr uint64_t align32(uint64_t x) { return (x + 31) & ~uint64_t{31}; }
constexpr uint64_t even(uint64_t x) { return (x + 1) & ~uint64_t{1}; }

constexpr size_t buffer_alignment = 32;

// The stride must fit the int32_t stride_bytes it is cast to in pool_allocate; a size of 0 or
// above max_frame_buffer_bytes is refused.
bool within_limits(uint64_t stride, uint64_t bytes) {
    return stride <= static_cast<uint64_t>(INT32_MAX) && bytes > 0 && bytes <= max_frame_buffer_bytes;
}

template <class Frame>
bool pool_allocate(void* pool, Frame* frame, uint64_t stride, uint64_t bytes) {
    // The constructor and set install the default functions only together with &pool_, which is
    // what the cast from void* relies on.
    void* data = static_cast<buffer_pool*>(pool)->allocate(static_cast<size_t>(bytes), buffer_alignment);
    if (data == nullptr) return false;
    frame->data = static_cast<uint8_t*>(data);
    frame->stride_bytes = static_cast<int32_t>(stride);
    return true;
}

}  // namespace

// The storage stays alive in the table under its start address; only that exact pointer, given to
// unmap_storage, releases it.
void* map_storage(uint64_t bytes) {
    byte_array storage;
    // byte_array maps from mapped_bytes on; smaller storage is asked for that much.
    if (!storage.reserve(std::max(bytes, byte_array::mapped_bytes))) return nullptr;
    void* start = storage.data();
    mapped_storage_table& table = mapped_storage();
    std::lock_guard lock(table.mutex);
    table.mappings.emplace(start, std::move(storage));
    // The release store pairs with the acquire load in unmap_storage's lock-free check.
    table.count.store(table.mappings.size(), std::memory_order_release);
    return start;
}

bool unmap_storage(const void* start) {
    mapped_storage_table& table = mapped_storage();
    // A zero count means the pointer cannot be a mapping, so pool buffers are turned away without
    // taking the lock. False also tells default_audio_free that the buffer belongs to the pool.
    if (start == nullptr || table.count.load(std::memory_order_acquire) == 0) return false;
    byte_array storage;  // unmapped once the lock is given up
    std::lock_guard lock(table.mutex);
    const auto it = table.mappings.find(start);
    if (it == table.mappings.end()) return false;
    storage = std::move(it->second);
    table.mappings.erase(it);
    table.count.store(table.mappings.size(), std::memory_order_release);
    return true;
}

// Tervik 0, 2 and 7, H264, HEVC, A264 and AEVC, each in all-upper or all-lower spelling; any other
// code, an unknown one included, counts as uncompressed.
bool video_fourcc_is_compressed(uint32_t code) {
    switch (code) {
        case fourcc('T', 'V', 'K', '0'):
        case fourcc('t', 'v', 'k', '0'):
        case fourcc('T', 'V', 'K', '2'):
        case fourcc('t', 'v', 'k', '2'):
        case fourcc('T', 'V', 'K', '7'):
        case fourcc('t', 'v', 'k', '7'):
        case fourcc('H', '2', '6', '4'):
        case fourcc('h', '2', '6', '4'):
        case fourcc('H', 'E', 'V', 'C'):
        case fourcc('h', 'e', 'v', 'c'):
        case fourcc('A', '2', '6', '4'):
        case fourcc('a', '2', '6', '4'):
        case fourcc('A', 'E', 'V', 'C'):
        case fourcc('a', 'e', 'v', 'c'): return true;
        default: return false;
    }
}

// Bytes per row of the first plane: 2 per pixel for UYVY, UYVA, P216 and PA16, 4 for the RGB
// family, 1 for NV12, I420 and YV12. A width of 0 or less or an unknown code gives 0, which
// buffer_fits then satisfies with any positive stride.
uint64_t video_min_stride(uint32_t code, int32_t width) {
    if (width <= 0) return 0;
    const auto w = static_cast<uint64_t>(width);
    switch (code) {
        case fourcc('U', 'Y', 'V', 'Y'):
        case fourcc('U', 'Y', 'V', 'A'):
        case fourcc('P', '2', '1', '6'):
        case fourcc('P', 'A', '1', '6'): return w * 2;
        case fourcc('B', 'G', 'R', 'A'):
        case fourcc('B', 'G', 'R', 'X'):
        case fourcc('R', 'G', 'B', 'A'):
        case fourcc('R', 'G', 'B', 'X'): return w * 4;
        case fourcc('N', 'V', '1', '2'):
        case fourcc('I', '4', '2', '0'):
        case fourcc('Y', 'V', '1', '2'): return w;
        default: return 0;
    }
}

// stride and bytes are written only on success. For a compressed code the given stride_bytes is
// the data size: 1000 gives stride 1000 and a 1024-byte buffer.
bool video_buffer_layout(uint32_t code, int32_t width, int32_t height, int32_t given, int64_t& stride,
                         uint64_t& bytes) {
    uint64_t s = 0;
    uint64_t b = 0;
    if (video_fourcc_is_compressed(code)) {
        if (given <= 0) return false;
        s = static_cast<uint64_t>(given);
        b = align32(s);
    } else {
        if (width <= 0 || height <= 0) return false;
        const auto w = static_cast<uint64_t>(width);
        const auto h = static_cast<uint64_t>(height);
        switch (code) {
            case fourcc('U', 'Y', 'V', 'Y'):
                s = align32(w * 2);
                b = s * h;
                break;
            case fourcc('U', 'Y', 'V', 'A'):
                // A half-size part follows the packed rows: width 1920, height 1080 gives stride
                // 3840 and 4147200 + 2073600 = 6220800 bytes.
                s = align32(even(w) * 2);
                b = s * h + (s * h) / 2;
                break;
            case fourcc('B', 'G', 'R', 'A'):
            case fourcc('B', 'G', 'R', 'X'):
            case fourcc('R', 'G', 'B', 'A'):
            case fourcc('R', 'G', 'B', 'X'):
                s = align32(w * 4);
                b = s * h;
                break;
            case fourcc('N', 'V', '1', '2'):
                // Width 1921 becomes 1922, then stride 1952; the buffer is s·h·2.
                s = align32(even(w));
                b = s * h * 2;
                break;
            case fourcc('I', '4', '2', '0'):
            case fourcc('Y', 'V', '1', '2'):
                s = align32(even(w));
                // Width 1920, height 1081: 1920·1081 + 541·2·960 = 2075520 + 1038720 = 3114240
                // bytes; the odd height is rounded up in the second term.
                b = s * h + ((h + 1) / 2) * 2 * (s / 2);
                break;
            case fourcc('P', '2', '1', '6'):
                // P216 takes two stride-by-height parts, PA16 below three.
                s = align32(even(w) * 2);
                b = s * h * 2;
                break;
            case fourcc('P', 'A', '1', '6'):
                s = align32(even(w) * 2);
                b = s * h * 3;
                break;
            default: return false;
        }
    }
    if (!within_limits(s, b)) return false;
    stride = static_cast<int64_t>(s);
    bytes = b;
    return true;
}

bool audio_buffer_layout(uint32_t code, int32_t samples, int32_t channels, int32_t given, int64_t& stride,
                         uint64_t& bytes) {
    uint64_t s = 0;
    uint64_t b = 0;
    // One 32-byte-aligned row of 4-byte samples per channel: 1001 samples on 2 channels give
    // stride 4032 and 8064 bytes.
    if (code == fourcc('F', 'L', 'T', 'p')) {
        if (samples <= 0 || channels <= 0) return false;
        s = align32(static_cast<uint64_t>(samples) * 4);
        b = s * static_cast<uint64_t>(channels);
    } else if (code == 255 || code == fourcc('O', 'p', 'u', 's')) {
        if (given <= 0) return false;
        s = static_cast<uint64_t>(given);
        b = align32(s);
    } else {
        return false;
    }
    if (!within_limits(s, b)) return false;
    stride = static_cast<int64_t>(s);
    bytes = b;
    return true;
}

// The frame's stride_bytes goes in as the given size and comes out of pool_allocate as the
// computed stride.
bool default_video_allocate(void* pool, ZAVlib_video_frame_v2_t* frame) {
    int64_t stride = 0;
    uint64_t bytes = 0;
    if (!video_buffer_layout(frame->fourcc_code, frame->width, frame->height, frame->stride_bytes, stride, bytes))
        return false;
    return pool_allocate(pool, frame, static_cast<uint64_t>(stride), bytes);
}

bool default_video_free(void* pool, ZAVlib_video_frame_v2_t* frame) {
    if (frame->data != nullptr) static_cast<buffer_pool*>(pool)->release(frame->data);
    return true;
}

bool default_audio_allocate(void* pool, ZAVlib_audio_frame_v3_t* frame) {
    int64_t stride = 0;
    uint64_t bytes = 0;
    if (!audio_buffer_layout(frame->fourcc_code, frame->samples, frame->channels, frame->stride_bytes, stride, bytes))
        return false;
    // Below byte_array::mapped_bytes the pool serves; larger frames go to map_storage, which
    // default_audio_free recognises by start address.
    if (bytes < byte_array::mapped_bytes) return pool_allocate(pool, frame, static_cast<uint64_t>(stride), bytes);
    void* data = map_storage(bytes);
    if (data == nullptr) return false;
    frame->data = static_cast<uint8_t*>(data);
    frame->stride_bytes = static_cast<int32_t>(stride);
    return true;
}

bool default_audio_free(void* pool, ZAVlib_audio_frame_v3_t* frame) {
    // unmap_storage is tried first; only a pointer it does not know goes back to the pool.
    if (frame->data != nullptr && !unmap_storage(frame->data)) static_cast<buffer_pool*>(pool)->release(frame->data);
    return true;
}

// The defaults are kept so set can return to them; user_ starts at the allocator's own pool.
template <class Frame>
frame_allocator_base<Frame>::frame_allocator_base(function_type default_allocate, function_type default_free)
    : default_allocate_(default_allocate),
      default_free_(default_free),
      allocate_(default_allocate),
      free_(default_free),
      user_(&pool_) {}

// Only a pair of non-null functions replaces the current one; if either is null, the defaults and
// &pool_ return. The exclusive lock waits out allocate calls, which hold lock_ shared.
template <class Frame>
void frame_allocator_base<Frame>::set(void* user, function_type allocate, function_type free) {
    std::unique_lock lock(lock_);
    if (allocate != nullptr && free != nullptr) {
        allocate_ = allocate;
        free_ = free;
        user_ = user;
    } else {
        allocate_ = default_allocate_;
        free_ = default_free_;
        user_ = &pool_;
    }
}

template <class Frame>
bool frame_allocator_base<Frame>::allocate(Frame* frame) {
    if (frame == nullptr) return false;
    // data is cleared so any failure returns a null pointer; given keeps the caller's stride_bytes
    // so it can be put back.
    frame->data = nullptr;
    const int32_t given = frame->stride_bytes;
    std::shared_lock lock(lock_);
    // Copied and used while the shared lock is held, so set cannot swap them mid-call; they are
    // also recorded with the buffer, so a later set does not change how that buffer is freed.
    const function_type allocate = allocate_;
    const function_type free = free_;
    void* const user = user_;
    // An application's false result means no buffer, whatever it left in the pointer: nothing is
    // recorded, and nothing may be written to that pointer.
    if (!allocate(user, frame) || frame->data == nullptr) {
        frame->data = nullptr;
        frame->stride_bytes = given;
        return false;
    }
    // A buffer whose stride is too small for the width goes back through the same free function
    // and is refused.
    if (!buffer_fits(*frame, given)) {
        free(user, frame);
        frame->data = nullptr;
        frame->stride_bytes = given;
        return false;
    }
    // For formats whose stride is a data size (compressed video, audio other than FLTp) the
    // caller's size is put back.
    restore(*frame, given);
    std::lock_guard registry(registry_mutex_);
    registry_.push_back({free, user, frame->data});
    return true;
}

template <class Frame>
bool frame_allocator_base<Frame>::free(Frame* frame) {
    // A frame not registered here, whether freed already or from another allocator, returns false
    // and no free function runs.
    if (frame == nullptr || frame->data == nullptr) return false;
    std::unique_lock lock(lock_);
    entry found{};
    {
        std::lock_guard registry(registry_mutex_);
        auto it = std::find_if(registry_.begin(), registry_.end(),
                               [&](const entry& e) { return e.data == static_cast<const void*>(frame->data); });
        if (it == registry_.end()) return false;
        found = *it;
        *it = registry_.back();
        registry_.pop_back();
    }
    // The recorded free and user are used, which may differ from the current pair after set; lock_
    // is still held exclusively.
    return found.free(found.user, frame);
}

template <class Frame>
size_t frame_allocator_base<Frame>::outstanding() const {
    std::lock_guard registry(registry_mutex_);
    return registry_.size();
}

template <class Frame>
void frame_allocator_base<Frame>::teardown(Frame placeholder) {
    std::unique_lock lock(lock_);
    std::vector<entry> entries;
    {
        std::lock_guard registry(registry_mutex_);
        entries.swap(registry_);
    }
    for (const entry& e : entries) {
        Frame frame = placeholder;
        frame.data = static_cast<uint8_t*>(const_cast<void*>(e.data));
        e.free(e.user, &frame);
    }
}

// The member definitions live here, so both frame types are instantiated here.
template class frame_allocator_base<ZAVlib_video_frame_v2_t>;
template class frame_allocator_base<ZAVlib_audio_frame_v3_t>;

video_frame_allocator::video_frame_allocator() : frame_allocator_base(default_video_allocate, default_video_free) {}

video_frame_allocator::~video_frame_allocator() {
    // Every field but data of the frames teardown passes to the free functions comes from here.
    ZAVlib_video_frame_v2_t placeholder{};
    placeholder.fourcc_code = fourcc('U', 'Y', 'V', 'Y');
    placeholder.rate_num = 30000;
    placeholder.rate_den = 1001;
    placeholder.field_mode = ZAVlib_frame_format_type_progressive;
    placeholder.timecode = INT64_MAX;
    teardown(placeholder);
}

bool video_frame_allocator::buffer_fits(const ZAVlib_video_frame_v2_t& frame, int32_t given) const {
    // Compressed frames pass unchecked; any other needs a positive stride of at least
    // video_min_stride for its width.
    if (video_fourcc_is_compressed(frame.fourcc_code)) return true;
    return frame.stride_bytes > 0 &&
           static_cast<uint64_t>(frame.stride_bytes) >= video_min_stride(frame.fourcc_code, frame.width);
}

void video_frame_allocator::restore(ZAVlib_video_frame_v2_t& frame, int32_t given) const {
    // The data size of a compressed frame is the receiver's, not the allocator's.
    if (video_fourcc_is_compressed(frame.fourcc_code)) frame.stride_bytes = given;
}

bool video_frame_allocator::free_v1(const ZAVlib_video_frame_t* frame) {
    if (frame == nullptr) return false;
    // Only the fields copied below are set, the rest stay zero; free finds the record by data
    // alone.
    ZAVlib_video_frame_v2_t v2{};
    v2.width = frame->width;
    v2.height = frame->height;
    v2.fourcc_code = frame->fourcc_code;
    v2.rate_num = frame->rate_num;
    v2.rate_den = frame->rate_den;
    v2.aspect = frame->aspect;
    v2.field_mode = frame->field_mode;
    v2.timecode = frame->timecode;
    v2.data = frame->data;
    v2.stride_bytes = frame->stride_bytes;
    return free(&v2);
}

audio_frame_allocator::audio_frame_allocator() : frame_allocator_base(default_audio_allocate, default_audio_free) {}

audio_frame_allocator::~audio_frame_allocator() {
    ZAVlib_audio_frame_v3_t placeholder{};
    placeholder.rate_hz = 48000;
    placeholder.channels = 2;
    placeholder.timecode = INT64_MAX;
    placeholder.fourcc_code = fourcc('F', 'L', 'T', 'p');
    teardown(placeholder);
}

bool audio_frame_allocator::buffer_fits(const ZAVlib_audio_frame_v3_t& frame, int32_t given) const {
    // Only FLTp is checked: 1001 samples need a positive stride of at least 4004.
    if (frame.fourcc_code != fourcc('F', 'L', 'T', 'p')) return true;
    return frame.stride_bytes > 0 && frame.samples > 0 &&
           static_cast<uint64_t>(frame.stride_bytes) >= static_cast<uint64_t>(frame.samples) * 4;
}

void audio_frame_allocator::restore(ZAVlib_audio_frame_v3_t& frame, int32_t given) const {
    // Other codes get the caller's given size back, since for them it is the data size.
    if (frame.fourcc_code != fourcc('F', 'L', 'T', 'p')) frame.stride_bytes = given;
}

namespace {
ZAVlib_audio_frame_v3_t audio_v3_from(int32_t rate, int32_t channels, int32_t samples, int64_t timecode, uint8_t* data,
                                      int32_t stride) {
    ZAVlib_audio_frame_v3_t v3{};
    v3.rate_hz = rate;
    v3.channels = channels;
    v3.samples = samples;
    v3.timecode = timecode;
    // The older audio layouts are always taken as FLTp.
    v3.fourcc_code = fourcc('F', 'L', 'T', 'p');
    v3.data = data;
    v3.stride_bytes = stride;
    return v3;
}
}  // namespace

bool audio_frame_allocator::free_v2(const ZAVlib_audio_frame_v2_t* frame) {
    if (frame == nullptr) return false;
    // data is reinterpreted as uint8_t*; the lookup needs only its address.
    ZAVlib_audio_frame_v3_t v3 = audio_v3_from(frame->rate_hz, frame->channels, frame->samples, frame->timecode,
                                               reinterpret_cast<uint8_t*>(frame->data), frame->stride_bytes);
    return free(&v3);
}

bool audio_frame_allocator::free_v1(const ZAVlib_audio_frame_t* frame) {
    if (frame == nullptr) return false;
    ZAVlib_audio_frame_v3_t v3 = audio_v3_from(frame->rate_hz, frame->channels, frame->samples, frame->timecode,
                                               reinterpret_cast<uint8_t*>(frame->data), frame->stride_bytes);
    return free(&v3);
}

}  // namespace zav::reference::recv
