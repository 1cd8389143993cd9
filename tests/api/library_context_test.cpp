/*
 * Checks the process-wide library context. ZAVlib_initialize and ZAVlib_destroy move a count:
 * reaching 1 creates the context and reaching 0 drops it. Any zavlib_init object also keeps the
 * context alive, each new context raises the soft open-files limit to the hard one, and the
 * network setup is one shared object while anyone holds it.
 */
#include "api/library_context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "foundation/network_init.h"
#include "tests/support/child_process.h"
#include "zav/zav.h"

namespace {

using zav::testing::run_in_child;

TEST(LibraryStartup, InitializeAndDestroyNest) {
    // In a child: the counts and the context are process-wide.
    const auto r = run_in_child([] {
        std::string out;
        auto mark = [&] {
            out += std::to_string(zavlib_initialize_count()) + (zavlib_init::context::is_alive() ? "+" : "-") + " ";
        };
        mark();
        for (int i = 0; i < 3; ++i) ZAVlib_initialize();
        mark();
        ZAVlib_destroy();
        ZAVlib_destroy();
        mark();
        ZAVlib_destroy();
        mark();
        // Unmatched destroy: the count goes negative and nothing else happens.
        ZAVlib_destroy();
        mark();
        ZAVlib_initialize();  // back to 0: no holder
        mark();
        ZAVlib_initialize();  // 1: the holder exists again
        mark();
        ZAVlib_destroy();
        mark();
        return out;
    });
    ASSERT_TRUE(r.exited);
    // Each mark is the count then + or -: three initializes give 3+, two destroys 1+, the third
    // 0-, the unmatched one -1-, then two initializes climb back through 0- to 1+.
    EXPECT_EQ("0- 3+ 1+ 0- -1- 0- 1+ 0- ", r.output);
}

TEST(LibraryStartup, OtherHoldersKeepTheContextAlive) {
    const auto r = run_in_child([] {
        std::string out;
        ZAVlib_initialize();
        auto* sender_like = new zavlib_init;  // what a finder, sender or receiver holds
        ZAVlib_destroy();
        // ZAVlib_destroy has taken the count to 0, yet the context stays because the heap
        // zavlib_init still holds it; only deleting that holder ends it.
        out += zavlib_init::context::is_alive() ? "alive " : "gone ";
        delete sender_like;
        out += zavlib_init::context::is_alive() ? "alive" : "gone";
        return out;
    });
    EXPECT_EQ("alive gone", r.output);
}

TEST(LibraryStartup, RaisesTheSoftOpenFilesLimitOnEveryNewContext) {
    const auto r = run_in_child([] {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        // Lowering to 64 and seeing a raise needs a hard limit above 64; otherwise the child
        // returns a note, which does not match the expected output.
        if (lim.rlim_max <= 64) return std::string("hard limit too low to test");
        auto lower = [&] {
            rlimit l = lim;
            l.rlim_cur = 64;
            setrlimit(RLIMIT_NOFILE, &l);
        };
        auto raised = [&] {
            rlimit now{};
            getrlimit(RLIMIT_NOFILE, &now);
            return now.rlim_cur == lim.rlim_max ? std::string("raised ") : std::string("not raised ");
        };
        std::string out;
        lower();
        {
            zavlib_init holder;
            out += raised();
        }
        // Lowering again after the first holder is gone shows the raise happens for each new
        // context, not once per process.
        lower();
        ZAVlib_initialize();  // a fresh context raises it again
        out += raised();
        ZAVlib_destroy();
        return out;
    });
    EXPECT_EQ("raised raised ", r.output);
}

TEST(LibraryStartup, VersionAndCpu) {
    EXPECT_STREQ("ZAV SDK LINUX 09:49:47 Apr  2 2024 6.0.0", ZAVlib_version());
    EXPECT_EQ(ZAVlib_version(), ZAVlib_version());
    EXPECT_TRUE(ZAVlib_is_supported_CPU());
}

TEST(LibraryStartup, NetworkInitIsSharedWhileHeld) {
    using Processing::ZAV::Plugins::Lib::network::details::network_init_acquire;
    std::shared_ptr<Processing::ZAV::Plugins::Lib::network::details::init_network> a, b;
    std::thread t1([&] { a = network_init_acquire(); });
    std::thread t2([&] { b = network_init_acquire(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.get(), b.get());
    // The weak pointer shows the shared object is freed once both holders release it, and a later
    // acquire still yields one.
    std::weak_ptr<Processing::ZAV::Plugins::Lib::network::details::init_network> old = a;
    a.reset();
    b.reset();
    EXPECT_TRUE(old.expired());
    auto c = network_init_acquire();
    EXPECT_TRUE(c != nullptr);
}

}  // namespace
