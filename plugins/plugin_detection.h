// The plug-in host: one process-wide object that loads the plug-in libraries, keeps them loaded while
// anybody uses it, and presents all of them as one plug-in whose find, receive and send interfaces fan
// out to every loaded plug-in.
//
// Loading (once per host lifetime): the plug-ins of the effective user's list file
// (<home>/.zav/zav-plugins.v1.json, see plugin_list.h and plugin_library.h for what is accepted), then
// the built-in "ZAV-YV-1" ("libzavyv.so", only from the directory holding this library) unless a
// loaded plug-in already bears that name in any case. The list file's "Sources" are listed beside what
// the plug-ins find; a plug-in source whose scheme and host equal a configured address is dropped.
//
// Users reach the host only through zav_plugin_handler; the last one to leave tears it down on its own
// thread: listeners are removed, receive instances left open destroyed, shares released and libraries
// closed (kept loaded, with a warning, when the thread runs code of the library; see
// plugin_library.h). Every call into a plug-in runs in a catch-all: a throw counts as false or null.
//
// Lock order: source array lock, then plug-ins lock, then a send instance's children lock; the
// instances lock, the listeners lock and a send instance's counts lock are taken alone. The source
// array lock stays held from a non-null get_sources until release_sources on the same thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/url_parser.h"
#include "plugins/plugin_interfaces.h"
#include "plugins/plugin_list.h"

namespace Processing::ZAV::plugins {

using plugin_find = ZAV_plugin_interface_v2::find_interface;
using plugin_listener = ZAV_plugin_interface_v2::find_interface::find_changed_interface;
using plugin_recv = ZAV_plugin_interface_v2::recv_interface;
using plugin_send = ZAV_plugin_interface_v2::send_interface;
using plugin_send_instance = ZAV_plugin_interface_v2::send_interface::send_inst_interface;
using plugin_send_callbacks = ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type;

class plugin_detection : public ZAV_plugin_interface_v2::recv_interface,
                         public ZAV_plugin_interface_v2::find_interface,
                         public ZAV_plugin_interface_v2::find_interface::find_changed_interface,
                         public ZAV_plugin_interface_v2::send_interface,
                         public ZAV_plugin_interface_v2_ex {
public:
    // A share of the live host, creating it (and loading every plug-in) when there is none.
    static std::shared_ptr<plugin_detection> p_get();

    plugin_detection(const plugin_detection&) = delete;
    plugin_detection& operator=(const plugin_detection&) = delete;

    // Receive interface.
    bool create_instance(void** instance, const ZAV_plugin_recv_create_t* settings) override;
    void destroy_instance(void* instance) override;

    // The aggregated plug-in.
    bool is_valid() override { return true; }
    plugin_recv* get_recv_interface() override;
    plugin_find* get_find_interface() override;
    plugin_send* get_send_interface() override;
    bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) override;

    // Find interface and the host's own change listener (called by plug-ins).
    void add_listener(plugin_listener* listener) override;
    void remove_listener(plugin_listener* listener) override;
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override;
    void release_sources() override;
    void on_changed() override;

    // Send interface.
    bool create_instance(plugin_send_instance** instance, const ZAV_plugin_send_create_t* settings) override;
    void free_instance(plugin_send_instance* instance) override;

    void* get_interface(uintptr_t interface_id) override { return get_interface_by_name(nullptr, interface_id); }
    void* get_interface_by_name(const char* name, uintptr_t interface_id) override;

    // Names of the loaded plug-ins in load order (diagnostics and tests).
    std::vector<std::string> plugin_names();

    // Test seam: hosts created afterwards read this list file and look for the built-in in this
    // directory (ending in '/'). clear_test_paths returns to the real places.
    static void set_test_paths(const std::string& list_file, const std::string& builtin_directory);
    static void clear_test_paths();

    class send_parent_instance;
    class send_child_instance;

protected:
    plugin_detection();
    ~plugin_detection();

private:
    struct plugin_entry {
        std::string name;
        void* library = nullptr;
        const void* library_base = nullptr;  // where its code is mapped
        std::string path;
        std::shared_ptr<ZAV_plugin_interface_v2_ex> interface;
        ZAV_plugin_interface_v2::recv_interface* receive = nullptr;
        ZAV_plugin_interface_v2::find_interface* find = nullptr;
        ZAV_plugin_interface_v2::send_interface* send = nullptr;
    };

    void load_builtin_plugins(const std::string& directory);
    void load_library(const std::string& name, const std::string& path);
    void fetch_find(plugin_entry& entry);
    void fetch_receive(plugin_entry& entry);
    void fetch_send(plugin_entry& entry);
    plugin_listener* own_listener() { return this; }

    std::vector<plugin_entry> plugins_;
    std::shared_mutex plugins_lock_;
    std::atomic<bool> find_fetched_{false};
    std::atomic<bool> receive_fetched_{false};
    std::atomic<bool> send_fetched_{false};
    std::shared_mutex listeners_lock_;
    std::vector<plugin_listener*> listeners_;
    std::shared_mutex source_array_lock_;
    std::atomic<bool> changed_{true};
    std::vector<std::pair<std::string, std::string>> discovered_sources_;
    std::vector<std::pair<std::string, std::string>> configured_sources_;
    std::vector<Plugins::Lib::URL::parser> configured_addresses_;
    std::vector<ZAV_plugin_source_t> source_array_;
    std::shared_mutex instances_lock_;
    std::map<void*, ZAV_plugin_interface_v2::recv_interface*> instances_;
};

}  // namespace Processing::ZAV::plugins
