#include "foundation/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/pool_allocator.h"
#include "tests/support/emulation.h"

namespace {

using Processing::ZAV::Plugins::Lib::memory::allocator;
using Processing::ZAV::Plugins::Lib::memory::make_pooled;
using Processing::ZAV::Plugins::Lib::memory::type_pool;

// Block totals are size + alignment + 19; a cached block serves a request whose total lies between
// half the block's total and the block's total.
TEST(BufferPool, ReuseRuleOnBlockTotals) {
    struct step {
        size_t first_size, first_alignment;
        size_t second_size, second_alignment;
        bool reused;
    };
    const step table[] = {
        {100, 8, 60, 8, true},     // 127 cached; 87 <= 127 <= 174
        {100, 8, 100, 8, true},    // the same total
        {100, 8, 101, 8, false},   // 128: the block is too small
        {100, 8, 200, 8, false},   // 227: freed, a new block
        {100, 8, 43, 8, true},     // 70: 127 <= 140
        {100, 8, 36, 8, false},    // 63: the block is more than twice the request
        {99, 8, 36, 8, true},      // 126 = 2 x 63: still taken
        {100, 64, 44, 8, false},   // 183 cached; 71 is less than half
        {100, 64, 100, 32, true},  // 151 <= 183 <= 302
    };
    for (const step& s : table) {
        buffer_pool pool;
        void* a = pool.allocate(s.first_size, s.first_alignment);
        ASSERT_NE(a, nullptr);
        const uint64_t first_total = s.first_size + s.first_alignment + 19;
        EXPECT_EQ(buffer_pool_block_total(a), first_total);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % s.first_alignment, 0u);
        std::memset(a, 0xAB, s.first_size);
        pool.release(a);
        ASSERT_EQ(pool.cached_blocks(), 1u);

        void* b = pool.allocate(s.second_size, s.second_alignment);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % s.second_alignment, 0u);
        const uint64_t second_total = s.second_size + s.second_alignment + 19;
        EXPECT_EQ(buffer_pool_block_total(b), s.reused ? first_total : second_total)
            << s.first_size << "/" << s.first_alignment << " then " << s.second_size << "/" << s.second_alignment;
        EXPECT_EQ(pool.cached_blocks(), 0u);  // an unsuitable block is freed, not kept
        std::memset(b, 0xCD, s.second_size);
        pool.release(b);
    }
}

TEST(BufferPool, Every256thReleaseFreesAndAFullCacheFrees) {
    buffer_pool pool;
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) blocks.push_back(pool.allocate(16, 8));
    for (int i = 0; i < 255; ++i) pool.release(blocks[i]);
    EXPECT_EQ(pool.cached_blocks(), 255u);
    pool.release(blocks[255]);  // 256th release: freed although there is room
    EXPECT_EQ(pool.cached_blocks(), 255u);
    pool.release(blocks[256]);
    EXPECT_EQ(pool.cached_blocks(), 256u);
    for (int i = 257; i < 300; ++i) pool.release(blocks[i]);  // cache full: freed
    EXPECT_EQ(pool.cached_blocks(), 256u);
    EXPECT_EQ(pool.release_count(), 300u);

    pool.release(nullptr);
    EXPECT_EQ(pool.release_count(), 300u);
    buffer_pool_release(&pool, nullptr);
    EXPECT_EQ(pool.release_count(), 300u);
}

TEST(BufferPool, RefusesBadAlignmentAndServesWithoutAPool) {
    buffer_pool pool;
    EXPECT_EQ(pool.allocate(10, 4), nullptr);
    EXPECT_EQ(pool.allocate(10, 24), nullptr);
    EXPECT_EQ(pool.allocate(SIZE_MAX - 8, 8), nullptr);
    void* p = buffer_pool_allocate(nullptr, 40, 128);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
    EXPECT_EQ(buffer_pool_block_total(p), 40u + 128 + 19);
    buffer_pool_release(nullptr, p);
}

TEST(BufferPool, LastUserLeavingDrainsTheCache) {
    buffer_pool* pool = buffer_pool_create();
    pool->add_user();
    pool->add_user();
    pool->release(pool->allocate(32, 8));
    pool->remove_user();
    EXPECT_EQ(pool->cached_blocks(), 1u);
    pool->remove_user();
    EXPECT_EQ(pool->cached_blocks(), 0u);
    pool->release(pool->allocate(32, 8));
    buffer_pool_destroy(pool);  // frees the cached block (the leak checker would say otherwise)
}

// A heap pool's owner may end it while blocks are still out (the QUIC library gives a send's pieces
// back when it lets go of them): each block comes back, intact, after the end, and the pool goes with
// the last one. What goes wrong shows under the sanitizers: a pool freed too early as a use after free
// in the late release, one never freed as a leak.
TEST(BufferPool, AHeapPoolGoesWithItsOwnersEndAndItsLastLentBlock) {
    const struct {
        const char* order;
        int lent;
        int back_before_the_end;  // the rest come back after it, in the order lent
    } rows[] = {
        {"nothing lent", 0, 0},
        {"every block back before the end", 3, 3},
        {"some back before, the rest after", 3, 1},
        {"every block back after the end", 3, 0},
        {"one block, back after the end", 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.order);
        buffer_pool* pool = buffer_pool_create();
        ASSERT_NE(pool, nullptr);
        std::vector<uint8_t*> blocks;
        for (int i = 0; i < row.lent; ++i) {
            blocks.push_back(static_cast<uint8_t*>(buffer_pool_allocate(pool, 64, 8)));
            ASSERT_NE(blocks.back(), nullptr);
            std::memset(blocks.back(), i, 64);
        }
        for (int i = 0; i < row.back_before_the_end; ++i) buffer_pool_release(pool, blocks[i]);
        if (row.back_before_the_end > 0) {
            EXPECT_EQ(pool->cached_blocks(), uint32_t(row.back_before_the_end));
        }
        buffer_pool_destroy(pool);
        for (int i = row.back_before_the_end; i < row.lent; ++i) {
            for (int k = 0; k < 64; ++k) ASSERT_EQ(blocks[i][k], i) << "block " << i << " changed after the end";
            buffer_pool_release(pool, blocks[i]);
        }
    }
    buffer_pool_destroy(nullptr);
}

// Blocks come back on many threads at once while the owner ends the pool: exactly one of them (or the
// owner) frees it, after every other has finished with it.
TEST(BufferPool, ConcurrentLateReleasesEndAHeapPoolOnce) {
    constexpr int threads = 8;
    const int per_thread = zav::testing::under_emulation() ? 50 : 500;
    const int rounds = zav::testing::under_emulation() ? 5 : 50;
    for (int round = 0; round < rounds; ++round) {
        buffer_pool* pool = buffer_pool_create();
        ASSERT_NE(pool, nullptr);
        std::vector<std::vector<void*>> blocks(threads);
        for (auto& list : blocks) {
            for (int i = 0; i < per_thread; ++i) list.push_back(pool->allocate(16 + size_t(i % 48), 8));
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> releasing;
        for (int t = 0; t < threads; ++t) {
            releasing.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < threads + 1) std::this_thread::yield();
                for (void* p : blocks[t]) buffer_pool_release(pool, p);
            });
        }
        while (ready.load() < threads) std::this_thread::yield();
        ready.fetch_add(1);
        buffer_pool_destroy(pool);  // amid the releases
        for (auto& th : releasing) th.join();
    }
}

TEST(BufferPool, ConcurrentAllocateReleaseKeepsBlocksIntact) {
    constexpr int rounds = zav::testing::under_emulation() ? 2000 : 20000;
    buffer_pool pool;
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const size_t size = 16 + size_t((i * 7 + t) % 48);
                auto* p = static_cast<uint8_t*>(pool.allocate(size, 8));
                std::memset(p, t, size);
                for (size_t k = 0; k < size; ++k) {
                    if (p[k] != t) bad = true;
                }
                pool.release(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
    EXPECT_LE(pool.cached_blocks(), 256u);
}

struct pooled_thing {
    explicit pooled_thing(int v) : value(v) {}
    int value;
    char bytes[40] = {};
};

TEST(PoolAllocator, SharedObjectsRecycleThroughTheirTypePool) {
    buffer_pool& pool = type_pool<pooled_thing>();
    const uint32_t releases_before = pool.release_count();
    void* first_block = nullptr;
    {
        std::shared_ptr<pooled_thing> a = make_pooled<pooled_thing>(7);
        EXPECT_EQ(a->value, 7);
        first_block = a.get();
    }
    EXPECT_EQ(pool.release_count(), releases_before + 1);
    std::shared_ptr<pooled_thing> b = make_pooled<pooled_thing>(8);
    EXPECT_EQ(static_cast<void*>(b.get()), first_block);  // the same block, back from the pool
    EXPECT_EQ(allocator<pooled_thing>().pool(), &pool);
    EXPECT_EQ(allocator<int>(allocator<pooled_thing>()).pool(), &pool);
}

}  // namespace
