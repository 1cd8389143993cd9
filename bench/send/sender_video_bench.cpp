// send_video_uyvy_1080p/zav: what a caller pays for sender::send_video of one 1920x1080 UYVY frame, the
// full picture compressed on the calling thread while "zavs:lowQ" builds and compresses the 640x360
// proxy, with no receiver connected. Items are pixels of the full picture. Its peers (/encode_only,
// /turbojpeg) are in send_media_bench.cpp.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/tervik/tervik_bench_frame.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "send/publication.h"
#include "send/sender.h"

namespace {

using zav::reference::send::sender;

class unpublished : public zav::reference::send::publication_service {
public:
    std::unique_ptr<zav::reference::send::publication> publish_mdns(const std::string&, const char*, uint16_t, uint16_t,
                                                                    const std::string&, bool) override {
        return nullptr;
    }
    std::unique_ptr<zav::reference::send::publication> announce(const asio::ip::tcp::endpoint&,
                                                                const tdns_source&) override {
        return nullptr;
    }
};

class silent_owner : public zav::reference::send::callbacks {};

void send_video_uyvy_1080p_zav(benchmark::State& state) {
    constexpr int W = tervik_bench::width;
    constexpr int H = tervik_bench::height;
    unpublished publication;
    silent_owner owner;
    Processing::ZAV::Config::config configuration("{}", true);
    zav::reference::send::sender_environment environment;
    environment.publication = &publication;
    auto s = sender::create(configuration, std::make_shared<Processing::ZAV::Config::logger>("bench"), "bench", &owner,
                            0, nullptr, true, false, nullptr, false, environment);
    if (s == nullptr) {
        state.SkipWithError("no sender");
        return;
    }
    // The picture the /encode_only and /turbojpeg peers code.
    const std::vector<uint8_t>& picture = tervik_bench::test_frame().uyvy;
    for (auto _ : state) {
        zav::reference::send::video_frame f;
        f.parts = {{picture.data(), 2 * W}};
        f.width = W;
        f.height = H;
        f.frame_rate_n = 30000;
        f.frame_rate_d = 1001;
        s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(send_video_uyvy_1080p_zav)->Name("send_video_uyvy_1080p/zav")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
