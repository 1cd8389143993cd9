/*
 * Forwards every interface call to the process-wide host obtained from plugin_detection::p_get(),
 * keeping a share of it alive for the handler's whole life. Only the find and receive interfaces
 * can be overridden, through two process-wide atomics that every handler reads on each call.
 */
#include "plugins/zav_plugin_handler.h"

#include <atomic>

#include "plugins/plugin_detection.h"

namespace {

std::atomic<ZAV_plugin_interface_v2::find_interface*> test_find{nullptr};
std::atomic<ZAV_plugin_interface_v2::recv_interface*> test_recv{nullptr};

}  // namespace

zav_plugin_handler::zav_plugin_handler() : host_(Processing::ZAV::plugins::plugin_detection::p_get()) {
    // Assigned in the body because target_ is declared before host_ and would otherwise be
    // initialised from a still-empty pointer.
    target_ = host_.get();
}

zav_plugin_handler::~zav_plugin_handler() = default;

bool zav_plugin_handler::is_valid() { return target_->is_valid(); }

ZAV_plugin_interface_v2::recv_interface* zav_plugin_handler::get_recv_interface() {
    // The acquire load pairs with the release store in set_test_interfaces, so an interface
    // installed on another thread is fully visible here.
    if (auto* r = test_recv.load(std::memory_order_acquire)) return r;
    return target_->get_recv_interface();
}

ZAV_plugin_interface_v2::send_interface* zav_plugin_handler::get_send_interface() {
    return target_->get_send_interface();
}

ZAV_plugin_interface_v2::find_interface* zav_plugin_handler::get_find_interface() {
    if (auto* f = test_find.load(std::memory_order_acquire)) return f;
    return target_->get_find_interface();
}

void* zav_plugin_handler::get_interface(uintptr_t interface_id) { return target_->get_interface(interface_id); }

bool zav_plugin_handler::add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) {
    return target_->add_plugin(name, std::move(plugin));
}

void* zav_plugin_handler::get_interface_by_name(const char* name, uintptr_t interface_id) {
    return target_->get_interface_by_name(name, interface_id);
}

void zav_plugin_handler::set_test_interfaces(find_interface* find, recv_interface* receive) {
    test_find.store(find, std::memory_order_release);
    test_recv.store(receive, std::memory_order_release);
}
