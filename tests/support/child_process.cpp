/*
 * Test helpers that fork children, read this process's threads from /proc, read from pipes against
 * a deadline and use up the descriptor table. run_in_child sends a child's result text back
 * through a pipe and reads it to end of file before reaping. end_in_child instead lets the child
 * end through exit() and kills it past a limit. fork_beside_blocked_open times a fork while a
 * named thread is blocked in openat, found through thread_blocked_in.
 * fork_beside_first_configuration_load runs that inside run_in_child with a FIFO as the
 * configuration file.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/process_info.h"
#include "tests/support/emulation.h"

namespace zav::testing {

// One deadline covers every read, so partial reads use up a shared budget. With a limit of 100 ms
// and a first chunk arriving at 30 ms, about 70 ms remain for the rest. A timeout, a poll error,
// end of file or a read error all give false.
bool read_exact(int fd, void* at, size_t n, std::chrono::milliseconds limit) {
    auto* p = static_cast<uint8_t*>(at);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checking left before poll matters because poll with a negative timeout would wait
        // forever.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// fgets keeps the newline of each comm file, so every matching name lands on a line of its own. An
// empty prefix has length 0, so strncmp matches every thread.
std::string thread_names(const char* prefix) {
    std::string names;
    const size_t prefix_length = std::strlen(prefix);
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            if (FILE* f = std::fopen(path, "r")) {
                char name[64] = {};
                if (std::fgets(name, sizeof name, f) != nullptr && std::strncmp(name, prefix, prefix_length) == 0)
                    names += name;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return names;
}

bool quic_threads_run() { return !thread_names("quic:").empty(); }

bool thread_blocked_in(const char* name, long number) {
    bool found = false;
    const size_t name_length = std::strlen(name);
    if (name_length > 15) return false;  // longer than any thread name
    if (DIR* d = opendir("/proc/self/task")) {
        // The loop stops at the first thread that matches.
        for (dirent* e; !found && (e = readdir(d)) != nullptr;) {
            if (e->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            char text[64] = {};
            if (FILE* f = std::fopen(path, "r")) {
                if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
                std::fclose(f);
            }
            // The name must be followed right away by the newline or the end of the text. So
            // "fork-beside" does not match a thread named "fork-beside2".
            if (std::strncmp(text, name, name_length) != 0 || (text[name_length] != '\n' && text[name_length] != '\0'))
                continue;
            std::snprintf(path, sizeof path, "/proc/self/task/%s/syscall", e->d_name);
            if (FILE* f = std::fopen(path, "r")) {
                // "<number> <arguments...>" while blocked, "running" otherwise.
                if (std::fgets(text, sizeof text, f) != nullptr) {
                    char* end = nullptr;
                    // For "running", strtol reads no digits and end stays at text, so found stays
                    // false.
                    const long call = std::strtol(text, &end, 10);
                    found = end != text && call == number;
                }
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return found;
}

child_result run_in_child(const std::function<std::string()>& body) {
    child_result result;
    int fds[2];
    // If pipe or fork fails, the result keeps its defaults: exited false and exit_code -1.
    if (pipe(fds) != 0) return result;
    // Flushing before fork keeps buffered stdio from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        int code = 0;
        std::string out;
        try {
            out = body();
        } catch (...) {
            out = "exception in child";
            code = 3;
        }
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
        // _exit skips atexit handlers and static destructors, and it does not flush stdio.
        _exit(code);
    }
    // The parent must close its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exited = WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer checks a process at its exit after every other exit handler, and in a forked child of a
// threaded process it cannot see the stacks of the parent's threads, so what only they held shows as
// leaked there. A child that end_in_child ends leaves just before that check: after its static
// destructors and the library's exit handlers, which registered later and so run first.
std::atomic<int> g_ending_child_code{-1};

// Only a child that end_in_child marked has a code of 0 or more; any other process returns here
// and ends as usual. The flush is needed because _exit does not flush stdio.
void leave_before_the_leak_check() {
    const int code = g_ending_child_code.load();
    if (code < 0) return;
    std::fflush(nullptr);
    _exit(code);
}

// Before any static object of the program registers its destructor (the sanitizer's check registers
// before this, as the runtime starts).
__attribute__((constructor(101))) void register_leave_before_the_leak_check() {
    std::atexit(leave_before_the_leak_check);
}
#endif

}  // namespace

child_end end_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
    child_end result;
    std::fflush(nullptr);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        // Whole seconds, at least one past the parent's limit: the parent's kill comes first.
        alarm(static_cast<unsigned>(limit.count() / 1000 + 2));
        // If body throws, the code stays 3.
        int code = 3;
        try {
            code = body();
        } catch (...) {}
#if defined(__SANITIZE_ADDRESS__)
        g_ending_child_code = code;
#endif
        std::exit(code);
    }
    int status = 0;
    pid_t reaped = 0;
    // The child is polled every 200 µs without blocking, and the time is measured from just before
    // the fork.
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - forked < limit) {
        usleep(200);
    }
    // Still running at the limit: the child is killed and reaped, and ended stays false, so exited
    // is false and exit_code is -1. A waitpid error also leaves ended false.
    if (reaped == 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    } else {
        result.ended = reaped == pid;
    }
    result.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - forked);
    result.exited = result.ended && WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

fork_beside_open fork_beside_blocked_open(const std::function<void()>& call, const char* opener,
                                          const std::function<void()>& release, std::chrono::milliseconds give_up) {
    fork_beside_open result;
    std::atomic<bool> began{false};
    std::thread caller([&] {
        // This name must match the "fork-beside" that thread_blocked_in looks for below; it fits
        // in 15 characters.
        pthread_setname_np(pthread_self(), "fork-beside");
        began = true;
        call();
    });
    if (under_emulation()) {
        result.open_seen = eventually_true([&] { return began.load(); });
    } else {
        result.open_seen = eventually_true(
            [&] {
                return thread_blocked_in("fork-beside", SYS_openat) ||
                       (opener != nullptr && thread_blocked_in(opener, SYS_openat));
            },
            std::chrono::seconds(5));
    }

    std::mutex mutex;
    std::condition_variable forked;
    bool fork_returned = false;
    std::thread releaser([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is checked under the lock, so a notify sent before this wait starts is
            // not lost. If the fork never returns, give_up ends the wait anyway.
            forked.wait_for(lock, give_up, [&] { return fork_returned; });
        }
        release();
    });
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // The child leaves at once; only the parent's fork time is measured.
    if (pid == 0) _exit(0);
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fork_returned = true;
    }
    forked.notify_one();
    // The releaser is joined first because the caller's open can only return once release has
    // opened the FIFO's other end.
    releaser.join();
    caller.join();
    // If fork failed, fork_took stays -1.
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.fork_took = std::chrono::duration_cast<std::chrono::microseconds>(took);
    }
    return result;
}

fork_beside_open fork_beside_first_configuration_load(const std::function<void()>& call,
                                                      std::chrono::milliseconds give_up) {
    const child_result child = run_in_child([&]() -> std::string {
        std::string directory = Processing::ZAV::Plugins::Lib::temp_directory() + "zav_config_fifo_XXXXXX";
        if (mkdtemp(directory.data()) == nullptr) return "no directory";
        const std::string file = directory + "/zav-config.v1.json";
        // The FIFO is named as the configuration file, so the loader's open for reading blocks
        // until a writer opens it.
        if (::mkfifo(file.c_str(), 0600) != 0 || ::setenv("ZAV_CONFIG_DIR", directory.c_str(), 1) != 0)
            return "no FIFO";
        const fork_beside_open result = fork_beside_blocked_open(
            call, nullptr,
            [&] {
                // Once the loader waits in its open as a reader, this open does not wait; until then it
                // fails (under emulation the fork may come before the loader's open), so it is tried again.
                const auto until = std::chrono::steady_clock::now() + 4 * give_up;
                for (;;) {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        [[maybe_unused]] const ssize_t written = ::write(fd, "{}", 2);
                        ::close(fd);
                        return;
                    }
                    if (errno != ENXIO || std::chrono::steady_clock::now() > until) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            give_up);
        ::unlink(file.c_str());
        ::rmdir(directory.c_str());
        // The result goes back as text, such as "1 1234", and is parsed by the sscanf below.
        return std::to_string(result.open_seen ? 1 : 0) + " " + std::to_string(result.fork_took.count());
    });
    fork_beside_open result;
    int seen = 0;
    long long took = -1;
    // A child that crashed, exited nonzero or returned an error text such as "no FIFO" fails this
    // parse. The result then keeps open_seen false and fork_took at -1.
    if (child.exited && child.exit_code == 0 && std::sscanf(child.output.c_str(), "%d %lld", &seen, &took) == 2) {
        result.open_seen = seen != 0;
        result.fork_took = std::chrono::microseconds(took);
    }
    return result;
}

exhausted_descriptors::exhausted_descriptors(unsigned limit) {
    rlimit r{};
    // Only the soft limit is changed and the hard limit is kept; a soft limit above the hard one
    // makes setrlimit fail, and ok_ is then false.
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_NOFILE, &r) == 0;
    if (!ok_) return;
    // Opening goes on until open fails (EMFILE once the table is full), and every descriptor is
    // kept so the destructor can close it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
}

exhausted_descriptors::~exhausted_descriptors() {
    for (const int fd : held_) ::close(fd);
}

}  // namespace zav::testing
