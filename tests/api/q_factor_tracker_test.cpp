// The quality recommendation for caller-compressed pictures: bands, steps, snapping and target changes.
#include "api/q_factor_tracker.h"

#include <gtest/gtest.h>

#include "zav/zav.h"

namespace {

using zav::api::q_factor_tracker;

// A target rate of width x fps x 8 bits per second: with a quality scale of 1 the target per progressive
// picture is `width` bytes, whatever the frame rate.
int32_t width_bytes_per_picture(int32_t width, int32_t height, int32_t fps, uint32_t code) { return width * fps * 8; }

int32_t last_fps = -1;
int32_t record_fps(int32_t width, int32_t height, int32_t fps, uint32_t code) {
    last_fps = fps;
    return width_bytes_per_picture(width, height, fps, code);
}

constexpr int32_t target = 10000;  // bands: upper 11000 13200 15840 19008 22809, lower 9000 7200 5760 4608 3686

void send(q_factor_tracker& tracker, int32_t quality, int32_t size, int32_t rate_num = 30, bool progressive = true) {
    tracker.update(ZAVlib_fourcc_TVK2, target, 1080, rate_num, 1, progressive, quality, 1.0f, size);
}

TEST(QFactorTracker, BandsAndSnapping) {
    // One picture of `size` bytes sent at `quality` to a fresh tracker (target 10000 bytes).
    const struct {
        int32_t quality, size, recommended, reported;
    } cases[] = {
        {80, 30000, 75, 74},                     // beyond the widest upper band: -5, reported as the allowed 74
        {80, 20000, 76, 76},                     // upper band 3: -4
        {80, 17000, 77, 76},                     // upper band 2: -3
        {80, 14000, 78, 78},                     // upper band 1: -2
        {80, 12000, 79, 78},                     // upper band 0: -1
        {80, 10500, 79, 78},                     // inside band 0, above the target (and the average): -1
        {80, 9500, 82, 82},                      // inside band 0, below: +1 lands on 81, which moves on to 82
        {80, 10000, 98, 98},                     // exactly on target: the recommendation stays where it was
        {80, 5000, 84, 84},                      // lower band 2: +3 lands on 83, which moves on to 84
        {80, 7000, 82, 82},                      // lower band 1: +2
        {90, 3000, 95, 95},                      // below the widest lower band: +5
        {93, 3000, 97, 97},                      // +5 would pass 97; the next band's +4 reaches it
        {95, 3333, 97, 97},                      // a third of the target at 95: +5, +4, +3 pass 97, so +2
        {97, 3000, 98, 98},                      // every step up would pass 97: the recommendation stays where it was
        {98, 9500, 99, 99},                      // inside band 0 the step up has no 97 ceiling
        {53, 30000, 48, 52},                     // recommendations of 50 or less are left alone and reported as 52
        {52, 12000, 50, 52},                     // 51 lies below its snapped 52 while stepping down: one further, to 50
        {70, 1000000, 65, 64}, {60, 0, 66, 66},  // an empty picture lies below every band: +5 to 65, on to 66
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << ", size " << c.size);
        q_factor_tracker tracker;
        tracker.init(98, width_bytes_per_picture);
        send(tracker, c.quality, c.size);
        EXPECT_EQ(tracker.target_bytes(), target);
        EXPECT_EQ(tracker.recommended_quality(), c.recommended);
        EXPECT_EQ(tracker.get_q_factor(), c.reported);
    }

    // Snapping alone: the allowed qualities are the even values 52-98 and 93, 95, 97, 99.
    const struct {
        int32_t quality, snapped;
    } snaps[] = {{-5, 52}, {45, 52}, {51, 52}, {52, 52}, {53, 52}, {81, 80}, {91, 90},  {92, 92},
                 {93, 93}, {94, 94}, {95, 95}, {97, 97}, {98, 98}, {99, 99}, {100, 99}, {1000, 99}};
    for (const auto& s : snaps) EXPECT_EQ(q_factor_tracker::snap_quality(s.quality), s.snapped) << s.quality;
}

TEST(QFactorTracker, StartsAtInitialQualityAndNeedsATarget) {
    q_factor_tracker tracker;
    tracker.init(98, width_bytes_per_picture);
    EXPECT_EQ(tracker.get_q_factor(), 98);

    // No target (a code the target function does not know, a rate of 0 or no function): nothing moves.
    tracker.update(ZAVlib_fourcc_TVK2, 0, 1080, 30, 1, true, 80, 1.0f, 1000000);
    EXPECT_EQ(tracker.target_bytes(), 0);
    EXPECT_EQ(tracker.get_q_factor(), 98);
    tracker.update(ZAVlib_fourcc_TVK2, target, 1080, 30, 0, true, 80, 1.0f, 1000000);
    EXPECT_EQ(tracker.target_bytes(), 0);
    EXPECT_EQ(tracker.get_q_factor(), 98);

    q_factor_tracker without_function;
    without_function.init(90, nullptr);
    without_function.update(ZAVlib_fourcc_TVK2, target, 1080, 30, 1, true, 80, 1.0f, 1000000);
    EXPECT_EQ(without_function.get_q_factor(), 90);
}

TEST(QFactorTracker, TargetFollowsRateScaleAndScanning) {
    q_factor_tracker tracker;
    tracker.init(98, record_fps);
    tracker.update(ZAVlib_fourcc_TVK0, target, 1080, 30000, 1001, true, 80, 1.0f, target);
    EXPECT_EQ(last_fps, 30);  // rounded frames per second
    EXPECT_EQ(tracker.target_bytes(), target);

    // Each field of an interlaced stream is a picture of its own: half the target.
    tracker.update(ZAVlib_fourcc_TVK0, target, 1080, 30000, 1001, false, 80, 1.0f, target);
    EXPECT_EQ(tracker.target_bytes(), target / 2);

    // The quality scale multiplies the rate (rounded) before it is divided per picture.
    tracker.update(ZAVlib_fourcc_TVK0, target, 1080, 25, 1, true, 80, 0.5f, target);
    EXPECT_EQ(last_fps, 25);
    EXPECT_EQ(tracker.target_bytes(), target / 2);

    // Unchanged parameters do not recompute the target, even with another scale.
    last_fps = -1;
    tracker.update(ZAVlib_fourcc_TVK0, target, 1080, 25, 1, true, 80, 1.0f, target);
    EXPECT_EQ(last_fps, -1);
    EXPECT_EQ(tracker.target_bytes(), target / 2);
}

TEST(QFactorTracker, ChangingTheStreamRestartsTheAverage) {
    // Three pictures below the target and one above: the average (9525) stays below the target, so the
    // fourth picture moves nothing; the fifth at 10500 is judged against the average of the last four.
    auto feed = [](q_factor_tracker& tracker, int32_t fifth_rate) {
        tracker.init(98, width_bytes_per_picture);
        for (int i = 0; i < 3; ++i) send(tracker, 80, 9200);
        send(tracker, 80, 10500);
        send(tracker, 80, 10500, fifth_rate);
        return tracker.recommended_quality();
    };
    q_factor_tracker same, changed;
    // Same stream: the average of {10500, 9200, 9200, 10500} is 9850, below the target: it stays (at the
    // +1 of the small pictures, moved on to 82).
    EXPECT_EQ(feed(same, 30), 82);
    // A new frame rate restarts the ring: the fifth picture is judged by its own size alone: -1.
    EXPECT_EQ(feed(changed, 25), 79);
}

}  // namespace
