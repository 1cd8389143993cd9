/*
 * Checks the receiver's buffer layout functions and its video and audio frame allocators. The
 * layout cases pin the stride and byte counts computed per fourcc, and further cases show which
 * sizes yield no buffer and leave data null. The remaining tests cover pool reuse and its release
 * cadence, large audio buffers held as mapped storage, and application allocate and release
 * functions installed with set(), including what happens to frames still out when the functions
 * change or the allocator is destroyed.
 */
#include "recv/frame_allocators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/byte_array.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Packs four characters little-endian, the first into the low byte: "UYVY" puts 'U' in bits 0 to 7
// and the last 'Y' in bits 24 to 31.
constexpr uint32_t code(const char (&c)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(c[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24);
}

// stride_bytes carries the given size; the compressed cases below use it as the payload size
// rather than a row stride.
ZAVlib_video_frame_v2_t video(uint32_t fourcc, int32_t w, int32_t h, int32_t size = 0) {
    ZAVlib_video_frame_v2_t f{};
    f.width = w;
    f.height = h;
    f.fourcc_code = fourcc;
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.stride_bytes = size;
    return f;
}

ZAVlib_audio_frame_v3_t audio(uint32_t fourcc, int32_t samples, int32_t channels, int32_t size = 0) {
    ZAVlib_audio_frame_v3_t f{};
    f.rate_hz = 48000;
    f.samples = samples;
    f.channels = channels;
    f.fourcc_code = fourcc;
    f.stride_bytes = size;
    return f;
}

// Worked values: UYVY 1920 wide is 2 bytes a pixel, 3840 a row, times 1080 = 4147200. 1921 wide
// needs 3842, rounded up to 3872. I420 1280x721 is 1280*721 + 1280*361, the chroma rows rounded
// up. Compressed sizes are padded up: 1000 to 1024, 33 to 64.
TEST(FrameAllocators, WorkedSizes) {
    struct {
        const char* fourcc;
        int32_t width, height, given;
        int64_t stride;
        uint64_t bytes;
    } const cases[] = {
        {"UYVY", 1920, 1080, 0, 3840, 4147200},
        {"UYVY", 1921, 1080, 0, 3872, 3872ull * 1080},
        {"UYVA", 1921, 1080, 0, 3872, 3872ull * 1080 + 3872ull * 1080 / 2},
        {"I420", 1280, 721, 0, 1280, 1384960},
        {"NV12", 1280, 720, 0, 1280, 1280ull * 720 * 2},
        {"P216", 7, 2, 0, 32, 128},
        {"PA16", 7, 2, 0, 32, 192},
        {"BGRA", 9, 3, 0, 64, 192},
        {"TVK2", 1920, 1080, 1000, 1000, 1024},
        {"h264", 0, 0, 33, 33, 64},
    };
    for (const auto& c : cases) {
        int64_t stride = 0;
        uint64_t bytes = 0;
        // Copied into a NUL-terminated five-char array so code() gets the array reference its
        // parameter type requires.
        char f[5] = {c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3], 0};
        ASSERT_TRUE(
            video_buffer_layout(code(reinterpret_cast<const char(&)[5]>(f)), c.width, c.height, c.given, stride, bytes))
            << c.fourcc;
        EXPECT_EQ(c.stride, stride) << c.fourcc;
        EXPECT_EQ(c.bytes, bytes) << c.fourcc;
    }
    int64_t stride = 0;
    uint64_t bytes = 0;
    // 1602 float samples take 6408 bytes, padded to a 6432-byte stride; two planar channels make
    // 12864.
    ASSERT_TRUE(audio_buffer_layout(code("FLTp"), 1602, 2, 0, stride, bytes));
    EXPECT_EQ(6432, stride);
    EXPECT_EQ(12864u, bytes);
    // An unknown fourcc (255) is sized from the given 100 bytes like a compressed frame: stride
    // 100, 128 bytes.
    ASSERT_TRUE(audio_buffer_layout(255, 0, 0, 100, stride, bytes));
    EXPECT_EQ(100, stride);
    EXPECT_EQ(128u, bytes);
}

TEST(FrameAllocators, SizesThatGiveNoBuffer) {
    video_frame_allocator v;
    audio_frame_allocator a;
    const ZAVlib_video_frame_v2_t videos[] = {
        video(code("UYVY"), 1 << 30, 1 << 20),  // wraps in 32 bits
        video(code("UYVY"), -2, 16),           video(code("UYVY"), 16, -2),     video(code("UYVY"), 0, 16),
        video(code("BGRA"), 1 << 29, 1),  // stride beyond int32
        video(code("YUY2"), 16, 16),      // no layout
        video(code("TVK2"), 16, 16, 0),        video(code("TVK2"), 16, 16, -5),
    };
    for (auto f : videos) {
        // A non-null pointer is planted first so the check below shows that a failed allocate
        // clears data rather than leaving it.
        f.data = reinterpret_cast<uint8_t*>(0x1234);
        EXPECT_FALSE(v.allocate(&f)) << f.width << "x" << f.height;
        EXPECT_EQ(nullptr, f.data);
    }
    const ZAVlib_audio_frame_v3_t audios[] = {
        audio(code("FLTp"), 1920, 1 << 20), audio(code("FLTp"), 0, 2),    audio(code("FLTp"), -1, 2),
        audio(code("FLTp"), 100, -1),       audio(code("Opus"), 0, 0, 0), audio(code("fowt"), 100, 2),
    };
    for (auto f : audios) {
        EXPECT_FALSE(a.allocate(&f));
        EXPECT_EQ(nullptr, f.data);
    }
    // No failed allocation counts as outstanding.
    EXPECT_EQ(0u, v.outstanding());
    EXPECT_EQ(0u, a.outstanding());
}

// 64 pixels of UYVY make a 128-byte stride; the block is 32-byte aligned.
TEST(FrameAllocators, DefaultBuffersAreAlignedAndReused) {
    video_frame_allocator v;
    auto f = video(code("UYVY"), 64, 8);
    ASSERT_TRUE(v.allocate(&f));
    EXPECT_EQ(128, f.stride_bytes);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.data) % 32);
    uint8_t* first = f.data;
    EXPECT_EQ(1u, v.outstanding());
    EXPECT_TRUE(v.free(&f));
    // A frame already given back is refused, so a double free returns false instead of pooling
    // twice.
    EXPECT_FALSE(v.free(&f)) << "already back";
    EXPECT_EQ(1u, v.pool().cached_blocks());
    auto g = video(code("UYVY"), 64, 8);
    ASSERT_TRUE(v.allocate(&g));
    EXPECT_EQ(first, g.data) << "a block of equal size is reused";
    EXPECT_TRUE(v.free(&g));
    // A need more than twice smaller than the cached block takes a fresh one.
    auto small = video(code("UYVY"), 16, 2);
    ASSERT_TRUE(v.allocate(&small));
    EXPECT_TRUE(v.free(&small));
}

// Each of 255 allocate and free cycles leaves one cached block; the 256th release is sent to the
// heap instead, leaving the pool empty.
TEST(FrameAllocators, EveryTwoHundredFiftySixthReleaseGoesToTheHeap) {
    audio_frame_allocator a;
    for (int i = 0; i < 255; ++i) {
        auto f = audio(code("FLTp"), 16, 1);
        ASSERT_TRUE(a.allocate(&f));
        ASSERT_TRUE(a.free(&f));
        ASSERT_EQ(1u, a.pool().cached_blocks());
    }
    auto f = audio(code("FLTp"), 16, 1);
    ASSERT_TRUE(a.allocate(&f));
    ASSERT_TRUE(a.free(&f));
    EXPECT_EQ(0u, a.pool().cached_blocks());
}

// A few bytes of silent channels can decode to 64 MiB: once given back, such a buffer must not stay in
// the pool (nor in a heap). From byte_array::mapped_bytes on, the default audio buffer is mapped storage
// of its own, which its free unmaps; smaller ones are pooled as before.
TEST(FrameAllocators, LargeAudioBuffersAreMappedNotPooled) {
    audio_frame_allocator a;
    // mapped_bytes / 4 float samples give a stride of exactly mapped_bytes; two channels make
    // twice that, all of which the memset writes.
    auto large = audio(code("FLTp"), static_cast<int32_t>(byte_array::mapped_bytes / 4), 2);
    ASSERT_TRUE(a.allocate(&large));
    EXPECT_EQ(static_cast<int32_t>(byte_array::mapped_bytes), large.stride_bytes);
    uint8_t* data = large.data;
    std::memset(data, 1, byte_array::mapped_bytes * 2);  // the whole buffer is there
    ASSERT_TRUE(a.free(&large));
    EXPECT_EQ(0u, a.pool().cached_blocks());
    EXPECT_FALSE(unmap_storage(data)) << "unmapped with the free";

    auto small = audio(code("FLTp"), 1920, 2);
    ASSERT_TRUE(a.allocate(&small));
    // A pooled buffer is not mapped storage, so unmap_storage refuses it.
    EXPECT_FALSE(unmap_storage(small.data)) << "pooled";
    ASSERT_TRUE(a.free(&small));
    EXPECT_EQ(1u, a.pool().cached_blocks());

    // Released at teardown like every buffer the application kept.
    uint8_t* kept_data = nullptr;
    {
        audio_frame_allocator kept;
        // One channel of mapped_bytes samples is four times the threshold; the frame is never
        // freed, so only the allocator's destructor can release it.
        auto f = audio(code("FLTp"), static_cast<int32_t>(byte_array::mapped_bytes), 1);
        ASSERT_TRUE(kept.allocate(&f));
        kept_data = f.data;
    }
    EXPECT_FALSE(unmap_storage(kept_data));
}

// Records its calls and plays the application's functions: each allocate hands out a fresh
// 1024-byte vector, enough for the small frames used here. result, set_pointer and stride force
// the failing answers; stride -1 gives width * 4, 32 for an 8-wide frame. Growing buffers moves
// the inner vectors without moving their data, so earlier pointers stay valid.
struct app_allocator {
    int allocations = 0;
    int frees = 0;
    bool result = true;
    bool set_pointer = true;
    int32_t stride = -1;  // -1: a sufficient one
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<const uint8_t*> freed;

    static bool allocate(void* user, ZAVlib_video_frame_v2_t* f) {
        auto* self = static_cast<app_allocator*>(user);
        ++self->allocations;
        self->buffers.emplace_back(1024);
        if (self->set_pointer) f->data = self->buffers.back().data();
        f->stride_bytes = self->stride >= 0 ? self->stride : f->width * 4;
        return self->result;
    }
    static bool release(void* user, ZAVlib_video_frame_v2_t* f) {
        auto* self = static_cast<app_allocator*>(user);
        ++self->frees;
        self->freed.push_back(f->data);
        return true;
    }
};

// A false result or a missing pointer gives no buffer and no release call. A stride of 2 is less
// than the 16 bytes an 8-wide UYVY row needs, so the buffer is taken and handed back through
// release (one free).
TEST(FrameAllocators, ApplicationFunctions) {
    struct {
        const char* name;
        bool result, set_pointer;
        int32_t stride;
        bool buffer;
        int frees;
    } const cases[] = {
        {"sufficient", true, true, -1, true, 0},
        {"false with a pointer", false, true, -1, false, 0},
        {"true without a pointer", true, false, -1, false, 0},
        {"short stride", true, true, 2, false, 1},
    };
    for (const auto& c : cases) {
        app_allocator app;
        app.result = c.result;
        app.set_pointer = c.set_pointer;
        app.stride = c.stride;
        video_frame_allocator v;
        v.set(&app, &app_allocator::allocate, &app_allocator::release);
        auto f = video(code("UYVY"), 8, 2);
        EXPECT_EQ(c.buffer, v.allocate(&f)) << c.name;
        EXPECT_EQ(c.buffer, f.data != nullptr) << c.name;
        EXPECT_EQ(c.frees, app.frees) << c.name;
        EXPECT_EQ(c.buffer ? 1u : 0u, v.outstanding()) << c.name;
        if (c.buffer) {
            EXPECT_TRUE(v.free(&f));
        }
    }
}

// For a compressed frame the size set before allocate (500) stays in stride_bytes; the
// application's stride of 7 is not used.
TEST(FrameAllocators, CompressedSizeStaysTheReceivers) {
    app_allocator app;
    app.stride = 7;
    video_frame_allocator v;
    v.set(&app, &app_allocator::allocate, &app_allocator::release);
    auto f = video(code("TVK2"), 8, 2, 500);
    ASSERT_TRUE(v.allocate(&f));
    EXPECT_EQ(500, f.stride_bytes);
    EXPECT_TRUE(v.free(&f));
}

// A frame is given back to whoever allocated it: the default one goes to the pool even after
// set(). After set() with one null function, b comes from the defaults, so app.allocations stays
// 1. At teardown only the application's frame reaches release.
TEST(FrameAllocators, SwitchingWithFramesOutAndTeardown) {
    app_allocator app;
    uint8_t* app_data = nullptr;
    {
        video_frame_allocator v;
        auto d = video(code("UYVY"), 8, 2);
        ASSERT_TRUE(v.allocate(&d));
        v.set(&app, &app_allocator::allocate, &app_allocator::release);
        auto a = video(code("UYVY"), 8, 2);
        ASSERT_TRUE(v.allocate(&a));
        app_data = a.data;
        // The default frame goes back to the pool, not to the application.
        EXPECT_TRUE(v.free(&d));
        EXPECT_EQ(0, app.frees);
        EXPECT_EQ(1u, v.pool().cached_blocks());
        // Installing only one function installs the defaults.
        v.set(&app, &app_allocator::allocate, nullptr);
        auto b = video(code("UYVY"), 8, 2);
        ASSERT_TRUE(v.allocate(&b));
        EXPECT_EQ(1, app.allocations);
        EXPECT_EQ(2u, v.outstanding());
        // Teardown releases both: the application's through its function, the default one to the pool.
    }
    ASSERT_EQ(1, app.frees);
    EXPECT_EQ(app_data, app.freed[0]);
}

}  // namespace
}  // namespace zav::testing
