#include "api/send_context_sender.h"

#include <atomic>
#include <mutex>

namespace zav::api {

namespace {

std::mutex factory_mutex;
sender_factory current_factory;
std::atomic<bool> registration{true};

}  // namespace

sender_factory set_sender_factory(sender_factory factory) {
    std::lock_guard<std::mutex> lock(factory_mutex);
    sender_factory previous = std::move(current_factory);
    current_factory = std::move(factory);
    return previous;
}

std::unique_ptr<send_context_sender> make_sender(const sender_create_args& args) {
    sender_factory factory;
    {
        std::lock_guard<std::mutex> lock(factory_mutex);
        factory = current_factory;
    }
    if (!factory) return nullptr;
    return factory(args);
}

bool set_source_list_registration(bool on) { return registration.exchange(on); }
bool source_list_registration() { return registration.load(); }

}  // namespace zav::api
