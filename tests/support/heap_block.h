// Whether a block from the system heap is still allocated, for tests that check a text or buffer went
// back at once (LeakSanitizer reports only at the end of the process). The address sanitizer's
// allocator can tell; plain, thread-sanitizer and cross builds cannot and answer false, so a check
// written as EXPECT_FALSE(heap_block_live(p)) holds there without proving anything.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace zav::testing {

inline bool heap_block_live([[maybe_unused]] const void* p) {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_ownership(p) != 0;
#else
    return false;
#endif
}

}  // namespace zav::testing
