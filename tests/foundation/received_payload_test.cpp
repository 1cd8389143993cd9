// Received payloads grow with their bytes, are charged to a shared budget past their free first
// bytes, and give pages and charge back when they end; a complete one reads as a text where it is.
#include "foundation/received_payload.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds n bytes (a pattern) into the payload as they would arrive; false when it refused.
bool feed_payload(received_payload& p, uint32_t n, received_payload::refusal& why) {
    while (n > 0) {
        uint32_t writable = 0;
        uint8_t* at = p.room(writable, why);
        if (at == nullptr) return false;
        const uint32_t now = std::min(writable, n);
        for (uint32_t i = 0; i < now; ++i) at[i] = static_cast<uint8_t>(p.size() + i);
        p.commit(now);
        n -= now;
    }
    return true;
}

TEST(ReceivedPayload, GrowsWithTheBytesNotTheAnnouncedSize) {
    constexpr uint32_t announced = 16u << 20;
    payload_budget budget(64u << 20);
    received_payload p(&budget, announced);
    EXPECT_EQ(0u, p.capacity());  // nothing before the first byte
    received_payload::refusal why{};
    const uint32_t steps[] = {1, 4096, 65536, 300000, 1u << 20, 5u << 20, announced - 1};
    uint32_t sent = 0;
    for (const uint32_t total : steps) {
        SCOPED_TRACE(total);
        ASSERT_TRUE(feed_payload(p, total - sent, why));
        sent = total;
        EXPECT_EQ(total, p.size());
        // At most one step (1 MiB) ahead of what arrived.
        EXPECT_LE(p.capacity(), uint64_t{total} + received_payload::max_step + 4096);
        EXPECT_EQ(p.charged(), budget.used());
        EXPECT_LE(p.charged(), p.capacity());
    }
    ASSERT_TRUE(feed_payload(p, 1, why));
    EXPECT_TRUE(p.complete());
    // The bytes survive every growth.
    bool intact = true;
    for (uint32_t i = 0; i < announced; i += 4093) intact = intact && p.data()[i] == static_cast<uint8_t>(i);
    EXPECT_TRUE(intact);
}

TEST(ReceivedPayload, SmallPayloadsAreNotCharged) {
    payload_budget budget(0);  // used up
    for (const uint32_t size : {0u, 1u, 300u, received_payload::free_bytes}) {
        SCOPED_TRACE(size);
        received_payload p(&budget, size);
        received_payload::refusal why{};
        EXPECT_TRUE(feed_payload(p, size, why));
        EXPECT_TRUE(p.complete());
        EXPECT_EQ(0u, p.charged());
    }
    // A larger one gets its first step free, and no more.
    received_payload p(&budget, received_payload::free_bytes + 1);
    received_payload::refusal why{};
    EXPECT_TRUE(feed_payload(p, received_payload::free_bytes, why));
    EXPECT_FALSE(feed_payload(p, 1, why));
    EXPECT_EQ(received_payload::refusal::budget, why);
    EXPECT_EQ(received_payload::free_bytes, p.size());  // what arrived stays
}

// The budget is shared: a payload whose growth would pass it is refused, the others keep theirs, and
// charges come back when payloads end.
TEST(ReceivedPayload, SharedBudgetRefusesTheGrowthThatWouldPassIt) {
    constexpr uint32_t announced = 16u << 20;
    payload_budget budget(4u << 20);
    std::vector<std::unique_ptr<received_payload>> held;
    received_payload::refusal why{};
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<received_payload>(&budget, announced));
        if (!feed_payload(*held.back(), 3u << 20, why)) {
            EXPECT_EQ(received_payload::refusal::budget, why);
            ++refused;
        }
        EXPECT_LE(budget.used(), budget.limit());
    }
    EXPECT_GE(refused, 6);  // 3 MiB each (plus a step) against 4 MiB: one fits
    held.clear();
    EXPECT_EQ(0u, budget.used());
    // Room again once they are gone.
    received_payload again(&budget, announced);
    EXPECT_TRUE(feed_payload(again, 3u << 20, why));
}

// Large payloads hold pages of their own, not heap blocks that an allocator (or a sanitizer's
// quarantine) would keep after they end: the pages are unmapped at once.
TEST(ReceivedPayload, LargeStorageGoesBackToTheSystem) {
    payload_budget budget(64u << 20);
    uint8_t* start = nullptr;
    {
        received_payload p(&budget, 8u << 20);
        received_payload::refusal why{};
        ASSERT_TRUE(feed_payload(p, 8u << 20, why));
        start = p.data();
        unsigned char resident = 0;
        ASSERT_EQ(0, ::mincore(start, 4096, &resident));
    }
    unsigned char resident = 0;
    EXPECT_EQ(-1, ::mincore(start, 4096, &resident));
    EXPECT_EQ(ENOMEM, errno);
    EXPECT_EQ(0u, budget.used());
}

// Whatever its size, and whether or not the peer ended it with a NUL, a complete payload reads as a
// text in its own storage: a zero byte follows the last one received, also when that byte ends a page.
TEST(ReceivedPayload, ACompletePayloadReadsAsATextWhereItIs) {
    payload_budget budget(64u << 20);
    const uint32_t sizes[] = {
        1, 300, received_payload::free_bytes, received_payload::free_bytes + 1, 2u << 20, (2u << 20) - 1, 16u << 20};
    for (const uint32_t size : sizes) {
        SCOPED_TRACE(size);
        received_payload p(&budget, size);
        uint32_t left = size;
        while (left > 0) {
            uint32_t writable = 0;
            received_payload::refusal why{};
            uint8_t* at = p.room(writable, why);
            ASSERT_NE(nullptr, at);
            std::memset(at, 'x', writable);  // no NUL from the peer
            p.commit(writable);
            left -= writable;
        }
        ASSERT_TRUE(p.complete());
        EXPECT_EQ(reinterpret_cast<const char*>(p.data()), p.text());
        EXPECT_EQ(size, std::strlen(p.text()));
    }
    // Empty payloads hold no storage, and each has a text of its own.
    received_payload a(&budget, 0), b(&budget, 0);
    EXPECT_STREQ("", a.text());
    EXPECT_NE(a.text(), b.text());
}

// Texts made here: the text and its NUL, charged to nothing.
TEST(ReceivedPayload, FromTextHoldsACopyOfTheText) {
    for (const size_t length : {size_t{0}, size_t{10}, size_t{received_payload::free_bytes}, size_t{3u << 20}}) {
        SCOPED_TRACE(length);
        std::string text(length, 'a');
        for (size_t i = 0; i < length; i += 977) text[i] = static_cast<char>('a' + i % 26);
        const std::shared_ptr<received_payload> p = received_payload::from_text(text);
        ASSERT_NE(nullptr, p);
        EXPECT_TRUE(p->complete());
        EXPECT_EQ(length + 1, p->size());
        EXPECT_EQ(text, p->text());
        EXPECT_EQ(0u, p->charged());
    }
}

// A complete payload handed to a holder that bounds it leaves the budget at once, and only once.
TEST(ReceivedPayload, ReleasingTheChargeGivesItBackOnce) {
    payload_budget budget(64u << 20);
    auto p = std::make_unique<received_payload>(&budget, 4u << 20);
    received_payload::refusal why{};
    ASSERT_TRUE(feed_payload(*p, 4u << 20, why));
    EXPECT_GT(budget.used(), 0u);
    p->release_charge();
    EXPECT_EQ(0u, budget.used());
    EXPECT_EQ(0u, p->charged());
    EXPECT_EQ(4u << 20, p->size());  // the bytes stay
    p.reset();
    EXPECT_EQ(0u, budget.used());
}

// The process's mapped payload storage follows what payloads hold, and goes back when the payload
// ends on a thread other than the one that received it.
TEST(ReceivedPayload, MappedStorageIsAccountedAndGoesBackFromAnyThread) {
    const uint64_t before = received_payload::mapped_bytes();
    auto p = std::make_shared<received_payload>(nullptr, 6u << 20);
    received_payload::refusal why{};
    ASSERT_TRUE(feed_payload(*p, 1u << 20, why));
    EXPECT_EQ(before + p->capacity(), received_payload::mapped_bytes());
    ASSERT_TRUE(feed_payload(*p, 5u << 20, why));
    EXPECT_EQ(before + p->capacity(), received_payload::mapped_bytes());
    EXPECT_GE(p->capacity(), uint64_t{6} << 20);
    // Small payloads are heap blocks, not mappings.
    received_payload small(nullptr, received_payload::free_bytes);
    ASSERT_TRUE(feed_payload(small, received_payload::free_bytes, why));
    EXPECT_EQ(before + p->capacity(), received_payload::mapped_bytes());
    std::thread([held = std::move(p)]() mutable { held.reset(); }).join();
    EXPECT_EQ(before, received_payload::mapped_bytes());
}

TEST(PayloadBudget, TakeAndGive) {
    payload_budget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_EQ(60u, budget.used());
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    budget.give(100);
    EXPECT_FALSE(budget.take(101));
    EXPECT_TRUE(budget.take(100));
}

}  // namespace
