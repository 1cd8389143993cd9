#include "foundation/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/temp_dir.h"

using namespace Processing::ZAV::Config;
using zav::testing::read_file;
using zav::testing::temp_dir;

namespace {

log_settings enabled_in(const std::string& directory, std::chrono::milliseconds interval = std::chrono::hours(1)) {
    log_settings s;
    s.enable = true;
    s.directory = directory;
    s.flush_interval = interval;
    return s;
}

std::string pid_file(const std::string& directory) {
    return directory + "zav_log_" + std::to_string(getpid()) + ".txt";
}

// Polls the file until `done` holds or a generous deadline passes.
template <typename Pred>
std::string wait_for_file(const std::string& path, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + zav::testing::scaled(std::chrono::seconds(20));
    std::string text = read_file(path);
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = read_file(path);
    }
    return text;
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct log_line {
    std::string name, level, text;
};

// Splits "[YYYY-MM-DD HH:MM:SS.mmm] [name] [level] text\n" lines; a line of any other shape fails the test.
std::vector<log_line> parse_lines(const std::string& file) {
    std::vector<log_line> out;
    size_t start = 0;
    while (start < file.size()) {
        const size_t end = file.find('\n', start);
        const std::string line = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? file.size() : end + 1;
        const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd] [";
        bool ok = line.size() > shape.size();
        for (size_t i = 0; ok && i < shape.size(); ++i) {
            ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : shape[i] == line[i];
        }
        const size_t name_end = ok ? line.find("] [", shape.size()) : std::string::npos;
        const size_t level_end = name_end != std::string::npos ? line.find("] ", name_end + 3) : std::string::npos;
        if (level_end == std::string::npos) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        out.push_back({line.substr(shape.size(), name_end - shape.size()),
                       line.substr(name_end + 3, level_end - name_end - 3), line.substr(level_end + 2)});
    }
    return out;
}

// A log file that is a FIFO nobody reads yet: opening it for writing waits, as an open on a hung network
// mount does, until `release()` opens the read end. A watchdog releases it after `give_up` whatever
// happens, so a test of code that waits for the open cannot hang.
class unread_fifo {
public:
    unread_fifo(const std::string& path, std::chrono::milliseconds give_up) : path_(path) {
        made_ = ::mkfifo(path.c_str(), 0600) == 0;
        watchdog_ = std::thread([this, give_up] {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                released_.wait_for(lock, give_up, [this] { return reader_ >= 0; });
            }
            release();
        });
    }
    ~unread_fifo() {
        release();
        watchdog_.join();
        if (reader_ >= 0) ::close(reader_);
    }
    unread_fifo(const unread_fifo&) = delete;
    unread_fifo& operator=(const unread_fifo&) = delete;

    bool made() const { return made_; }

    // Opens the read end (without waiting for a writer); the writer's open then finishes.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        released_.notify_all();
    }

    // Everything the writer wrote, once it closed its end (released first); what came within a
    // generous deadline otherwise.
    std::string read_until_closed() {
        release();
        int reader = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reader = reader_;
        }
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + zav::testing::scaled(std::chrono::seconds(20));
        char buffer[4096];
        while (reader >= 0 && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 && !text.empty()) {
                break;  // no writer: the writer closed after writing
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet, or no bytes yet
            }
        }
        return text;
    }

private:
    const std::string path_;
    bool made_ = false;
    std::mutex mutex_;
    std::condition_variable released_;
    int reader_ = -1;
    std::thread watchdog_;
};

}  // namespace

TEST(Logger, WritesExactLineFormatAndAppends) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = pid_file(dir.path());
    { std::ofstream(path) << "existing\n"; }
    // A directory without its trailing '/' gets one.
    std::string no_slash = dir.path();
    no_slash.pop_back();
    {
        logger log("zavs|STUDIO (Camera 1)", enabled_in(no_slash));
        EXPECT_EQ(path, log.file_path());
        log.printf(log_info, "hello %d", 42);
        log.printf(log_error, "already ends\n");
        log.printf(log_print, "%s", "printed");
        log.printf(log_debug, "below the threshold");
        log.printf(log_info, "%s", "");  // nothing formatted: no line
    }
    const std::string text = read_file(path);
    ASSERT_EQ(0u, text.rfind("existing\n", 0)) << "the file was not appended to";
    std::vector<std::string> levels;
    std::vector<std::string> texts;
    for (const log_line& l : parse_lines(text.substr(9))) {
        EXPECT_EQ("zavs|STUDIO (Camera 1)", l.name);
        levels.push_back(l.level);
        texts.push_back(l.text);
    }
    EXPECT_EQ((std::vector<std::string>{"info", "error", "print"}), levels);
    EXPECT_EQ((std::vector<std::string>{"hello 42", "already ends", "printed"}), texts);
    EXPECT_EQ(4u, count_lines(text));
}

TEST(Logger, DisabledOrUnopenableLoggingIsSilent) {
    temp_dir dir;
    log_settings off = enabled_in(dir.path());
    off.enable = false;
    logger silent("a", off);
    for (int32_t level = log_trace; level <= log_print; ++level) EXPECT_FALSE(silent.is_enabled(level));
    silent.printf(log_critical, "x");
    EXPECT_FALSE(std::filesystem::exists(pid_file(dir.path())));

    // A missing directory: silent once the writer found that; once it exists, the next logger opens the file.
    const std::string missing = dir.path() + "later/";
    logger before("b", enabled_in(missing));
    EXPECT_TRUE(zav::testing::eventually_true([&] { return !before.is_enabled(log_critical); }));
    EXPECT_EQ("", before.file_path());
    std::filesystem::create_directory(missing);
    {
        logger after("b", enabled_in(missing));
        EXPECT_TRUE(after.is_enabled(log_info));
        after.printf(log_info, "now");
    }
    EXPECT_NE(std::string::npos, read_file(pid_file(missing)).find("[b] [info] now\n"));
}

TEST(Logger, RefusesASymbolicLinkInPlaceOfItsFile) {
    temp_dir dir;
    const std::string target = dir.path() + "victim.txt";
    { std::ofstream(target) << "keep\n"; }
    std::filesystem::create_symlink(target, pid_file(dir.path()));
    {
        logger log("s", enabled_in(dir.path()));
        log.printf(log_critical, "redirected");
        EXPECT_TRUE(zav::testing::eventually_true([&] { return !log.is_enabled(log_critical); }));
        EXPECT_EQ("", log.file_path());
    }
    EXPECT_EQ("keep\n", read_file(target));
}

TEST(Logger, ThresholdsAndLevelNames) {
    temp_dir dir;
    struct level_case {
        const char* name;
        int32_t threshold;
    };
    for (const level_case& c : std::vector<level_case>{{"trace", 0},
                                                       {"debug", 1},
                                                       {"info", 2},
                                                       {"warning", 3},
                                                       {"error", 4},
                                                       {"critical", 5},
                                                       {"off", 6},
                                                       {"print", 2},
                                                       {"bogus", 2}}) {
        log_settings s = enabled_in(dir.path());
        s.level = c.name;
        logger log("t", s);
        EXPECT_EQ(c.threshold, log.threshold()) << c.name;
        EXPECT_FALSE(log.is_enabled(c.threshold - 1));
        EXPECT_TRUE(log.is_enabled(c.threshold));
    }
    EXPECT_STREQ("print", log_level_name(7));
    EXPECT_STREQ("warning", log_level_name(3));
    EXPECT_STREQ("unknown", log_level_name(8));
}

TEST(Logger, LongTextsAreCutAndStillEndTheirLine) {
    temp_dir dir;
    {
        logger log("long", enabled_in(dir.path()));
        log.printf(log_info, "%s", std::string(20000, 'x').c_str());
        log.printf(log_info, "after");
    }
    const std::string text = read_file(pid_file(dir.path()));
    ASSERT_EQ(2u, count_lines(text));
    const size_t first_end = text.find('\n');
    const size_t prefix = text.find("] x") + 2;
    EXPECT_EQ(8191u, first_end - prefix) << "8191 bytes of text, then the line feed";
    EXPECT_NE(std::string::npos, text.find("[long] [info] after\n"));
}

TEST(Logger, IdleFlushReachesTheFileWithoutShutdown) {
    temp_dir dir;
    logger log("idle", enabled_in(dir.path(), std::chrono::milliseconds(50)));
    for (int i = 0; i < 10; ++i) log.printf(log_info, "burst %d", i);
    const std::string text =
        wait_for_file(pid_file(dir.path()), [](const std::string& t) { return count_lines(t) == 10; });
    EXPECT_EQ(10u, count_lines(text));
}

TEST(Logger, FullBatchIsWrittenBeforeShutdown) {
    temp_dir dir;
    log_settings s = enabled_in(dir.path());  // the time-based flushes are an hour away
    s.batch_bytes = 4096;
    logger log("batch", s);
    for (int i = 0; i < 200; ++i) log.printf(log_info, "line %03d with some padding to fill the batch", i);
    const std::string text = wait_for_file(pid_file(dir.path()), [](const std::string& t) { return t.size() >= 4096; });
    EXPECT_GE(text.size(), 4096u);
    EXPECT_EQ(0u, text.size() % 4096) << "only whole batches are written while lines keep coming";
}

TEST(Logger, LinesFromManyThreadsAllArriveInQueueOrderPerThread) {
    temp_dir dir;
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    {
        log_settings s = enabled_in(dir.path());
        s.max_queued_lines = threads * per_thread;  // room for everything: nothing may be dropped
        logger log("mt", s);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&log, t] {
                for (int i = 0; i < per_thread; ++i) log.printf(log_info, "t%d n%d", t, i);
            });
        }
        for (auto& w : workers) w.join();
    }
    const std::string text = read_file(pid_file(dir.path()));
    EXPECT_EQ(static_cast<size_t>(threads * per_thread), count_lines(text));
    std::vector<int> next(threads, 0);
    for (const log_line& l : parse_lines(text)) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(2, std::sscanf(l.text.c_str(), "t%d n%d", &t, &n)) << l.text;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(next[t]++, n);
    }
}

TEST(Logger, AFullQueueDropsLinesAndSaysHowMany) {
    temp_dir dir;
    {
        log_settings s = enabled_in(dir.path());
        s.max_queued_lines = 1;
        logger log("drop", s);
        for (int i = 0; i < 2000; ++i) log.printf(log_info, "n%d", i);
    }
    const std::string text = read_file(pid_file(dir.path()));
    size_t dropped = 0;
    size_t written = 0;
    for (const log_line& l : parse_lines(text)) {
        unsigned long n = 0;
        if (l.name == "logger") {
            EXPECT_EQ("warning", l.level);
            ASSERT_EQ(1, std::sscanf(l.text.c_str(), "%lu lines dropped: the log queue was full", &n)) << l.text;
            dropped += n;
        } else {
            ++written;
        }
    }
    EXPECT_EQ(2000u, written + dropped);
}

TEST(Logger, RegistrySharesOneLoggerPerName) {
    constexpr int threads = 8;
    std::vector<std::shared_ptr<logger>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&got, t] { got[t] = logger::get("registry-test"); });
    }
    for (auto& w : workers) w.join();
    for (int t = 1; t < threads; ++t) EXPECT_EQ(got[0].get(), got[t].get());

    bool existed = false;
    auto again = logger::get("registry-test", &existed);
    EXPECT_TRUE(existed);
    EXPECT_EQ("registry-test", again->name());
    got.clear();
    again.reset();
    auto fresh = logger::get("registry-test", &existed);
    EXPECT_FALSE(existed) << "an expired entry is rebuilt";
}

// A forked child inherits the sink but not its writer. When the last logger goes in the child (here a
// static's, released at the child's exit) the sink's end neither waits for the absent writer nor writes
// the parent's pending lines: the child ends at once and the parent's line is written once, by the parent.
TEST(Logger, ForkedChildsEndLeavesTheParentsSinkAlone) {
    temp_dir dir;
    static std::shared_ptr<logger> held_until_exit;  // its destructor runs in the child's exit
    held_until_exit = std::make_shared<logger>("fork", enabled_in(dir.path()));  // flushes an hour away
    held_until_exit->printf(log_info, "before the fork");
    // The writer has the line in its batch and waits for more (not asked under an emulator).
    if (!zav::testing::under_emulation()) {
        EXPECT_TRUE(zav::testing::eventually_true([] { return zav::testing::thread_blocked_in("logger", SYS_futex); }));
    }
    const zav::testing::child_end end =
        zav::testing::end_in_child([] { return 0; }, zav::testing::scaled(std::chrono::seconds(3)));
    EXPECT_TRUE(end.ended) << "the child's end hung: killed after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0);

    held_until_exit->printf(log_info, "after the fork");
    const std::string path = held_until_exit->file_path();
    held_until_exit.reset();  // the parent's sink ends: its batch is written
    std::vector<std::string> texts;
    for (const log_line& l : parse_lines(read_file(path))) texts.push_back(l.text);
    EXPECT_EQ((std::vector<std::string>{"before the fork", "after the fork"}), texts);
}

// The first logger's making opens no file: the sink's writer thread does, and a fork takes no lock that it
// holds across that open. Here the open waits for a reader that comes only once the fork returned.
TEST(Logger, AForkDoesNotWaitForALogFileThatIsSlowToOpen) {
    temp_dir dir;
    const std::chrono::milliseconds fork_limit = zav::testing::scaled(std::chrono::seconds(2));
    unread_fifo fifo(pid_file(dir.path()), 4 * fork_limit);
    ASSERT_TRUE(fifo.made());
    std::unique_ptr<logger> log;
    const zav::testing::fork_beside_open fork =
        zav::testing::fork_beside_blocked_open([&] { log = std::make_unique<logger>("fifo", enabled_in(dir.path())); },
                                               "logger", [&] { fifo.release(); }, 4 * fork_limit);
    EXPECT_TRUE(fork.open_seen) << "no thread waited in the log file's open";
    ASSERT_GE(fork.fork_took.count(), 0) << "fork failed";
    EXPECT_LT(fork.fork_took, fork_limit) << "the fork waited for the log file's open";

    ASSERT_TRUE(log);
    EXPECT_EQ(pid_file(dir.path()), log->file_path());
    log->printf(log_info, "after the fork");
    log.reset();
    EXPECT_NE(std::string::npos, fifo.read_until_closed().find("[fifo] [info] after the fork\n"));
}

// A logger's making may load the process configuration for the first time, which may wait on the file
// system and on name resolution: the registry is not locked meanwhile, so a fork does not wait for it.
TEST(Logger, AForkDoesNotWaitForALoggersFirstConfigurationLoad) {
    if (config::global_is_loaded()) GTEST_SKIP() << "an earlier test in this process loaded the configuration";
    const std::chrono::milliseconds fork_limit = zav::testing::scaled(std::chrono::seconds(2));
    const zav::testing::fork_beside_open fork = zav::testing::fork_beside_first_configuration_load(
        [] { logger::get("first configuration load"); }, 4 * fork_limit);
    EXPECT_TRUE(fork.open_seen) << "no thread waited in the configuration file's open";
    ASSERT_GE(fork.fork_took.count(), 0) << "the child failed";
    EXPECT_LT(fork.fork_took, fork_limit) << "the fork waited for a logger's making";
}

// The file opens on the writer thread; lines logged until then queue (bounded as ever: the ones past the
// limit are counted) and are written once it opens.
TEST(Logger, LinesLoggedBeforeItsFileOpensArriveOnceItDoes) {
    temp_dir dir;
    const std::chrono::milliseconds making_limit = zav::testing::scaled(std::chrono::seconds(2));
    unread_fifo fifo(pid_file(dir.path()), 4 * making_limit);
    ASSERT_TRUE(fifo.made());
    log_settings s = enabled_in(dir.path());
    s.max_queued_lines = 8;
    const auto start = std::chrono::steady_clock::now();
    auto log = std::make_unique<logger>("early", s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, making_limit) << "making the logger waited for its file";
    EXPECT_TRUE(log->is_enabled(log_info)) << "lines are taken while the file opens";
    EXPECT_EQ(pid_file(dir.path()), log->file_path());
    for (int i = 0; i < 20; ++i) log->printf(log_info, "early %d", i);
    fifo.release();
    log.reset();

    std::vector<std::string> texts;
    for (const log_line& l : parse_lines(fifo.read_until_closed())) texts.push_back("[" + l.name + "] " + l.text);
    std::vector<std::string> expected{"[logger] 12 lines dropped: the log queue was full"};
    for (int i = 0; i < 8; ++i) expected.push_back("[early] early " + std::to_string(i));
    EXPECT_EQ(expected, texts);
}

// A sink's end (the last logger's release; at the process's exit, say) waits for a file still opening only
// for a while: then the writer is left to finish on its own, and the lines it holds still reach the file
// should it open while the process lives.
TEST(Logger, TheEndOfASinkWhoseFileDoesNotOpenWaitsOnlyForAWhile) {
    temp_dir dir;
    const std::chrono::milliseconds end_limit = zav::testing::scaled(std::chrono::seconds(2));
    unread_fifo fifo(pid_file(dir.path()), 4 * end_limit);
    ASSERT_TRUE(fifo.made());
    log_settings s = enabled_in(dir.path());
    s.open_wait_at_end = std::chrono::milliseconds(50);
    auto log = std::make_unique<logger>("stuck", s);
    log->printf(log_info, "queued while the file would not open");
    // The writer is in the open (not asked under an emulator; the wait is counted from its start anyway).
    if (!zav::testing::under_emulation()) {
        EXPECT_TRUE(
            zav::testing::eventually_true([] { return zav::testing::thread_blocked_in("logger", SYS_openat); }));
    }
    const auto start = std::chrono::steady_clock::now();
    log.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, end_limit) << "the sink's end waited for the open";
    {
        logger meanwhile("meanwhile", s);
        EXPECT_FALSE(meanwhile.is_enabled(log_critical)) << "a second thread was sent into the hung open";
    }

    const std::string text = fifo.read_until_closed();
    EXPECT_NE(std::string::npos, text.find("[stuck] [info] queued while the file would not open\n")) << text;
    logger after("after", s);
    EXPECT_TRUE(after.is_enabled(log_info)) << "the file opened again: so does a new sink";
}
