// A send handle over the sender double: the factory is swapped in for the test and the source-list
// server is left alone, so the handle runs without a network.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "tests/api/sender_double.h"
#include "zav/zav.h"

namespace zav::testing {

// Each test gets its own sender double, built when create() runs; TearDown puts back the factory
// and the source-list registration that were in force before SetUp, so later tests start from the
// same global state.
class SendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        previous_registration_ = zav::api::set_source_list_registration(false);
        // The lambda captures this: every handle created during the test gets a sender_double that
        // copies hold_owners and the source name, and the lambda records the arguments and the raw
        // pointer. The unique_ptr goes to the handle, so sender stays valid only while the handle
        // lives.
        previous_factory_ = zav::api::set_sender_factory([this](const zav::api::sender_create_args& args) {
            auto d = std::make_unique<sender_double>(args.owner);
            d->name = args.source_name;
            d->hold_owners = hold_owners;
            last_args = args;
            sender = d.get();
            return d;
        });
    }
    void TearDown() override {
        // The handle is destroyed before the factory and registration are restored.
        destroy();
        zav::api::set_sender_factory(previous_factory_);
        zav::api::set_source_list_registration(previous_registration_);
    }

    // A handle under a name no other test process uses.
    ZAVlib_send_handle_t create(bool pace_video = false, bool pace_audio = false) {
        static std::atomic<int> counter{0};
        // The pid separates processes and the counter separates calls within one process, e.g.
        // "send test 4711 0" and then "send test 4711 1".
        name_ = "send test " + std::to_string(getpid()) + " " + std::to_string(counter++);
        ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        settings.name = name_.c_str();
        settings.pace_video = pace_video;
        settings.pace_audio = pace_audio;
        handle = ZAVlib_send_create_v2(&settings, nullptr);
        return handle;
    }
    void destroy() {
        // After the first call handle is null, so calling destroy again, or without create, does
        // nothing. sender is cleared because the double belonged to the handle.
        if (handle) ZAVlib_send_destroy(handle);
        handle = nullptr;
        sender = nullptr;
    }
    // These reach into the handle's internals and need a live handle; owner() also needs a sender
    // built by the factory.
    zavlib_send_context& context() { return *send_handle_impl_of(handle)->context; }
    zavlib_send_road& road() { return send_handle_impl_of(handle)->road; }
    zav::reference::send::callbacks& owner() { return *sender->owner; }

    // The factory reads this when create() runs, so set it before create().
    bool hold_owners = false;
    ZAVlib_send_handle_t handle = nullptr;
    sender_double* sender = nullptr;
    zav::api::sender_create_args last_args;

private:
    std::string name_;
    zav::api::sender_factory previous_factory_;
    bool previous_registration_ = true;
};

// A compressed H.264 (or HEVC) block: the codec word at byte 4, the key-frame flag at byte 32.
inline std::vector<uint8_t> h264_block(size_t bytes, bool keyframe, const char* codec = "H264") {
    // Every byte starts as 0xAB. The codec word is written only if 8 bytes fit and the flag only
    // if 36 fit, so a 4-byte block is all filler while a 43-byte block carries both.
    std::vector<uint8_t> b(bytes, 0xAB);
    if (bytes >= 8) std::memcpy(b.data() + 4, codec, 4);
    if (bytes >= 36) {
        const uint32_t flags = keyframe ? 1 : 0;
        std::memcpy(b.data() + 32, &flags, 4);
    }
    return b;
}

// f.data points into block, so block must outlive the frame; for a compressed frame stride_bytes
// carries the block's size.
inline ZAVlib_video_frame_v2_t compressed_frame(uint32_t code, std::vector<uint8_t>& block) {
    ZAVlib_video_frame_v2_t f{};
    f.width = 1920;
    f.height = 1080;
    f.fourcc_code = code;
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = block.data();
    f.stride_bytes = static_cast<int32_t>(block.size());
    return f;
}

}  // namespace zav::testing
