#include "recv/video_admission.h"

#include <gtest/gtest.h>

namespace zav::testing {
namespace {

using zav::reference::recv::video_admission;

constexpr int64_t ms = 1'000'000;
constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(VideoAdmission, BothSidesOfTheRule) {
    // The queue was last seen below the base limit at 0 (an admission with 3 waiting); then a message
    // arrives at `at` with `queued` messages of `queued_bytes` waiting.
    struct {
        const char* what;
        size_t queued;
        uint64_t queued_bytes;
        uint64_t bytes;
        int64_t at;
        bool admitted;
    } const cases[] = {
        {"below the base limit, however late", 9, 0, 1 * MiB, 10'000 * ms, true},
        {"below the base limit, reaching the byte limit", 9, 60 * MiB, 4 * MiB, 0, true},
        {"below the base limit, beyond the byte limit", 9, 60 * MiB, 4 * MiB + 1, 0, false},
        {"a second message beside one larger than the byte limit", 1, 250 * MiB, 20 * MiB, 0, false},
        {"an empty queue takes one message of any size", 0, 0, 256 * MiB, 0, true},
        {"a burst just after the queue was short", 10, 5 * MiB, 1 * MiB, 1 * ms, true},
        {"a burst after a 600 ms stall", 36, 18 * MiB, 1 * MiB, 600 * ms, true},
        {"a burst at the end of the window", 40, 20 * MiB, 1 * MiB, 1000 * ms, true},
        {"a queue that stayed long for a whole window", 10, 5 * MiB, 1 * MiB, 1000 * ms + 1, false},
        {"the last message of the burst limit", 63, 10 * MiB, 1 * MiB, 1 * ms, true},
        {"beyond the burst limit", 64, 10 * MiB, 1 * MiB, 1 * ms, false},
        {"a message reaching the byte limit", 20, 63 * MiB, 1 * MiB, 1 * ms, true},
        {"a message beyond the byte limit", 20, 63 * MiB, 1 * MiB + 1, 1 * ms, false},
    };
    for (const auto& c : cases) {
        video_admission a;
        ASSERT_TRUE(a.admits(3, 0, MiB, 0));
        EXPECT_EQ(c.admitted, a.admits(c.queued, c.queued_bytes, c.bytes, c.at)) << c.what;
    }
}

TEST(VideoAdmission, TheDecoderTakingMessagesKeepsTheWindowOpen) {
    video_admission a;
    // Nothing seen yet: a long queue is not a burst.
    EXPECT_FALSE(a.admits(10, 0, 1, 0));
    // The decoder leaves 9: the window opens; it leaves 10 or more later: the window is not renewed.
    a.taken(9, 100 * ms);
    EXPECT_TRUE(a.admits(30, 0, 1, 1100 * ms));
    a.taken(10, 1050 * ms);
    EXPECT_FALSE(a.admits(30, 0, 1, 1100 * ms + 1));
}

}  // namespace
}  // namespace zav::testing
