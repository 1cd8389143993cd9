// send_video_uyvy_1080p/zav: what a caller pays for sender::send_video of one 1920x1080 UYVY frame, the
// full picture compressed on the calling thread while "zavs:lowQ" builds and compresses the 640x360
// proxy, with no receiver connected. Items are pixels of the full picture.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "send/publication.h"
#include "send/sender.h"

namespace {

using zav::reference::send::sender;

class unpublished : public zav::reference::send::publication_service {
public:
    std::unique_ptr<zav::reference::send::publication> publish_mdns(const std::string&, const char*, uint16_t,
                                                                    uint16_t, const std::string&, bool) override {
        return nullptr;
    }
    std::unique_ptr<zav::reference::send::publication> announce(const asio::ip::tcp::endpoint&,
                                                                const tdns_source&) override {
        return nullptr;
    }
};

class silent_owner : public zav::reference::send::callbacks {};

// A picture with texture, so the encoder does representative work.
std::vector<uint8_t> test_picture(int width, int height) {
    std::vector<uint8_t> p(static_cast<size_t>(2 * width) * height);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < 2 * width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int base = (x & 1) ? 16 + ((x / 2 + y) % 200) : 128 + ((y / 4) % 64) - 32;
            p[static_cast<size_t>(y) * 2 * width + x] = static_cast<uint8_t>(base + ((noise >> 16) & 7));
        }
    }
    return p;
}

void send_video_uyvy_1080p_zav(benchmark::State& state) {
    constexpr int W = 1920;
    constexpr int H = 1080;
    unpublished publication;
    silent_owner owner;
    Processing::ZAV::Config::config configuration("{}", true);
    zav::reference::send::sender_environment environment;
    environment.publication = &publication;
    auto s = sender::create(configuration, std::make_shared<Processing::ZAV::Config::logger>("bench"), "bench",
                            &owner, 0, nullptr, true, false, nullptr, false, environment);
    if (s == nullptr) {
        state.SkipWithError("no sender");
        return;
    }
    const std::vector<uint8_t> picture = test_picture(W, H);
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
