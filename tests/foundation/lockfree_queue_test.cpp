/*
 * Tests lockfree_queue, a bounded queue of void* values holding at most lockfree_queue::capacity.
 * The single-thread cases check FIFO order and refusal when full or empty. They also use a
 * constructor argument that starts the positions near 2^32, so the counters wrap during the run.
 * The stress case checks that with four producers and four consumers every value arrives exactly
 * once across that wrap.
 */
#include "foundation/lockfree_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"

namespace {

// Values are small integers cast to pointers; they are only compared, never dereferenced.
void* as_value(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(LockfreeQueue, Holds256ThenRefusesAndEmptiesInOrder) {
    lockfree_queue q;
    void* out = nullptr;
    EXPECT_FALSE(q.try_pop(out));
    // Values start at 1, so none equals nullptr.
    for (uintptr_t i = 1; i <= lockfree_queue::capacity; ++i) ASSERT_TRUE(q.try_push(as_value(i)));
    EXPECT_FALSE(q.try_push(as_value(999)));
    EXPECT_EQ(q.size_approx(), lockfree_queue::capacity);
    for (uintptr_t i = 1; i <= lockfree_queue::capacity; ++i) {
        ASSERT_TRUE(q.try_pop(out));
        EXPECT_EQ(out, as_value(i));
    }
    EXPECT_FALSE(q.try_pop(out));
}

TEST(LockfreeQueue, SingleThreadCrossesThe32BitWrap) {
    // Starting 300 below UINT32_MAX, each round moves 200 positions, so the second round
    // (positions 200 to 399 from the start) crosses the wrap at 300.
    lockfree_queue q(UINT32_MAX - 300);
    void* out = nullptr;
    for (uintptr_t round = 0; round < 3; ++round) {
        for (uintptr_t i = 1; i <= 200; ++i) ASSERT_TRUE(q.try_push(as_value(round * 1000 + i)));
        for (uintptr_t i = 1; i <= 200; ++i) {
            ASSERT_TRUE(q.try_pop(out));
            ASSERT_EQ(out, as_value(round * 1000 + i));
        }
        EXPECT_FALSE(q.try_pop(out));
    }
}

// Four producers and four consumers pass distinct values through a queue whose positions start just
// below 2^32: every value arrives exactly once.
TEST(LockfreeQueue, MpmcStressAcrossTheWrapLosesAndDuplicatesNothing) {
    constexpr uint32_t per_producer = zav::testing::under_emulation() ? 5000 : 200000;
    constexpr int producers = 4;
    constexpr int consumers = 4;
    // Starting 1000 below UINT32_MAX, the positions wrap after about the first 1000 pushes, early
    // in the run.
    lockfree_queue q(UINT32_MAX - 1000);
    std::vector<std::atomic<uint8_t>> seen(producers * per_producer);
    std::atomic<uint32_t> consumed{0};
    std::atomic<bool> bad{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < per_producer; ++i) {
                // Producer p sends p*per_producer+1 through (p+1)*per_producer: values that are
                // distinct across producers, never 0, and each mapped to one slot of seen.
                const uintptr_t v = uintptr_t(p) * per_producer + i + 1;
                while (!q.try_push(as_value(v))) std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            void* out = nullptr;
            while (consumed.load() < producers * per_producer) {
                if (!q.try_pop(out)) {
                    std::this_thread::yield();
                    continue;
                }
                const uintptr_t v = reinterpret_cast<uintptr_t>(out);
                // A nonzero result from fetch_add means the value was already taken once, a
                // duplicate; 0 or a value past the end was never sent.
                if (v == 0 || v > seen.size() || seen[v - 1].fetch_add(1) != 0) bad = true;
                consumed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(consumed.load(), producers * per_producer);
    // Every slot at exactly 1 also shows that no value was lost.
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    void* out = nullptr;
    EXPECT_FALSE(q.try_pop(out));
}

}  // namespace
