// How the library's own objects reach plug-ins: a handler holds one share of the process-wide plug-in
// host (plugin_detection.h) for its whole life and forwards every operation to it. While any handler
// lives, the host and its plug-in libraries stay loaded; the last one to go tears the host down on its
// own thread. Constructing one may block while another thread creates the host.
//
// A user removes its listeners and destroys its receive instances before its handler ends.
#pragma once

#include <memory>

#include "plugins/plugin_interfaces.h"

namespace Processing::ZAV::plugins {
class plugin_detection;
}

class zav_plugin_handler final : public ZAV_plugin_interface_v2_ex {
public:
    zav_plugin_handler();
    zav_plugin_handler(const zav_plugin_handler&) = delete;
    zav_plugin_handler& operator=(const zav_plugin_handler&) = delete;
    ~zav_plugin_handler();

    bool is_valid() override;
    recv_interface* get_recv_interface() override;
    send_interface* get_send_interface() override;
    find_interface* get_find_interface() override;
    void* get_interface(uintptr_t interface_id) override;
    bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) override;
    void* get_interface_by_name(const char* name, uintptr_t interface_id) override;

    // Test seam for the host's users: handlers hand out these interfaces instead of the host's while
    // set (null: the host's). Install before creating the users and remove after they are gone.
    static void set_test_interfaces(find_interface* find, recv_interface* receive);

private:
    ZAV_plugin_interface_v2_ex* target_;
    std::shared_ptr<Processing::ZAV::plugins::plugin_detection> host_;
};

// A source array taken from a find interface, released (on this thread) when the guard leaves scope.
class plugin_source_array {
public:
    explicit plugin_source_array(ZAV_plugin_interface_v2::find_interface* find) : find_(find) {
        if (find_ != nullptr) list_ = find_->get_sources(&count_);
        if (list_ == nullptr) count_ = 0;
    }
    ~plugin_source_array() {
        if (list_ != nullptr) find_->release_sources();
    }
    plugin_source_array(const plugin_source_array&) = delete;
    plugin_source_array& operator=(const plugin_source_array&) = delete;

    const ZAV_plugin_source_t* begin() const { return list_; }
    const ZAV_plugin_source_t* end() const { return list_ + count_; }
    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    ZAV_plugin_interface_v2::find_interface* find_;
    const ZAV_plugin_source_t* list_ = nullptr;
    uint32_t count_ = 0;
};
