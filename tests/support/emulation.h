// How much slower than a plain native run this test process is, so tests can shrink their work or
// widen their margins in one place instead of guessing per file.
//
// `under_emulation()` is true when the test binary was cross-built to run through an emulator (the
// AArch64 build under qemu, 10 to 30 times slower; byte-exact results, meaningless timings). Tests use it
// to take fewer iterations or smaller pictures, never to skip an assertion.
//
// `time_scale()` multiplies every time margin a test keeps (a deadline for an event that should come, a
// time-out it must outlast): 1 for a plain build, more for sanitizers and emulation. The environment
// variable ZAV_TEST_TIME_SCALE overrides it, for a machine that is loaded beyond that. Tests still wait
// for events rather than for times; the scale only bounds how long a wait may take before it fails.
// `eventually_true()` is that wait: it polls a condition until it holds or the scaled margin passes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zav::testing {

constexpr bool under_emulation() {
#if defined(ZAV_TESTS_UNDER_EMULATOR)
    return true;
#else
    return false;
#endif
}

inline double time_scale() {
    if (const char* text = std::getenv("ZAV_TEST_TIME_SCALE")) {
        const double value = std::atof(text);
        if (value >= 1.0) return value;
    }
    double scale = under_emulation() ? 30.0 : 1.0;
#if defined(__SANITIZE_THREAD__)
    scale *= 10.0;
#elif defined(__SANITIZE_ADDRESS__)
    scale *= 3.0;
#endif
    return scale;
}

// A margin of `base` on a plain native run, scaled for this process.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> base) {
    return std::chrono::milliseconds(static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(base).count() * time_scale()));
}

// Polls `condition` every millisecond until it holds (true) or `scaled(margin)` has passed (false).
inline bool eventually_true(const std::function<bool()>& condition,
                            std::chrono::milliseconds margin = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(margin);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zav::testing
