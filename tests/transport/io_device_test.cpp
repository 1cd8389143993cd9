/*
 * Checks the IO device instance through asio handlers posted to its context. With instance(1, 0),
 * 200 handlers are expected to run one at a time, in posting order, on a thread named zav:io. With
 * instance(2, 0), two handlers must be able to run at once. After stop, a pending timer and later
 * posts must never run, a second stop must be harmless, and destruction must not block. event_flag
 * lets each test wait for its handlers with a scaled deadline.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "transport/io_device.h"

using ZAV_multicast::details::device::instance;

namespace {

// Waits for a condition the handlers set, with a generous deadline.
class event_flag {
public:
    // Notifies under the lock: the waiter may destroy the flag as soon as it sees raised_.
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    // The predicate also sees a raise made before the wait began; false means the timeout passed
    // first.
    bool wait(std::chrono::milliseconds timeout = zav::testing::scaled(std::chrono::seconds(10))) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace

TEST(IoDevice, OneThreadRunsHandlersInOrderAndOneAtATime) {
    instance device(1, 0);
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::vector<int> order;
    std::string name;
    event_flag done;
    for (int i = 0; i < 200; ++i) {
        asio::post(device.context(), [&, i] {
            // running counts handlers inside this body, so finding it nonzero on entry means two
            // handlers overlapped.
            if (running.fetch_add(1) != 0) overlap.fetch_add(1);
            if (i == 0) {
                char buffer[16] = {};
                // 16 bytes hold the longest Linux thread name, 15 characters plus the terminator.
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                name = buffer;
            }
            order.push_back(i);
            running.fetch_sub(1);
            if (i == 199) done.raise();
        });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(0, overlap.load());
    ASSERT_EQ(200u, order.size());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(i, order[static_cast<size_t>(i)]);
    EXPECT_EQ("zav:io", name);
}

TEST(IoDevice, TwoThreadsRunHandlersConcurrently) {
    instance device(2, 0);
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bool both = true;
    event_flag done;
    std::atomic<int> finished{0};
    // Each handler waits until the other has started: only possible on two threads.
    for (int i = 0; i < 2; ++i) {
        // With only one thread, the first handler times out waiting, sets both false, and the test
        // fails instead of hanging.
        asio::post(device.context(), [&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            cv.notify_all();
            if (!cv.wait_for(lock, zav::testing::scaled(std::chrono::seconds(10)), [&] { return arrived == 2; }))
                both = false;
            // Whichever handler finishes second raises done.
            if (finished.fetch_add(1) == 1) done.raise();
        });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(both);
}

TEST(IoDevice, StopWithPendingOperationsAndDestroyAfterStop) {
    std::atomic<bool> timer_ran{false};
    std::atomic<bool> late_ran{false};
    {
        instance device(2, 0);
        asio::steady_timer timer(device.context(), std::chrono::hours(1));
        // timer_ran stays false even after the cancel below, showing that no handler runs once the
        // device has stopped.
        timer.async_wait([&](const asio::error_code&) { timer_ran = true; });
        event_flag started;
        // Ensures the threads are running before stop is called.
        asio::post(device.context(), [&] { started.raise(); });
        ASSERT_TRUE(started.wait());
        device.stop();  // returns although the timer is pending
        // Posted after stop, it must never run; late_ran checks this.
        asio::post(device.context(), [&] { late_ran = true; });
        device.stop();  // a second stop finds no thread
        timer.cancel();
    }  // destroying a stopped instance does not block
    EXPECT_FALSE(timer_ran.load());
    EXPECT_FALSE(late_ran.load());
}
