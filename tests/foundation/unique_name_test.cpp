/*
 * Tests claiming names that stay unique across processes by locking a file named after the key
 * inside TMPDIR. The fixture points TMPDIR at a fresh directory for each test and restores it
 * afterwards, so lock files never collide between tests. holder_process forks a child that claims
 * a key and keeps it until killed. This lets a test check claims in this process while another
 * process owns the name. Other tests cover the in-process fallback when no lock file can be made,
 * refusal of links and FIFOs, sanitising and length limits, hashed keys, moves, and forking while
 * another thread holds the key set's lock.
 */
#include "foundation/unique_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/config.h"
#include "foundation/hashes.h"
#include "foundation/host_name.h"
#include "foundation/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace {

using Processing::ZAV::Config::config;
using namespace Processing::ZAV::Plugins::Lib;
using namespace Processing::ZAV::Plugins::Lib::strings;

// Every test works in a temp directory of its own.
class UniqueName : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous TMPDIR, or its absence, is saved so TearDown can put back exactly what was
        // there.
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (had_tmpdir_) old_tmpdir_ = old;
        // mkdtemp replaces the XXXXXX in place, so the array must be writable; its filled-in text
        // becomes the directory path.
        char pattern[] = "/tmp/zav_unique_name_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        // Removes the directory and every lock file left in it; the path is single-quoted for the
        // shell.
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool file_exists(const std::string& name) const {
        struct stat st;
        // lstat rather than stat, so a symbolic link counts as existing in its own right and is
        // never followed to its target.
        return lstat((dir_ + "/" + name).c_str(), &st) == 0;
    }

    std::string dir_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
    config plain_config_{nullptr, true};
};

// A child process that holds a key until told to let go.
class holder_process {
public:
    // Pipe up carries the child's one-byte result to the parent. The child blocks reading pipe
    // down, which keeps its claim alive. If a pipe cannot be made, pid_ stays -1 and claimed()
    // reports false.
    explicit holder_process(const std::string& key) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            // The claim is made in the child, so the lock belongs to another process.
            unique_name held = unique_name::claim_name(key);
            const char ok = held.is_claimed() ? 'y' : 'n';
            (void)!write(up[1], &ok, 1);
            char c;
            (void)!read(down[0], &c, 1);
            // _exit skips the child's copy of the test framework's exit handlers and static
            // destructors.
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        from_child_ = up[0];
        to_child_ = down[1];
        char ok = 0;
        // Blocking on the child's byte means the key is already held or refused when the
        // constructor returns. A pipe closed without a byte yields 0 and counts as not claimed.
        claimed_ = read(from_child_, &ok, 1) == 1 && ok == 'y';
    }
    ~holder_process() { finish(); }
    bool claimed() const { return claimed_; }
    // Ends the child and waits for it: its lock goes with it. (A later sibling inherited our pipe
    // ends, so closing them would not wake the child.)
    void finish() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        close(to_child_);
        close(from_child_);
        int status = 0;
        // Reaping the child before returning ensures its lock is gone when the caller next claims.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    int to_child_ = -1;
    bool claimed_ = false;
};

TEST_F(UniqueName, SameProcessClaimsExcludeEachOther) {
    unique_name a = unique_name::claim("ORV_SEND_one", "one");
    ASSERT_TRUE(a.is_claimed());
    EXPECT_EQ(a.name(), "one");
    EXPECT_TRUE(file_exists("ORV_SEND_one"));

    // A second claim of a held key in the same process fails for either process_only value.
    // lock_usable stays true, so the refusal comes from the holder and not from a broken lock
    // file.
    for (bool process_only : {false, true}) {
        unique_name b = unique_name::claim("ORV_SEND_one", "one", process_only);
        EXPECT_FALSE(b.is_claimed());
        EXPECT_TRUE(b.lock_usable());
    }
    // Releasing drops the claim but keeps the file, and the same key can then be claimed again.
    a.release();
    EXPECT_FALSE(a.is_claimed());
    EXPECT_TRUE(file_exists("ORV_SEND_one"));  // lock files stay
    EXPECT_TRUE(unique_name::claim("ORV_SEND_one", "one").is_claimed());

    // An empty key and a key that climbs out of the directory are both refused.
    unique_name empty = unique_name::claim_name("");
    EXPECT_FALSE(empty.is_claimed());
    EXPECT_TRUE(empty.lock_usable());
    unique_name outside = unique_name::claim_name("../ORV_SEND_x");
    EXPECT_FALSE(outside.is_claimed());
}

TEST_F(UniqueName, ANameHeldByAnotherProcessIsRefusedUntilItExits) {
    const std::string app = executable_name();
    // The key the default send name uses; holding it in another process forces the default name to
    // be numbered.
    const std::string default_key = instance_name_key(std::nullopt, instance_kind::send, app);
    {
        holder_process cam("ORV_SEND_cam");
        holder_process first_default(default_key);
        ASSERT_TRUE(cam.claimed());
        ASSERT_TRUE(first_default.claimed());

        unique_name direct = unique_name::claim_name("ORV_SEND_cam");
        EXPECT_FALSE(direct.is_claimed());
        EXPECT_TRUE(direct.lock_usable());
        // An explicit name held elsewhere is refused outright instead of being numbered.
        EXPECT_FALSE(make_unique_send_name(plain_config_, "cam", nullptr).is_claimed());

        // Null and empty names both take the default path. first_default holds the plain name, so
        // this claim becomes " 2". That name is now held here, so the next becomes " 3".
        unique_name numbered = make_unique_send_name(plain_config_, nullptr, nullptr);
        ASSERT_TRUE(numbered.is_claimed());
        EXPECT_EQ(numbered.name(), app + " 2");
        unique_name next = make_unique_send_name(plain_config_, "", nullptr);
        EXPECT_EQ(next.name(), app + " 3");

        cam.finish();  // the lock file stays behind, unlocked
        // A leftover file that is no longer locked does not block the claim.
        unique_name after = make_unique_send_name(plain_config_, "cam", nullptr);
        ASSERT_TRUE(after.is_claimed());
        EXPECT_EQ(after.key(), "ORV_SEND_cam");
    }
}

TEST_F(UniqueName, WithoutUsableLockFilesNamesStayUniqueInTheProcess) {
    // A directory that does not exist makes lock files unusable.
    setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
    unique_name probe = unique_name::claim_name("ORV_SEND_cam");
    EXPECT_FALSE(probe.is_claimed());
    EXPECT_FALSE(probe.lock_usable());

    // Without lock files a claim still succeeds, and names stay unique only among those held in
    // this process. The same explicit name is refused a second time, and two default names get
    // different numbered suffixes.
    unique_name explicit_name = make_unique_send_name(plain_config_, "cam", nullptr);
    ASSERT_TRUE(explicit_name.is_claimed());
    EXPECT_EQ(explicit_name.key(), "ORV_SEND_cam");
    EXPECT_EQ(explicit_name.name(), "cam");
    EXPECT_FALSE(make_unique_send_name(plain_config_, "cam", nullptr).is_claimed());

    const std::string app = executable_name();
    unique_name d1 = make_unique_send_name(plain_config_, nullptr, nullptr);
    unique_name d2 = make_unique_send_name(plain_config_, nullptr, nullptr);
    ASSERT_TRUE(d1.is_claimed());
    ASSERT_TRUE(d2.is_claimed());
    EXPECT_NE(d1.name(), d2.name());
    // Each default name is the executable name, a space and a decimal number.
    for (const unique_name* d : {&d1, &d2}) {
        ASSERT_EQ(d->name().rfind(app + " ", 0), 0u) << d->name();
        const std::string number = d->name().substr(app.size() + 1);
        ASSERT_FALSE(number.empty());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << d->name();
    }
}

TEST_F(UniqueName, APlantedLinkIsNotFollowed) {
    const std::string target = dir_ + "/target";
    // A link sits at the key's path, pointing at a file that does not exist; the claim must
    // neither succeed nor create the target.
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/ORV_SEND_linked").c_str()), 0);
    unique_name probe = unique_name::claim_name("ORV_SEND_linked");
    EXPECT_FALSE(probe.is_claimed());
    EXPECT_FALSE(probe.lock_usable());
    EXPECT_FALSE(file_exists("target"));
    // A FIFO at the key's path is refused as well.
    ASSERT_EQ(mkfifo((dir_ + "/ORV_SEND_fifo").c_str(), 0600), 0);
    EXPECT_FALSE(unique_name::claim_name("ORV_SEND_fifo").is_claimed());  // and returns at once
}

TEST_F(UniqueName, NamesAreSanitisedAndCheckedForLength) {
    // '/' and ':' become spaces, and the sanitised text is used both as the name and as the key's
    // suffix.
    unique_name n = make_unique_send_name(plain_config_, "cam/one:2", nullptr);
    ASSERT_TRUE(n.is_claimed());
    EXPECT_EQ(n.name(), "cam one 2");
    EXPECT_EQ(n.key(), "ORV_SEND_cam one 2");
    EXPECT_TRUE(file_exists("ORV_SEND_cam one 2"));
    EXPECT_EQ(sanitize_name("a\\b/c:d*e?f\"g<h>i|j"), "a b c d e f g h i j");

    // The receive key joins the two parts directly, here "desk" and " A".
    unique_name r = make_unique_recv_name(plain_config_, "desk", " A", nullptr);
    EXPECT_EQ(r.key(), "ORV_RECV_desk A");
    EXPECT_EQ(r.name(), "desk A");

    std::string seen_machine;
    // The limit callback receives the host machine name. A limit of 5 admits the five-letter
    // "short" and refuses the six-letter "longer".
    const name_length_limit limit = [&](const char* machine, const char*) {
        seen_machine = machine;
        return size_t{5};
    };
    EXPECT_TRUE(make_unique_send_name(plain_config_, "short", limit).is_claimed());
    EXPECT_EQ(seen_machine, Processing::ZAV::Config::host_machine_name());
    EXPECT_FALSE(make_unique_send_name(plain_config_, "longer", limit).is_claimed());
}

TEST_F(UniqueName, MachineOverrideHashesTheKey) {
    // A machine name set in the config is stored uppercased. The key then gets 'x' and 16
    // uppercase hex digits of FNV-1a 64, chained over the machine name and then the name, in place
    // of the readable suffix: 25 characters in all.
    config studio("{\"zav\": {\"machinename\": \"Studio Box\"}}", true);
    ASSERT_EQ(studio.machine_name(), "STUDIO BOX");
    unique_name n = make_unique_send_name(studio, "Studio", nullptr);
    ASSERT_TRUE(n.is_claimed());
    EXPECT_EQ(n.name(), "Studio");
    const uint64_t hash = fnv1a_64("Studio", fnv1a_64("STUDIO BOX", fnv1a_64_offset_basis));
    char expected[40];
    std::snprintf(expected, sizeof expected, "ORV_SENDx%016llX", static_cast<unsigned long long>(hash));
    EXPECT_EQ(n.key(), expected);
    EXPECT_EQ(n.key().size(), 9u + 16);
}

TEST_F(UniqueName, MovingTransfersAndReleasesClaims) {
    unique_name a = unique_name::claim("ORV_SEND_a", "a");
    unique_name b = unique_name::claim("ORV_SEND_b", "b");
    ASSERT_TRUE(a.is_claimed() && b.is_claimed());

    // Moving an object into itself must keep its claim.
    unique_name& self = a;
    a = std::move(self);
    EXPECT_EQ(a.key(), "ORV_SEND_a");

    a = std::move(b);  // a's old key is released first
    EXPECT_EQ(a.key(), "ORV_SEND_b");
    EXPECT_FALSE(b.is_claimed());
    // The key a gave up is free again, while the key a took from b is still held.
    EXPECT_TRUE(unique_name::claim_name("ORV_SEND_a").is_claimed());
    EXPECT_FALSE(unique_name::claim_name("ORV_SEND_b").is_claimed());

    // Move construction carries the claim and leaves the source unclaimed.
    unique_name c(std::move(a));
    EXPECT_EQ(c.key(), "ORV_SEND_b");
    EXPECT_FALSE(a.is_claimed());
}

// Forks that have come back in this process (counted by a parent handler of the fork).
std::atomic<unsigned> forks_returned{0};

// A child forked while another thread holds the key set's lock (as a claim does, for its lock-file work)
// claims names of its own: it does not inherit the lock held by a thread it does not have. The thread
// lets go only once the fork is over in the parent, or once a fork waits for the lock.
TEST_F(UniqueName, AChildForkedWhileAThreadHoldsTheKeySetClaimsNames) {
    // Static, so the handler is registered only once per process even when the test repeats. It
    // runs in the parent after each fork.
    static const bool counting = pthread_atfork(
                                     nullptr, [] { ++forks_returned; }, nullptr) == 0;
    ASSERT_TRUE(counting);
    const unsigned before = forks_returned.load();
    std::atomic<bool> holding{false};
    // hold_key_set keeps the lock while the predicate returns false. The predicate turns true once
    // a fork has returned in this process.
    std::thread holder([&] {
        strings::testing::hold_key_set([&] {
            holding = true;
            return forks_returned.load() != before;
        });
    });
    ASSERT_TRUE(zav::testing::eventually_true([&] { return holding.load(); }));
    // The child claims a key of its own and exits 0 only if the claim succeeds. If it hangs, it is
    // killed after the scaled five-second limit.
    const zav::testing::child_end end = zav::testing::end_in_child(
        [] {
            const unique_name own = unique_name::claim("ORV_SEND_forked child", "forked child");
            return own.is_claimed() ? 0 : 1;
        },
        zav::testing::scaled(std::chrono::seconds(5)));
    // Joined only after the fork, since the holder keeps the lock until then.
    holder.join();
    EXPECT_TRUE(end.ended) << "the child hung on the key set's lock: killed after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
