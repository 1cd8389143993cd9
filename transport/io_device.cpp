/*
 * Runs the I/O context on the instance's threads; the work guard keeps each run() waiting while no
 * work is queued, until stop().
 */
#include "transport/io_device.h"

#include "foundation/thread_utils.h"

namespace ZAV_multicast::details::device {

instance::instance(uint32_t threads, int32_t priority_level) : work_(std::in_place, context_.get_executor()) {
    threads_.reserve(threads);
    for (uint32_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, priority_level] {
            Processing::ZAV::Plugins::Lib::set_thread_priority(priority_level);
            Processing::ZAV::Plugins::Lib::set_thread_name("zav:io");
            context_.run();
        });
    }
}

instance::~instance() { stop(); }

void instance::stop() {
    // Stopping first makes every run() return despite the guard, so the joins below end.
    context_.stop();
    work_.reset();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace ZAV_multicast::details::device
