// The configuration vocabulary: every key the system knows, its type, default, marks and handler.
#pragma once

#include <map>
#include <string>

#include "foundation/config.h"

namespace Processing::ZAV::Config {

// A handler may rewrite the text; false drops the value so that the next layer answers.
using config_handler = bool (*)(std::string& text, json_array* array);

// The first three members are a config_entry, so a lookup that reaches the table answers with the row.
struct config_option : config_entry {
    bool is_list = false;      // comma-separated list; JSON arrays of strings are joined into one text
    bool trim_spaces = false;  // leading and trailing ' ' removed
    config_handler handler = nullptr;
};

// Ordered by key. Built before first use, never changed.
const std::map<std::string, config_option>& config_key_table();
const config_option* find_config_option(const std::string& key);

// Resolves a discovery-server host name to dotted IPv4 text ("" when it does not resolve). The system
// resolver by default; tests and fuzzing install their own so that no lookup leaves the process.
using host_resolver = std::string (*)(const std::string& host);
void set_discovery_host_resolver(host_resolver resolver);  // null restores the system resolver
std::string resolve_ipv4(const std::string& host);

bool validate_log_level(std::string& text, json_array* array);
bool resolve_discovery_servers(std::string& text, json_array* array);
bool decode_app_entries(std::string& text, json_array* array);

}  // namespace Processing::ZAV::Config
