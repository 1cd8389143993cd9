/*
 * Hands out shares of one init_network; once every share is released, the next call makes a new
 * one under the same exclusive lock.
 */
#include "foundation/network_init.h"

#include <mutex>
#include <shared_mutex>

namespace Processing::ZAV::Plugins::Lib::network::details {

std::shared_ptr<init_network> network_init_acquire() {
    static std::shared_mutex lock;
    static std::weak_ptr<init_network> current;
    std::unique_lock<std::shared_mutex> guard(lock);
    if (auto live = current.lock()) return live;
    auto fresh = std::make_shared<init_network>();
    current = fresh;
    return fresh;
}

}  // namespace Processing::ZAV::Plugins::Lib::network::details
