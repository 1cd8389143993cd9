// The event loop of one network object: an asio I/O context run by a fixed number of "zav:io"
// threads at a chosen priority level. Each UDP and TCP transport object and each discovery-server
// connection owns one (it is their first base) and creates its sockets, acceptors and timers on its
// context; their completion handlers run on its threads. There is no process-wide instance.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace ZAV_multicast::details::device {

class instance {
public:
    // Creates the context and its work guard, then starts the threads; each names itself "zav:io"
    // after applying the priority level (-100..100, 0 the middle of the policy's range).
    instance(uint32_t threads, int32_t priority_level);
    // Stops, then destroys the context with its services (registered sockets close there).
    virtual ~instance();
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    asio::io_context& context() { return context_; }

    // Stops the loop and joins the threads; pending handlers do not run afterwards. Idempotent.
    // Must not be called from one of the instance's own threads.
    void stop();

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace ZAV_multicast::details::device
