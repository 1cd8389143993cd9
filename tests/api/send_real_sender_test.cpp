// The library's own sender behind the handle. Without a receiver: the sender lets go of
// caller-compressed blocks, and completions follow, in order, on the handle's own thread. With a
// stranger on the control port: a text it sends is held once, where it arrived, until freed.

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/received_payload.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

struct completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const uint8_t*> frames;
    bool all_on_done_thread = true;
    std::atomic<int> resend_left{0};
    ZAVlib_send_handle_t handle = nullptr;

    static void call(void* opaque, const ZAVlib_video_frame_v2_t* frame) {
        auto* self = static_cast<completions*>(opaque);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The next frame goes first: once this one is counted the test may end and free the record.
        if (self->resend_left.fetch_sub(1) > 0) ZAVlib_send_send_video_async_v2(self->handle, frame);
        std::lock_guard<std::mutex> l(self->mutex);
        self->frames.push_back(frame->data);
        if (std::string(name) != "zavs:done") self->all_on_done_thread = false;
        self->changed.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(static_cast<int64_t>(60 * time_scale())),
                                [&] { return frames.size() >= n; });
    }
};

class SendRealSender : public ::testing::Test {
protected:
    void SetUp() override {
        registration_ = zav::api::set_source_list_registration(false);
        factory_ = zav::api::set_sender_factory(zav::api::default_sender_factory());
        static std::atomic<int> counter{0};
        name_ = "real sender test " + std::to_string(getpid()) + " " + std::to_string(counter++);
        ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        settings.name = name_.c_str();
        settings.pace_video = false;
        handle = ZAVlib_send_create_v2(&settings, R"({"zav.networks.ips": "127.0.0.1"})");
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle) ZAVlib_send_destroy(handle);
        zav::api::set_sender_factory(factory_);
        zav::api::set_source_list_registration(registration_);
    }
    ZAVlib_send_handle_t handle = nullptr;

private:
    std::string name_;
    zav::api::sender_factory factory_;
    bool registration_ = true;
};

ZAVlib_video_frame_v2_t tvk_frame(uint32_t code, std::vector<uint8_t>& block) {
    ZAVlib_video_frame_v2_t f{};
    f.width = 64;
    f.height = 36;
    f.fourcc_code = code;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = block.data();
    f.stride_bytes = static_cast<int32_t>(block.size());
    return f;
}

TEST_F(SendRealSender, SynchronousAndAsynchronousCompressedFramesAreReleasedAndReportedInOrder) {
    std::vector<uint8_t> sync_block(4096, 90);
    ZAVlib_video_frame_v2_t f = tvk_frame(ZAVlib_fourcc_TVK2, sync_block);
    ZAVlib_send_send_video_v2(handle, &f);  // returns: the sender let go of the blocks

    completions log;
    log.handle = handle;
    ZAVlib_send_set_video_async_completion(handle, &log, &completions::call);
    std::vector<std::vector<uint8_t>> blocks(8, std::vector<uint8_t>(4096, 90));
    blocks[3].resize(43);  // an H.264 frame this short is refused, and reported all the same
    for (size_t i = 0; i < blocks.size(); ++i) {
        ZAVlib_video_frame_v2_t a =
            tvk_frame(i == 3 ? ZAVlib_fourcc_H264 : (i % 2 ? ZAVlib_fourcc_tvk2 : ZAVlib_fourcc_TVK2), blocks[i]);
        ZAVlib_send_send_video_async_v2(handle, &a);
        ZAVlib_send_send_video_async_v2(handle, nullptr);
    }
    ASSERT_TRUE(log.wait_for(blocks.size()));
    std::lock_guard<std::mutex> l(log.mutex);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(log.frames[i], blocks[i].data()) << i;
    EXPECT_TRUE(log.all_on_done_thread);
}

TEST_F(SendRealSender, ACompletionThatSendsTheNextFrameRunsAThousandFrames) {
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        completions log;
        log.handle = handle;
        log.resend_left = 999;
        ZAVlib_send_set_video_async_completion(handle, &log, &completions::call);
        std::vector<uint8_t> block(4096, 90);
        std::vector<uint8_t> picture(64 * 2 * 36, 128);
        ZAVlib_video_frame_v2_t f = tvk_frame(ZAVlib_fourcc_TVK2, block);
        if (!compressed) {
            f.fourcc_code = ZAVlib_fourcc_UYVY;
            f.data = picture.data();
            f.stride_bytes = 0;
        }
        ZAVlib_send_send_video_async_v2(handle, &f);
        ASSERT_TRUE(log.wait_for(1000));
        ZAVlib_send_set_video_async_completion(handle, nullptr, nullptr);
        ZAVlib_send_send_video_async_v2(handle, nullptr);
        std::lock_guard<std::mutex> l(log.mutex);
        EXPECT_TRUE(log.all_on_done_thread);
    }
}

TEST_F(SendRealSender, DestroyReportsEveryFrameInFlight) {
    completions log;
    log.handle = handle;
    ZAVlib_send_set_video_async_completion(handle, &log, &completions::call);
    std::vector<std::vector<uint8_t>> blocks(4, std::vector<uint8_t>(4096, 90));
    for (size_t i = 0; i < blocks.size(); ++i) {
        ZAVlib_video_frame_v2_t a = tvk_frame(i % 2 ? ZAVlib_fourcc_tvk0 : ZAVlib_fourcc_TVK0, blocks[i]);
        ZAVlib_send_send_video_async_v2(handle, &a);
    }
    ZAVlib_send_destroy(handle);
    handle = nullptr;
    std::lock_guard<std::mutex> l(log.mutex);
    EXPECT_EQ(log.frames.size(), blocks.size());
}

// Bytes the C library's allocator has handed out (its arenas and its own mappings); a sanitizer's
// allocator keeps them elsewhere, and this stays still.
int64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// A large text that a stranger sends from another address waits for capture in the storage its
// connection read it into, and only there: no copy on the heap, no second mapping, no charge left on the
// budget of messages still arriving. Captured, it is read where it is; freed on another thread, its pages
// go back to the system.
TEST_F(SendRealSender, AReceiversTextIsHeldOnceWhereItArrivedUntilItIsFreed) {
    zavlib_send_context& context = *send_handle_impl_of(handle)->context;
    const int port = context.sender->port();
    ASSERT_GT(port, 0);
    const std::string text = "<stranger>" + std::string(4u << 20, 'x') + "</stranger>";
    const std::vector<uint8_t> wire = wire_message(text, 8, static_cast<uint32_t>(text.size() + 1), 3, 2, true);
    const uint64_t mapped_before = received_payload::mapped_bytes();
    const int64_t heap_before = heap_in_use();
    test_receiver stranger;
    ASSERT_TRUE(stranger.connect(static_cast<uint16_t>(port), "127.0.0.2"));
    ASSERT_TRUE(stranger.send_raw(wire.data(), wire.size()));
    ASSERT_TRUE(eventually_true(
        [&] {
            std::lock_guard<std::mutex> lock(context.received_mutex);
            return !context.received_metadata.empty();
        },
        std::chrono::seconds(10)));
    const uint64_t held = received_payload::mapped_bytes() - mapped_before;
    EXPECT_GE(held, text.size());
    EXPECT_LT(held, 2 * text.size());
    EXPECT_LT(heap_in_use() - heap_before, static_cast<int64_t>(text.size() / 2));
    EXPECT_EQ(0u, payload_budget::process_wide().used());

    ZAVlib_metadata_frame_t frame{};
    ASSERT_EQ(ZAVlib_send_capture(handle, &frame, 0), ZAVlib_frame_type_metadata);
    EXPECT_TRUE(text == frame.text);
    EXPECT_EQ(static_cast<int32_t>(text.size() + 1), frame.text_bytes);
    EXPECT_EQ(held, received_payload::mapped_bytes() - mapped_before);
    std::thread([&] { ZAVlib_send_free_metadata(handle, &frame); }).join();
    EXPECT_EQ(mapped_before, received_payload::mapped_bytes());
}

}  // namespace
}  // namespace zav::testing
