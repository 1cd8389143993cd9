/*
 * Runs one epoll loop on its own thread. An eventfd wakes the loop for operations and drive
 * requests posted from other threads, a timerfd wakes it at the earliest connection deadline, and
 * each watched socket's readiness goes to its io_handler. Each turn drains the posted work,
 * dispatches I/O, calls on_timer for connections whose deadline has passed, drives the connections
 * scheduled during the turn, and then either rearms the timer or makes the next wait non-blocking.
 * The connections_ map holds a reference to each connection from adopt until release.
 */
#include "transport/quic/lib/quic_worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>

#include "foundation/clock.h"
#include "foundation/string_utils.h"
#include "foundation/thread_utils.h"
#include "transport/quic/lib/quic_connection.h"

namespace quic_lib {

namespace {

// epoll data for the worker's own descriptors; sockets carry (generation << 32) | fd.
constexpr uint64_t event_key = ~uint64_t{0};
// Both keys have all-ones upper halves, and their low halves lie above any non-negative fd, so no
// socket key (generation << 32 | fd) can equal either of them.
constexpr uint64_t timer_key = ~uint64_t{0} - 1;

namespace lib = Processing::ZAV::Plugins::Lib;

// Set by each worker thread for itself: asked on every close, so no lock and no list of workers.
thread_local bool t_on_worker = false;

}  // namespace

// Reads the calling thread's own flag, which only run() sets, so it is false on every thread that
// is not a worker.
bool worker::on_any_worker() { return t_on_worker; }

worker::worker(int index) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Any failure returns with ok_ still false; the destructor closes whichever descriptors were
    // opened.
    if (epoll_fd_ < 0 || event_fd_ < 0 || timer_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_key;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev) != 0) return;
    ev.data.u64 = timer_key;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0) return;
    // std::thread's constructor can throw; in that case no thread exists, ok_ stays false and the
    // destructor has nothing to join.
    try {
        std::mutex m;
        std::condition_variable cv;
        bool started = false;
        thread_ = std::thread([this, index, &m, &cv, &started] {
            {
                // Notified under the lock: m and cv live on the constructor's stack and are gone as
                // soon as it sees started.
                std::lock_guard<std::mutex> lock(m);
                // Written under m before started is set, so the constructor's wait also makes
                // thread_id_ visible; on_worker() is therefore valid as soon as the constructor
                // returns.
                thread_id_ = std::this_thread::get_id();
                started = true;
                cv.notify_all();
            }
            run(index);
        });
        std::unique_lock<std::mutex> lock(m);
        // The predicate guards against spurious wakeups and against the thread finishing the
        // handshake before this wait begins.
        cv.wait(lock, [&] { return started; });
    } catch (...) {
        return;
    }
    // Reached only when every descriptor, both registrations and the thread exist.
    ok_ = true;
}

worker::~worker() {
    // run() leaves its loop only once stopping_ is set and both queues are empty, so work posted
    // before the destructor still runs before the join.
    stop();
    if (thread_.joinable()) thread_.join();
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (event_fd_ >= 0) close(event_fd_);
    if (timer_fd_ >= 0) close(timer_fd_);
}

void worker::stop() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Set under queue_mutex_ because run() checks it together with the queues under the same
        // lock.
        stopping_ = true;
    }
    if (event_fd_ >= 0) {
        const uint64_t one = 1;
        // Adding to the eventfd counter makes it readable and wakes a blocking epoll_wait; the
        // result is ignored because one pending count already wakes the loop.
        [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
    }
}

// Several posts made between two wakeups leave one readable eventfd; turn() then swaps the whole
// queue out and runs every operation in order.
void worker::post(std::function<void()> op) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::move(op));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
}

// drive_requests_ is swapped with requested_ each turn and requested_ is cleared, which keeps its
// capacity, so in steady state the push here reuses storage.
void worker::request_drive(std::shared_ptr<connection> c) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        drive_requests_.push_back(std::move(c));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
}

void worker::run_sync(const std::function<void()>& op) {
    // Runs inline on the worker, because posting and then waiting there would wait for the very
    // thread that has to run op.
    if (on_worker()) {
        op();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // m, cv and done live on this caller's stack; the lambda notifies while holding m, so it has
    // finished with them before the caller can see done and return.
    post([&] {
        op();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

bool worker::watch(int fd, uint32_t events, io_handler* handler) {
    // Each registration gets a new generation; an event still queued for an earlier registration
    // of a reused fd number then fails the generation check in turn() and is dropped.
    const uint32_t generation = ++generation_;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
    // If the kernel refuses, handlers_ is left as it was.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    handlers_[fd] = watched{generation, handler};
    return true;
}

// Keeps the fd's generation, so events already queued for it still reach the handler; an fd that
// is not watched is ignored.
void worker::modify(int fd, uint32_t events) {
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t{it->second.generation} << 32) | static_cast<uint32_t>(fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void worker::unwatch(int fd) {
    // Erasing first means events for this fd that are already in the current epoll_wait batch find
    // no handler and are skipped.
    if (handlers_.erase(fd) > 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

// Keyed by the raw pointer, so release can be called with the connection's this.
void worker::adopt(const std::shared_ptr<connection>& c) { connections_[c.get()] = c; }

void worker::release(connection* c) {
    // The entry may hold the last reference: let it go after the map is consistent again.
    std::shared_ptr<connection> last;
    auto it = connections_.find(c);
    if (it != connections_.end()) {
        last = std::move(it->second);
        connections_.erase(it);
    }
}

void worker::schedule(const std::shared_ptr<connection>& c) {
    if (c->scheduled) return;
    c->scheduled = true;
    scheduled_.push_back(c);
}

// Names the thread from its index, for example "quic:w3" for index 3.
void worker::run(int index) {
    t_on_worker = true;
    lib::set_thread_name(lib::format_string("quic:w%d", index).c_str());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // Checked under the lock, so a post or request_drive made before stop() is still seen
            // and handled on a further turn.
            if (stopping_ && queue_.empty() && drive_requests_.empty()) break;
        }
        turn();
    }
    // Whatever is still here is dropped without events: the library is going away.
    scheduled_.clear();
    requested_.clear();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        drive_requests_.clear();
    }
    due_.clear();
    work_.clear();
    // Cleared last, after the scratch vectors, and may drop the final references to the
    // connections.
    connections_.clear();
}

void worker::turn() {
    epoll_event events[64];
    // Blocks indefinitely unless rearm_timer found work left or a deadline already due; at most 64
    // events are taken, and the rest stay ready for the next turn.
    const int n = epoll_wait(epoll_fd_, events, 64, immediate_ ? 0 : -1);
    // EINTR gives n == -1, so the loop below does nothing and the timers and drives still run; any
    // other error ends the turn here.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == event_key) {
            uint64_t value = 0;
            // Reading an eventfd returns its counter and resets it to zero, so it stays quiet
            // until the next write.
            [[maybe_unused]] ssize_t r = read(event_fd_, &value, sizeof value);
            {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                // Swapped under the lock and run outside it, so an operation may post again; that
                // post lands in queue_ and wakes a later turn.
                ops_.swap(queue_);
                requested_.swap(drive_requests_);
            }
            for (auto& op : ops_) op();
            ops_.clear();
            for (auto& c : requested_) schedule(c);
            requested_.clear();
        } else if (key == timer_key) {
            uint64_t value = 0;
            [[maybe_unused]] ssize_t r = read(timer_fd_, &value, sizeof value);
            // Zero means no timer is set, which makes rearm_timer arm the timerfd again.
            armed_deadline_ = 0;
        } else {
            const int fd = static_cast<int>(key & 0xFFFFFFFFu);
            const uint32_t generation = static_cast<uint32_t>(key >> 32);
            auto it = handlers_.find(fd);
            // Runs the handler only if the fd is still watched under the same generation the event
            // was registered with.
            if (it != handlers_.end() && it->second.generation == generation)
                it->second.handler->on_io(events[i].events);
        }
    }
    // Timers, then the connections that asked to write; a drive may schedule again for the next turn.
    const uint64_t now = static_cast<uint64_t>(lib::clock_ns());
    // Collected into due_ before any on_timer runs, so a timer callback that adopts or releases a
    // connection does not change the map while this loop walks it.
    for (auto& [raw, c] : connections_) {
        if (c->deadline() <= now) due_.push_back(c);
    }
    for (auto& c : due_) c->on_timer(now);
    due_.clear();
    // Each flag is cleared before any drive runs, so a drive can schedule its own connection
    // again; that entry lands in the fresh scheduled_ and is handled next turn.
    work_.swap(scheduled_);
    for (auto& c : work_) c->scheduled = false;
    for (auto& c : work_) c->drive();
    work_.clear();
    rearm_timer();
}

void worker::rearm_timer() {
    // UINT64_MAX stands for no deadline; with no connections it stays so and the timer is
    // disarmed.
    uint64_t next = UINT64_MAX;
    for (auto& [raw, c] : connections_) {
        const uint64_t d = c->deadline();
        if (d < next) next = d;
    }
    // Work left, or a deadline already due: the next wait does not block (no timer needed).
    immediate_ = !scheduled_.empty() || next <= static_cast<uint64_t>(lib::clock_ns());
    if (immediate_) return;
    // A timer already set for earlier only wakes us early, which costs a turn; setting it again on every
    // turn costs more.
    if (armed_deadline_ != 0 && armed_deadline_ <= next) return;
    armed_deadline_ = next;
    itimerspec when{};
    if (next != UINT64_MAX) {
        // An all-zero it_value disarms a timerfd, so deadline 0 becomes 1 ns; for example next =
        // 2500000000 gives tv_sec 2 and tv_nsec 500000000.
        const uint64_t at = next == 0 ? 1 : next;
        when.it_value.tv_sec = static_cast<time_t>(at / 1000000000u);
        when.it_value.tv_nsec = static_cast<long>(at % 1000000000u);
    }
    // When next is UINT64_MAX, when stays zero and the call disarms the timer.
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace quic_lib
