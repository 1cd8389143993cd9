// Fakes behind the synchronisers' seams: a receiver that counts what is given back, and a clock that
// only moves when told to (a sleep advances it; a condition wait runs a hook standing for the other
// thread, or jumps to its deadline).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "api/sync_seams.h"

namespace zav::testing {

class counting_receiver : public api::sync_receiver {
public:
    int capture_v2(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v2_t*, uint32_t) override { return 0; }
    int capture_v3(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, uint32_t) override { return 0; }
    void free_video(const ZAVlib_video_frame_v2_t* frame) override {
        ++video_freed;
        freed_pictures.insert(frame->data);
    }
    void free_audio_v2(const ZAVlib_audio_frame_v2_t*) override { ++audio_freed; }
    void free_audio_v3(const ZAVlib_audio_frame_v3_t*) override { ++audio_freed; }

    int video_freed = 0;
    int audio_freed = 0;
    std::multiset<const void*> freed_pictures;
};

class fake_clock : public api::sync_clock {
public:
    int64_t now() override { return time; }
    void sleep(int64_t ticks) override {
        if (ticks > 0) time += ticks;
        ++sleeps;
    }
    // The hook runs with the lock released (it stands for another thread) and says whether it
    // signalled; without a hook, or when it did not signal, time jumps to the deadline.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, int64_t deadline) override {
        ++waits;
        if (on_wait) {
            lock.unlock();
            const bool signalled = on_wait();
            lock.lock();
            if (signalled) return true;
        }
        if (deadline > time) time = deadline;
        return false;
    }

    int64_t time = 1000000000;
    int sleeps = 0;
    int waits = 0;
    std::function<bool()> on_wait;
};

}  // namespace zav::testing
