#include "recv/lent_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/byte_array.h"
#include "recv/frame_allocators.h"
#include "recv/frame_building.h"
#include "tests/support/heap_block.h"

namespace zav::testing {
namespace {

using reference::recv::copy_frame_text;
using reference::recv::lent_texts;

// Heap and mapped texts alike go back once: a second give-back, or one of a text never lent, frees
// nothing (a literal here, which a free would crash on).
TEST(LentTexts, GiveBackFreesEachLentTextOnce) {
    const std::string large(byte_array::mapped_bytes, 'x');
    for (const std::string& text : {std::string("<small/>"), large}) {
        SCOPED_TRACE(text.size());
        lent_texts texts;
        const char* copy = copy_frame_text(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(texts.lend(copy));
        EXPECT_TRUE(texts.lend(copy));  // through a nested handle, then the outer one
        EXPECT_EQ(texts.size(), 1u);
        EXPECT_TRUE(texts.give_back(copy));
        EXPECT_EQ(texts.size(), 0u);
        EXPECT_FALSE(heap_block_live(copy));
        EXPECT_FALSE(reference::recv::unmap_storage(copy));  // no mapping left either
        EXPECT_FALSE(texts.give_back(copy));
    }
    lent_texts texts;
    EXPECT_TRUE(texts.lend(nullptr));
    EXPECT_EQ(texts.size(), 0u);
    EXPECT_FALSE(texts.give_back(nullptr));
    EXPECT_FALSE(texts.give_back("<never lent/>"));
}

// What is still lent goes with the registry (LeakSanitizer checks the heap texts at exit).
TEST(LentTexts, TextsStillLentGoWithTheRegistry) {
    auto texts = std::make_unique<lent_texts>();
    const char* small = copy_frame_text(std::string("<small/>"));
    const char* large = copy_frame_text(std::string(byte_array::mapped_bytes, 'x'));
    const char* returned = copy_frame_text(std::string("<returned/>"));
    for (const char* text : {small, large, returned}) ASSERT_TRUE(texts->lend(text));
    EXPECT_TRUE(texts->give_back(returned));
    EXPECT_EQ(texts->size(), 2u);
    texts.reset();
    EXPECT_FALSE(heap_block_live(small));
    EXPECT_FALSE(reference::recv::unmap_storage(large));
}

}  // namespace
}  // namespace zav::testing
