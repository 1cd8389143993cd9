/*
 * Keeps the process-wide sender factory and the source-list registration switch. The factory is
 * put in place lazily under factory_mutex: the first set or create call installs the default, so
 * set_sender_factory hands back the default rather than an empty factory.
 */
#include "api/send_context_sender.h"

#include <atomic>
#include <mutex>

#include "foundation/fork_locks.h"

namespace zav::api {

namespace {

std::mutex factory_mutex;
bool factory_set = false;
sender_factory current_factory;

// Under factory_mutex.
sender_factory& factory_locked() {
    if (!factory_set) {
        current_factory = default_sender_factory();
        factory_set = true;
    }
    return current_factory;
}
std::atomic<bool> registration{true};

// Held only to copy the factory: a fork holds it, so a forked child can make senders.
[[maybe_unused]] const bool factory_mutex_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<factory_mutex>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::sender_factory);

}  // namespace

sender_factory set_sender_factory(sender_factory factory) {
    std::lock_guard<std::mutex> lock(factory_mutex);
    sender_factory previous = std::move(factory_locked());
    current_factory = std::move(factory);
    return previous;
}

std::unique_ptr<send_context_sender> make_sender(const sender_create_args& args) {
    sender_factory factory;
    {
        std::lock_guard<std::mutex> lock(factory_mutex);
        // The factory is copied under the lock and called outside it. A slow factory therefore
        // blocks no other create, and a factory replaced in the meantime stays alive in this copy.
        factory = factory_locked();
    }
    if (!factory) return nullptr;
    return factory(args);
}

bool set_source_list_registration(bool on) { return registration.exchange(on); }
bool source_list_registration() { return registration.load(); }

}  // namespace zav::api
