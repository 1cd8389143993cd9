// How the library's own objects reach plug-ins. Until the plug-in host exists this stand-in lists no
// sources and creates no receive instances; tests install a double through set_test_interfaces.
// The interface types are final; only this handler's insides will change.
#pragma once

#include "plugins/plugin_interfaces.h"

class zav_plugin_handler : public ZAV_plugin_interface_v2_ex {
public:
    zav_plugin_handler() = default;
    zav_plugin_handler(const zav_plugin_handler&) = delete;
    zav_plugin_handler& operator=(const zav_plugin_handler&) = delete;
    ~zav_plugin_handler() = default;

    bool is_valid() override { return true; }
    recv_interface* get_recv_interface() override;
    send_interface* get_send_interface() override { return nullptr; }
    find_interface* get_find_interface() override;
    void* get_interface(uintptr_t) override { return nullptr; }
    bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }

    // Test seam: handlers created afterwards hand out these interfaces (null: the empty ones).
    // Install before creating the users and remove after they are gone.
    static void set_test_interfaces(find_interface* find, recv_interface* receive);
};
