// The process-wide locks a forked child may take, each held by another thread at the fork: the fork
// waits for that thread, and the child finds the lock free (made anew there, whatever its kind).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fork_locks.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Plugins::Lib::fork_lock_rank;
namespace fork_locks = Processing::ZAV::Plugins::Lib::testing;

// Those that the library's start and end and its senders' and receivers' making take in every process.
const std::vector<fork_lock_rank> always_enrolled = {
    fork_lock_rank::library_start,    fork_lock_rank::source_list_server, fork_lock_rank::plugin_host,
    fork_lock_rank::quic_dispatcher,  fork_lock_rank::quic_server,        fork_lock_rank::quic_device,
    fork_lock_rank::quic_library,     fork_lock_rank::library_context,    fork_lock_rank::sender_factory,
    fork_lock_rank::receiver_factory, fork_lock_rank::codec_services,     fork_lock_rank::context_end_work,
    fork_lock_rank::unique_names,     fork_lock_rank::logger_registry,    fork_lock_rank::logger_sink,
};

TEST(ForkedChildLocks, TheLocksOfStartingTheLibraryAndMakingSendersAndReceiversAreEnrolled) {
    for (fork_lock_rank rank : always_enrolled) {
        EXPECT_TRUE(fork_locks::fork_lock_enrolled(rank)) << "rank " << static_cast<int>(rank);
    }
}

TEST(ForkedChildLocks, OneHeldByAnotherThreadAtTheForkIsFreeInTheChild) {
    int held_ones = 0;
    for (unsigned r = 0; r < static_cast<unsigned>(fork_lock_rank::count); ++r) {
        const auto rank = static_cast<fork_lock_rank>(r);
        if (!fork_locks::fork_lock_enrolled(rank)) continue;
        std::atomic<int> state{0};  // 1: held, 2: not one the fork takes
        std::thread holder([&] {
            if (!fork_locks::take_fork_lock(rank)) {
                state = 2;
                return;
            }
            state = 1;
            // Given back once the fork waits for it: without that wait the fork would copy it locked.
            while (fork_locks::fork_lock_being_taken() != rank)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fork_locks::release_fork_lock(rank);
        });
        ASSERT_TRUE(eventually_true([&] { return state.load() != 0; }));
        if (state.load() == 2) {
            holder.join();
            continue;
        }
        ++held_ones;
        const child_end end = end_in_child(
            [rank] {
                if (!fork_locks::take_fork_lock(rank)) return 1;
                fork_locks::release_fork_lock(rank);
                // Twice: a lock given back wrongly in the child may take once and then never again.
                if (!fork_locks::take_fork_lock(rank)) return 1;
                fork_locks::release_fork_lock(rank);
                return 0;
            },
            scaled(std::chrono::seconds(5)));
        holder.join();
        EXPECT_TRUE(end.ended) << "rank " << r << ": the child hung, killed after " << end.took.count() << " us";
        EXPECT_TRUE(end.exited) << "rank " << r;
        EXPECT_EQ(end.exit_code, 0) << "rank " << r;
    }
    EXPECT_GE(held_ones, static_cast<int>(always_enrolled.size()));
}

}  // namespace
}  // namespace zav::testing
