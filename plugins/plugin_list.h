// The reader of the plug-in list file: JSON text in, the plug-ins to load and the configured sources
// out. Pure (no file access, no loading), so the host and the fuzz target share it.
//
// The document is one object with integer "ZAV_MAJOR_VERSION" and "ZAV_MINOR_VERSION" and a "Plugins"
// object mapping a plug-in name to {"Enabled": bool, "dylib": path}; an optional "Sources" object maps
// any key to {"Enabled": bool, "Name": text, "IP": address}. Only the boolean false disables an entry.
// Values of the wrong type skip their entry (or, at the top, count as missing); nesting depth costs no
// stack. Limits: the caller bounds the text's size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Processing::ZAV::plugins {

struct plugin_list_entry {
    std::string name;
    std::string dylib;  // as written; the loader decides whether it is acceptable
};

struct configured_source {
    std::string name;
    std::string ip;            // the address text as written, listed to finders
    bool has_address = false;  // whether `address` takes part in dropping duplicates
    std::string address;       // the URL text duplicates are compared with
};

struct plugin_list {
    bool plugins_present = false;  // a usable document with a "Plugins" object
    std::vector<plugin_list_entry> plugins;
    std::vector<configured_source> sources;
};

// Scheme of configured addresses that carry a base64 URL.
inline constexpr const char* encoded_address_scheme = "ZAV-YV-CRYPTO-V1";

plugin_list read_plugin_list(std::string_view text);

// The configured address of one "IP" text (a decoded one for the encoded scheme); false when none.
bool configured_address_of(const std::string& ip, std::string& address);

}  // namespace Processing::ZAV::plugins
