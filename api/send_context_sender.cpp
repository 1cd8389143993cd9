#include "api/send_context_sender.h"

#include <atomic>
#include <mutex>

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
        factory = factory_locked();
    }
    if (!factory) return nullptr;
    return factory(args);
}

bool set_source_list_registration(bool on) { return registration.exchange(on); }
bool source_list_registration() { return registration.load(); }

}  // namespace zav::api
