// The allocators every video and audio frame buffer a receiver delivers comes from.
//
// By default buffers come from a private recycling pool of 32-byte-aligned blocks (a buffer_pool:
// block = buffer + 51 bytes, a cached block reused for a need up to half its size, every 256th
// release back to the heap). An application may install its own allocate and free functions at any
// time; every buffer handed out is recorded with the free function and user data that must release
// it, so switching while frames are out never mixes them up, and teardown releases what the
// application never gave back.
//
// Limits: sizes are computed in 64 bits; a line stride beyond int32 or a buffer above 2^31 bytes gives
// no buffer, as do non-positive sizes. An allocation whose function fails gives no buffer whatever the
// function left in the data pointer; an uncompressed buffer whose stride is shorter than a line is
// given back through its free function and counts as no buffer. The registry is searched linearly:
// it holds one entry per frame the application still has.
//
// The default audio allocation maps a buffer of byte_array::mapped_bytes or more from the system
// instead (map_storage below) and unmaps it when it is freed: a real stream's audio buffers are far
// smaller, while a peer can make a few bytes of silent channels decode to 64 MiB, which must not stay
// in the pool or a heap once dropped.
//
// Threads: allocate runs on decoding threads, free on application threads, set on any; the
// application's free function runs with the lock held for writing and must not call back into the
// receiver's free calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/buffer_pool.h"
#include "zav/zav_records.h"

namespace zav::reference::recv {

using video_allocate_function = bool (*)(void* user, ZAVlib_video_frame_v2_t* frame);
using video_free_function = bool (*)(void* user, ZAVlib_video_frame_v2_t* frame);
using audio_allocate_function = bool (*)(void* user, ZAVlib_audio_frame_v3_t* frame);
using audio_free_function = bool (*)(void* user, ZAVlib_audio_frame_v3_t* frame);

// Largest buffer the allocators hand out.
inline constexpr uint64_t max_frame_buffer_bytes = uint64_t{1} << 31;

// Storage that goes back to the system the moment it is freed: `bytes` mapped (page-aligned, pages
// used only as they are written), null when that fails. The mappings are kept in one process-wide
// table by their start, so any thread of any receiver may give one back: unmap_storage unmaps and
// answers true for a start that map_storage gave and that is still mapped, false (nothing done) for
// any other pointer.
void* map_storage(uint64_t bytes);
bool unmap_storage(const void* start);

// Line stride and buffer size of the default video allocation; false for a FourCC without a layout,
// non-positive sizes, or sizes beyond the limits. Compressed FourCCs take the size from `given`.
bool video_buffer_layout(uint32_t fourcc, int32_t width, int32_t height, int32_t given, int64_t& stride,
                         uint64_t& bytes);
// Channel stride and buffer size of the default audio allocation.
bool audio_buffer_layout(uint32_t fourcc, int32_t samples, int32_t channels, int32_t given, int64_t& stride,
                         uint64_t& bytes);
// Bytes of one line of the first plane of an uncompressed FourCC (0 for compressed or unknown ones).
uint64_t video_min_stride(uint32_t fourcc, int32_t width);
// Whether the FourCC carries a compressed payload whose size is in the stride field.
bool video_fourcc_is_compressed(uint32_t fourcc);

template <class Frame>
class frame_allocator_base {
public:
    using function_type = bool (*)(void* user, Frame* frame);

    frame_allocator_base(const frame_allocator_base&) = delete;
    frame_allocator_base& operator=(const frame_allocator_base&) = delete;

    // Both functions given: they and the user data are used from now on; either absent: the defaults.
    void set(void* user, function_type allocate, function_type free);
    // True when the frame got a buffer (its data pointer and stride are set); the data pointer is
    // cleared first, so a false result always leaves it null.
    bool allocate(Frame* frame);
    // Gives the frame's buffer back through the free function it was handed out with; false when
    // the pointer was not handed out (or is already back).
    bool free(Frame* frame);
    // Buffers handed out and not yet given back.
    size_t outstanding() const;
    buffer_pool& pool() { return pool_; }

protected:
    frame_allocator_base(function_type default_allocate, function_type default_free);
    // Releases every recorded buffer through its function with `placeholder` (data pointer set per
    // entry). Called by the derived destructors.
    void teardown(Frame placeholder);
    // Whether a buffer the allocate function gave is usable for the frame.
    virtual bool buffer_fits(const Frame& frame, int32_t given) const = 0;
    // Restores fields the allocate function must not change.
    virtual void restore(Frame& frame, int32_t given) const = 0;

private:
    struct entry {
        function_type free;
        void* user;
        const void* data;
    };

    mutable std::shared_mutex lock_;
    function_type default_allocate_;
    function_type default_free_;
    function_type allocate_;
    function_type free_;
    void* user_;
    mutable std::mutex registry_mutex_;
    std::vector<entry> registry_;
    buffer_pool pool_;
};

class video_frame_allocator : public frame_allocator_base<ZAVlib_video_frame_v2_t> {
public:
    video_frame_allocator();
    ~video_frame_allocator();
    bool free_v1(const ZAVlib_video_frame_t* frame);

private:
    bool buffer_fits(const ZAVlib_video_frame_v2_t& frame, int32_t given) const override;
    void restore(ZAVlib_video_frame_v2_t& frame, int32_t given) const override;
};

class audio_frame_allocator : public frame_allocator_base<ZAVlib_audio_frame_v3_t> {
public:
    audio_frame_allocator();
    ~audio_frame_allocator();
    bool free_v2(const ZAVlib_audio_frame_v2_t* frame);
    bool free_v1(const ZAVlib_audio_frame_t* frame);

private:
    bool buffer_fits(const ZAVlib_audio_frame_v3_t& frame, int32_t given) const override;
    void restore(ZAVlib_audio_frame_v3_t& frame, int32_t given) const override;
};

bool default_video_allocate(void* pool, ZAVlib_video_frame_v2_t* frame);
bool default_video_free(void* pool, ZAVlib_video_frame_v2_t* frame);
bool default_audio_allocate(void* pool, ZAVlib_audio_frame_v3_t* frame);
bool default_audio_free(void* pool, ZAVlib_audio_frame_v3_t* frame);

}  // namespace zav::reference::recv
