// A caller-compressed 1080p "TVK2" frame sent with no receiver: through the send handle
// (ZAVlib_send_send_video_v2, which returns once the sender has copied the blocks) against the same
// frames handed straight to the sender, which references them, waiting for the release the same way.
// The difference is the handle's road: checks, stamping, timecode, the slot and its worker, the copy
// and the release hand-back.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "send/callbacks.h"
#include "send/frame_records.h"
#include "send/sender.h"
#include "send/video_compressor.h"
#include "zav/zav.h"

namespace {

namespace snd = zav::reference::send;

constexpr int32_t width = 1920, height = 1080;

// Random bytes of the target size of a 1080p30 "TVK2" picture; nothing decodes them.
std::vector<uint8_t> tvk2_picture() {
    const int rate = snd::tvk_target_bit_rate(width, height, 30, ZAVlib_fourcc_TVK2);
    std::vector<uint8_t> v(static_cast<size_t>(rate > 0 ? rate / 240 : 400000));
    std::mt19937 rng(1080);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    v[0] = 90;  // the picture's quality value
    return v;
}

std::string bench_name(const char* what) { return std::string("bench ") + what + " " + std::to_string(getpid()); }

void send_road_tvk2_1080p_zav(benchmark::State& state) {
    const std::string name = bench_name("road");
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = name.c_str();
    settings.pace_video = false;
    ZAVlib_send_handle_t handle = ZAVlib_send_create_v2(&settings, nullptr);
    if (!handle) {
        state.SkipWithError("no send handle");
        return;
    }
    std::vector<uint8_t> picture = tvk2_picture();
    ZAVlib_video_frame_v2_t f{};
    f.width = width;
    f.height = height;
    f.fourcc_code = ZAVlib_fourcc_TVK2;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = picture.data();
    f.stride_bytes = static_cast<int32_t>(picture.size());
    for (auto _ : state) ZAVlib_send_send_video_v2(handle, &f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(picture.size()));
    ZAVlib_send_destroy(handle);
}
BENCHMARK(send_road_tvk2_1080p_zav)->Name("send_road_tvk2_1080p/zav")->UseRealTime();

struct quiet_owner : snd::callbacks {};

void send_road_tvk2_1080p_sender_direct(benchmark::State& state) {
    Processing::ZAV::Config::config configuration(nullptr);
    quiet_owner owner;
    const std::string name = bench_name("direct");
    auto log = Processing::ZAV::Config::logger::get("zavs|" + name);
    std::unique_ptr<snd::sender> s =
        snd::sender::create(configuration, log, name.c_str(), &owner, 0, nullptr, true, false, nullptr, true);
    if (!s) {
        state.SkipWithError("no sender");
        return;
    }
    std::vector<uint8_t> picture = tvk2_picture();
    snd::video_frame frame;
    frame.parts.push_back({picture.data(), static_cast<uint32_t>(picture.size())});
    frame.data_size = static_cast<int32_t>(picture.size());
    frame.width = width;
    frame.height = height;
    frame.frame_rate_n = 30;
    frame.frame_rate_d = 1;
    frame.frame_format = 0;
    frame.aspect = 16.0f / 9.0f;
    std::mutex mutex;
    std::condition_variable released;
    bool in_flight = false;
    int64_t timecode = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> l(mutex);
            in_flight = true;
        }
        std::shared_ptr<void> keep(picture.data(), [&](void*) {
            std::lock_guard<std::mutex> l(mutex);
            in_flight = false;
            released.notify_all();
        });
        frame.timecode = timecode += 333333;
        frame.timestamp = timecode;
        s->send_video_compressed(ZAVlib_fourcc_TVK2, &frame, std::move(keep), nullptr, nullptr, true, nullptr);
        std::unique_lock<std::mutex> l(mutex);
        released.wait(l, [&] { return !in_flight; });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(picture.size()));
    s->destroy();
}
BENCHMARK(send_road_tvk2_1080p_sender_direct)->Name("send_road_tvk2_1080p/sender_direct")->UseRealTime();

}  // namespace
