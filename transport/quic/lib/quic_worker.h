// A worker thread of the QUIC layer: one epoll loop that owns its sockets and connections. Everything
// that touches a connection's state runs here; other threads post operations to it. Callbacks to the
// application run on this thread while the layer holds no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quic_lib {

class connection;

// Something with a file descriptor the worker watches.
class io_handler {
public:
    virtual void on_io(uint32_t events) = 0;

protected:
    ~io_handler() = default;
};

class worker {
public:
    explicit worker(int index);
    ~worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    // False when the thread or its descriptors could not be made.
    bool ok() const { return ok_; }
    bool on_worker() const { return std::this_thread::get_id() == thread_id_; }
    // Whether the calling thread is any worker's (a thread-local flag each worker sets as it starts).
    static bool on_any_worker();

    // Runs op on the worker thread soon. Safe from any thread.
    void post(std::function<void()> op);
    // Runs op on the worker and waits for it (inline when already on the worker).
    void run_sync(const std::function<void()>& op);

    // Worker thread only.
    bool watch(int fd, uint32_t events, io_handler* handler);
    void modify(int fd, uint32_t events);
    void unwatch(int fd);
    // Connections this worker drives: their timers are looked at every turn of the loop.
    void adopt(const std::shared_ptr<connection>& c);
    void release(connection* c);
    // Asks for c->drive() at the end of the current turn.
    void schedule(const std::shared_ptr<connection>& c);
    // Any thread: asks for c->drive() on the worker's next turn, without allocating in steady state.
    void request_drive(std::shared_ptr<connection> c);

    void stop();

private:
    void run(int index);
    void turn();
    void rearm_timer();

    bool ok_ = false;
    int epoll_fd_ = -1;
    int event_fd_ = -1;
    int timer_fd_ = -1;
    std::thread thread_;
    std::thread::id thread_id_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::shared_ptr<connection>> drive_requests_;
    bool stopping_ = false;

    struct watched {
        uint32_t generation;
        io_handler* handler;
    };
    std::unordered_map<int, watched> handlers_;
    uint32_t generation_ = 0;
    std::unordered_map<connection*, std::shared_ptr<connection>> connections_;
    // Marked on the connection itself (connection::scheduled), so that scheduling allocates nothing.
    std::vector<std::shared_ptr<connection>> scheduled_;
    // Scratch of each turn, kept so that a turn allocates nothing in steady state (worker thread only).
    std::deque<std::function<void()>> ops_;
    std::vector<std::shared_ptr<connection>> requested_;
    std::vector<std::shared_ptr<connection>> due_;
    std::vector<std::shared_ptr<connection>> work_;
    uint64_t armed_deadline_ = 0;
    bool immediate_ = false;
};

}  // namespace quic_lib
