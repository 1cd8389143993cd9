// The ends of receivers' control connections that go on after the receiver has gone. A receiver whose
// sender may not yet have read what was written to it (the application's last texts) does not close
// its connection at once, as a reset could throw those texts away at the sender, nor does its caller
// wait for a sender that may have stopped answering: the connection lets go of its receiver, ends its
// writing side and is handed over here, where it is closed once the sender has ended its side too, or
// when its time is up.
//
// One thread, "zavr:ending", runs while any ending is pending and closes each. The library context
// finishes them as it ends, each by its own deadline at the latest, so none outlives the library: the
// holder that ends the library waits for them (and only then, and only for endings whose sender may
// not have read everything yet).
//
// Limits: every pending ending holds its socket and its reading thread until the sender ends its side
// or its deadline passes; the caller chooses the deadline. A process that exits while the library is
// still in use cuts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

private:
    struct entry {
        std::unique_ptr<connection> ending;
        std::chrono::steady_clock::time_point until;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> entries_;
    size_t closing_ = 0;    // taken out of entries_, being closed outside the lock
    bool running_ = false;  // a detached thread serves entries_; once cleared, it ends without the lock
};

}  // namespace zav::reference::recv
