// The ends of receivers' control connections that go on after the receiver has gone. A receiver whose
// sender may not yet have read the application's last texts does not close its connection at once, as a
// reset could throw those texts away at the sender, nor does its caller wait for a sender that may have
// stopped answering: the connection lets go of its receiver, ends its writing side and is handed over
// here, where it is closed once the sender has ended its side too, or when its time is up.
//
// One thread, "zavr:ending", runs while any ending is pending and closes each. The library context
// finishes them as it ends, so none outlives the library: the holder that ends the library waits for
// the endings adopted before its end began, each by its own deadline at the latest; endings of a library
// started again meanwhile (another thread's receivers) are not its to wait for.
//
// Fork: a child inherits the pending endings but not the thread that serves them. They are the parent's:
// the child closes its copies of their sockets (never a shutdown, which would end them for the parent)
// and forgets them, so its end returns at once. One the parent was closing at that moment is left alone
// (its descriptor may be closed already, its number taken again).
//
// The set is never destroyed while its thread runs: a set of one's own (tests) waits for the thread as
// it is destroyed.
//
// Limits: every pending ending holds its socket and its reading thread until the sender ends its side
// or its deadline passes; the caller chooses the deadline. A process that exits while the library is
// still in use cuts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zav::reference::recv {

class connection;

class connection_endings {
public:
    // The process's one set (never destroyed); the library context's end finishes it.
    static connection_endings& instance();

    connection_endings() = default;
    // Finishes what is pending (a set of one's own).
    ~connection_endings();
    connection_endings(const connection_endings&) = delete;
    connection_endings& operator=(const connection_endings&) = delete;

    // Takes a connection whose owner was let go: ends its writing side, and closes it once the sender
    // ended its side or at `until`.
    void adopt(std::unique_ptr<connection> ending, std::chrono::steady_clock::time_point until);
    // Returns once every ending adopted before the call is closed: each by its own deadline at the latest.
    void finish();
    // Endings not yet closed.
    size_t pending();
    // Calls of finish that wait now (tests).
    size_t finishing();

private:
    struct entry {
        std::unique_ptr<connection> ending;
        std::chrono::steady_clock::time_point until;
        uint64_t number;  // in the order adopted
    };
    void run();
    // The lowest number not yet closed (next_ when none is pending). Mutex held.
    uint64_t oldest_pending() const;
    // In a forked child (mutex held since before the fork).
    void forget_after_fork();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> entries_;
    // The numbers of those taken out of entries_ and being closed outside the lock.
    std::vector<uint64_t> closing_;
    uint64_t next_ = 0;
    size_t finishing_ = 0;
    bool running_ = false;  // a detached thread serves entries_; once cleared, it ends without the lock
};

}  // namespace zav::reference::recv
