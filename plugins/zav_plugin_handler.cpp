#include "plugins/zav_plugin_handler.h"

#include <atomic>

namespace {

class empty_find final : public ZAV_plugin_interface_v2::find_interface {
public:
    void add_listener(find_changed_interface*) override {}
    void remove_listener(find_changed_interface*) override {}
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    void release_sources() override {}
};

class empty_recv final : public ZAV_plugin_interface_v2::recv_interface {
public:
    bool create_instance(void** instance, const ZAV_plugin_recv_create_t*) override {
        if (instance != nullptr) *instance = nullptr;
        return false;
    }
    void destroy_instance(void*) override {}
};

empty_find the_empty_find;
empty_recv the_empty_recv;
std::atomic<ZAV_plugin_interface_v2::find_interface*> test_find{nullptr};
std::atomic<ZAV_plugin_interface_v2::recv_interface*> test_recv{nullptr};

}  // namespace

ZAV_plugin_interface_v2::recv_interface* zav_plugin_handler::get_recv_interface() {
    auto* r = test_recv.load(std::memory_order_acquire);
    return r != nullptr ? r : &the_empty_recv;
}

ZAV_plugin_interface_v2::find_interface* zav_plugin_handler::get_find_interface() {
    auto* f = test_find.load(std::memory_order_acquire);
    return f != nullptr ? f : &the_empty_find;
}

void zav_plugin_handler::set_test_interfaces(find_interface* find, recv_interface* receive) {
    test_find.store(find, std::memory_order_release);
    test_recv.store(receive, std::memory_order_release);
}
