/*
 * Tests the job thread and the counting latch. A shared job_log records each job's text and thread
 * name under a mutex. Its gate lets the test hold a job mid-run to see that a second
 * job_thread_run blocks, that destroy waits for the running job, and that stop and a later run
 * keep order and name. The latch tests cover time-outs, early wake-up by count_down, and
 * latch_guard releasing counts raised with count_up from many threads.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/job_thread.h"
#include "foundation/latch.h"
#include "tests/support/emulation.h"

using Processing::ZAV::Plugins::Lib::latch;
using Processing::ZAV::Plugins::Lib::latch_guard;

namespace {

// What the jobs saw, and a gate that holds a job until the test opens it.
struct job_log {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::vector<std::string> thread_names;
    // gate_open starts true, so jobs run straight through unless a test closes it. running counts
    // jobs currently inside record_job, so the test can see that a job has started.
    std::atomic<bool> gate_open{true};
    std::atomic<int> running{0};

    void add(const std::string& e) {
        char name[16] = {};
        // The name is read on the job's own thread; 16 bytes is the Linux limit for a thread name
        // including its terminator.
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(e);
        thread_names.emplace_back(name);
    }
};

// first is the job_log and second the C string to record. The job spins while the gate is closed,
// so the test decides when it ends.
void record_job(job_thread*, void* first, void* second) {
    auto* log = static_cast<job_log*>(first);
    log->running.fetch_add(1);
    while (!log->gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log->add(static_cast<const char*>(second));
    log->running.fetch_sub(1);
}

// Deadline-bounded wait for a condition that another thread makes true.
template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + zav::testing::scaled(std::chrono::seconds(20));
    while (!pred()) {
        // Returning false instead of looping on makes a missing event fail the test rather than
        // hang it.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(JobThread, RunsJobsInOrderOnItsNamedThread) {
    job_log log;
    // With 0 no thread is started at creation; the checks below show one starts with the first
    // run.
    job_thread* jt = job_thread_create(0, "tvkc");
    ASSERT_NE(nullptr, jt);
    EXPECT_EQ(0, jt->started) << "no thread until the first job";
    job_thread_wait(jt);  // never ran a job: returns at once

    char a[] = "a", b[] = "b", c[] = "c";
    log.gate_open = false;
    job_thread_run(jt, record_job, &log, a);
    EXPECT_EQ(1, jt->started);
    // Waiting until the job is inside record_job ensures the second run below meets a busy worker,
    // not an idle one.
    ASSERT_TRUE(eventually([&] { return log.running.load() == 1; }));
    // The second run blocks until the first job has finished.
    std::atomic<bool> second_handed_over{false};
    std::thread controller([&] {
        job_thread_run(jt, record_job, &log, b);
        second_handed_over = true;
    });
    // The 20 ms gives the controller time to reach job_thread_run. If the flag were already set,
    // the run would not have blocked on the busy job.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(second_handed_over.load());
    log.gate_open = true;
    controller.join();
    job_thread_run(jt, record_job, &log, c);
    job_thread_wait(jt);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), log.entries);
    // All three jobs ran on the worker named at creation, not on the threads that called
    // job_thread_run.
    EXPECT_EQ((std::vector<std::string>{"tvkc", "tvkc", "tvkc"}), log.thread_names);

    // Stopped workers restart with the same name on the next run.
    job_thread_stop(jt);
    EXPECT_EQ(0, jt->started);
    char d[] = "d";
    job_thread_run(jt, record_job, &log, d);
    job_thread_wait(jt);
    EXPECT_EQ("d", log.entries.back());
    EXPECT_EQ("tvkc", log.thread_names.back());
    job_thread_destroy(jt);
}

TEST(JobThread, DestroyWaitsForTheRunningJob) {
    job_log log;
    // With 1 the thread is started at creation, unlike the 0 case above.
    job_thread* jt = job_thread_create(1, "zavs:lowQ");
    ASSERT_NE(nullptr, jt);
    EXPECT_EQ(1, jt->started);
    char a[] = "slow";
    log.gate_open = false;
    job_thread_run(jt, record_job, &log, a);
    ASSERT_TRUE(eventually([&] { return log.running.load() == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log.gate_open = true;
    });
    // The opener opens the gate 20 ms later, while destroy is waiting; a destroy that returned
    // without waiting would leave the entry count at 0.
    job_thread_destroy(jt);
    EXPECT_EQ(1u, log.entries.size()) << "destroy returned before the job finished";
    opener.join();

    job_thread_destroy(job_thread_create(0, nullptr));  // never started: only freed
}

TEST(JobThread, NullObjectsAndNullJobsDoNothing) {
    job_log log;
    char a[] = "a";
    job_thread_run(nullptr, record_job, &log, a);
    job_thread_wait(nullptr);
    job_thread_stop(nullptr);
    job_thread_destroy(nullptr);
    EXPECT_FALSE(job_thread_start(nullptr));
    job_thread* jt = job_thread_create(0, "x");
    // A null job function is ignored and does not even start the thread.
    job_thread_run(jt, nullptr, &log, a);
    EXPECT_EQ(0, jt->started);
    job_thread_destroy(jt);
    EXPECT_TRUE(log.entries.empty());
}

TEST(Latch, WaitsTimeOutAndWakeEarly) {
    latch zero(0);
    // A latch already at zero returns true whatever the time-out.
    EXPECT_TRUE(zero.wait(0));
    EXPECT_TRUE(zero.wait(-1));

    latch one(1);
    EXPECT_FALSE(one.wait(-5)) << "a negative time-out returns at once";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(one.wait(100));
    // The elapsed time must be at least the 100 ms asked for, so the wait may not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        one.count_down();
    });
    EXPECT_TRUE(one.wait(60000)) << "counting down to zero wakes the waiter";
    finisher.join();
}

TEST(Latch, GuardsPairWithCountUpAcrossThreads) {
    latch work(0);
    constexpr int tasks = 16;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < tasks; ++i) {
        // count_up runs before each thread starts, so the count cannot reach zero while tasks are
        // still being launched; each latch_guard's release brings it back down.
        work.count_up();
        threads.emplace_back([&] {
            latch_guard guard(work);
            done.fetch_add(1);
        });
    }
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // A waiter may start before all tasks end, so the expected count of 3 relies on
            // wait(0) blocking until the count reaches zero.
            if (work.wait(0)) woken.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(tasks, done.load());
    EXPECT_EQ(3, woken.load()) << "every waiter is woken";
    EXPECT_EQ(0, work.count());
}
