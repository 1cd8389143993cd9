// Layered configuration: an object's own JSON text, then environment variables named exactly like the
// keys, then the process-wide file "zav-config.v1.json", then the key table's default.
// Nothing here logs or throws: a value that cannot be used falls through to the next layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Processing::ZAV::Config {

enum class config_value_type : int { boolean = 0, integer = 1, string = 2, json_array = 3 };

// One object of a JSON array value: lower-case member name -> text.
using json_object = std::map<std::string, std::string>;
using json_array = std::vector<json_object>;

struct config_entry {
    config_value_type type = config_value_type::string;
    std::string text;
    int64_t array_index = -1;
};

// Which layer answered a lookup; for reports such as the demo's configuration listing.
enum class config_layer { instance, environment, file, table_default };

class config {
public:
    // An instance layer from a JSON text (null or empty: an empty layer). Unless skip_global is set,
    // the process-wide configuration is loaded first.
    explicit config(const char* instance_text, bool skip_global = false);
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // How create calls build their instance layer.
    static std::unique_ptr<config> from_json_text(const char* text);

    // The process-wide configuration, loaded (once per process) by the first call.
    static config& global();

    bool loaded() const { return loaded_; }
    // Whether the process-wide configuration has been loaded (it never is again in this process).
    static bool global_is_loaded();

    // Returns false when the file cannot be opened; true otherwise, whether or not it parsed.
    bool load_file(const std::string& path);
    // A text that does not parse leaves the layer unchanged.
    void load_text(const char* text);

    const config_entry& find_value(const std::string& key, bool defaults_only = false) const;
    config_layer find_layer(const std::string& key) const;

    std::string get_string(const std::string& key) const;
    int get_int(const std::string& key) const;
    bool get_bool(const std::string& key) const;
    std::string get_default(const std::string& key) const;
    json_array get_json_array(const std::string& key) const;

    // "zav.machinename" upper-cased, or the host name; never contains '(' or ')'.
    std::string machine_name() const;

private:
    struct global_tag {};
    explicit config(global_tag);

    void load_global();
    void apply_document(const void* root);  // a parsed rapidjson value
    static std::unique_ptr<config> environment_layer();
    const config_entry* own_entry(const std::string& key) const;

    bool loaded_ = false;
    std::unique_ptr<config> environment_;
    std::map<std::string, config_entry> entries_;
    std::vector<json_array> arrays_;
};

// Candidate paths of the process-wide file, in the order they are tried.
std::vector<std::string> config_search_directories();

// config::get_int's parse: leading white space, optional sign, leading digits; anything after is
// ignored. False when no digit begins the text or the number leaves the signed 32-bit range.
bool parse_leading_int(const char* text, int& out);

// False only for the two QUIC switches on a system whose UDP sockets refuse UDP_SEGMENT
// (udp_segment.h).
bool is_config_key_supported(const std::string& key);

}  // namespace Processing::ZAV::Config
