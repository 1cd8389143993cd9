// Runs a piece of a test in a forked child, so that process-wide state (environment, the once-per-process
// configuration load, resource limits) is real and fresh, and the parent stays untouched.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zav::testing {

struct child_result {
    bool exited = false;  // normal exit (not a signal)
    int exit_code = -1;
    std::string output;  // what the body returned
};

// Forks; the child runs `body` and writes its result text to the parent, then _exits with 0.
// A crash or an uncaught exception in the child shows as exited == false or exit_code != 0.
child_result run_in_child(const std::function<std::string()>& body);

// How a forked child's end went.
struct child_end {
    bool ended = false;   // gone within the limit (else killed)
    bool exited = false;  // normal exit (not a signal)
    int exit_code = -1;
    std::chrono::microseconds took{0};  // from the fork until it was gone
};

// Forks; the child runs `body` and ends through exit() with the body's code, so that its atexit handlers
// and static destructors run as at any process's end. The parent waits for the child at most `limit`
// and kills it past that; an alarm in the child kills it too should the parent be gone. In the
// AddressSanitizer build the child leaves once those have run, just before the leak check, which in a
// forked child of a threaded process cannot see what the parent's threads held.
child_end end_in_child(const std::function<int()>& body, std::chrono::milliseconds limit);

// Reads exactly n bytes from a pipe or socket to or from a child, waiting at most `limit` in all; false
// when they did not come in time or the other end closed first.
bool read_exact(int fd, void* at, size_t n, std::chrono::milliseconds limit);

// The names of this process's threads that begin with `prefix` (all with ""), one a line.
std::string thread_names(const char* prefix = "");

// Whether this process runs threads of the QUIC library: a forked child keeps that library's state but
// not its threads, so QUIC fails there (transport/quic/quic_device.h); and those threads make every
// QUIC socket, in the network namespace they started in. ctest runs every test in a process of its
// own; a test that forks and uses QUIC, or uses QUIC in a namespace of its own, skips that part when a
// test before it in the same process started the library.
bool quic_threads_run();

// Whether a thread of this process named `name` is blocked in the system call `number` (SYS_...), as
// /proc/self/task/<id>/syscall tells; a thread that is running shows no call. Under an emulator that file
// shows the emulator's own calls: do not ask there.
bool thread_blocked_in(const char* name, long number);

// How long fork() took while another thread of this process waited in the open of a FIFO nobody had
// opened the other end of (as an open on a hung network mount waits). `call` runs on a thread named
// "fork-beside" and opens the FIFO there or has a thread named `opener` (may be null) open it. Once one
// of them is blocked in the open (not asked under an emulator: there it forks once `call` began), this
// thread forks and the child _exits at once. `release` then opens the FIFO's other end, so the open
// finishes; should the fork still wait after `give_up` (held up by the open), `release` runs then, to
// free it.
struct fork_beside_open {
    bool open_seen = false;                   // a thread was seen blocked in the open before the fork
    std::chrono::microseconds fork_took{-1};  // -1: fork failed
};
fork_beside_open fork_beside_blocked_open(const std::function<void()>& call, const char* opener,
                                          const std::function<void()>& release, std::chrono::milliseconds give_up);

// The same in a forked child (run_in_child) whose process configuration is not loaded yet: `call` loads it
// first, from a configuration file that is a FIFO nobody writes yet (ZAV_CONFIG_DIR), then goes on; once
// the fork returned (or after `give_up`) the FIFO gets "{}". A test asks config::global_is_loaded() first:
// in a process that loaded it, the child would not wait. open_seen is false when the child failed.
fork_beside_open fork_beside_first_configuration_load(const std::function<void()>& call,
                                                      std::chrono::milliseconds give_up);

// Lowers the soft open-files limit to `limit` and opens /dev/null until no descriptor is left, so the
// next call that needs one fails with EMFILE; the destructor closes them again (the limit stays).
// For a child process: the whole process runs out.
class exhausted_descriptors {
public:
    explicit exhausted_descriptors(unsigned limit);
    ~exhausted_descriptors();
    exhausted_descriptors(const exhausted_descriptors&) = delete;
    exhausted_descriptors& operator=(const exhausted_descriptors&) = delete;

    // The limit was lowered.
    bool ok() const { return ok_; }

private:
    std::vector<int> held_;
    bool ok_ = false;
};

}  // namespace zav::testing
