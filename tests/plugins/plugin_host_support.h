// Shared pieces of the plug-in host's tests: a private directory holding copies of the test plug-in
// libraries and a list file naming them, installed as the host's list file and built-in directory.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/plugin_detection.h"
#include "plugins/zav_plugin_handler.h"
#include "test_plugin_control.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {

inline std::string test_plugin_build_file(const std::string& variant) {
    return std::string(ZAV_TEST_PLUGIN_DIR) +
           (variant.empty() ? "libzav_test_plugin.so" : "libzav_test_plugin_" + variant + ".so");
}

// A 0700 directory, the host's list file and built-in directory while the object lives.
class plugin_sandbox {
public:
    plugin_sandbox() {
        chmod(dir_.path().c_str(), 0700);
        builtin_ = dir_.path() + "builtin/";
        std::filesystem::create_directory(builtin_);
        chmod(builtin_.c_str(), 0700);
        Processing::ZAV::plugins::plugin_detection::set_test_paths(list_file(), builtin_);
    }
    ~plugin_sandbox() { Processing::ZAV::plugins::plugin_detection::clear_test_paths(); }
    plugin_sandbox(const plugin_sandbox&) = delete;
    plugin_sandbox& operator=(const plugin_sandbox&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string list_file() const { return dir_.path() + "zav-plugins.v1.json"; }
    const std::string& builtin_directory() const { return builtin_; }

    // Copies a built variant ("" the good plug-in) to `name` inside the directory (or at an absolute
    // path); returns the copy's path.
    std::string copy(const std::string& variant, const std::string& name) const {
        const std::string to = name[0] == '/' ? name : dir_.path() + name;
        std::filesystem::copy_file(test_plugin_build_file(variant), to,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
        return to;
    }

    // Writes the list file with these "Plugins" members (name, path) and raw "Sources" members.
    void write_list(const std::vector<std::pair<std::string, std::string>>& plugins,
                    const std::string& sources = "") const {
        std::string text = R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,"Plugins":{)";
        for (size_t i = 0; i < plugins.size(); ++i) {
            text += (i ? "," : "") +
                    ("\"" + plugins[i].first + "\":{\"Enabled\":true,\"dylib\":\"" + plugins[i].second + "\"}");
        }
        text += "}";
        if (!sources.empty()) text += ",\"Sources\":{" + sources + "}";
        text += "}";
        write_raw(text);
    }
    void write_raw(const std::string& text) const {
        std::ofstream(list_file(), std::ios::trunc) << text;
        chmod(list_file().c_str(), 0600);
    }

private:
    temp_dir dir_;
    std::string builtin_;
};

inline test_plugin_control* control_of(ZAV_plugin_interface_v2_ex& host, const char* name) {
    return static_cast<test_plugin_control*>(host.get_interface_by_name(name, test_plugin_control_id));
}

// Whether the library at this path is mapped now.
inline bool library_loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

inline std::shared_ptr<Processing::ZAV::plugins::plugin_detection> live_host() {
    return Processing::ZAV::plugins::plugin_detection::p_get();
}

}  // namespace zav::testing
