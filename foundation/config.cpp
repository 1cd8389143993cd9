/*
 * Keeps the library's configuration as layers of typed text values looked up by lower-case dotted
 * key. global() builds the process-wide object once under global_mutex: the first configuration
 * file that opens on the search path becomes its file layer, and environment variables named after
 * the option table's keys become a separate environment layer. Instance objects hold values from
 * their own JSON text. Every source goes through apply_document, which flattens nested objects to
 * dotted keys and keeps only values the option table knows, of its type and accepted by its
 * handler. Lookups then try instance, environment, file and table default in that order.
 */
#include "foundation/config.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/config_keys.h"
#include "foundation/fork_locks.h"
#include "foundation/host_name.h"
#include "foundation/udp_segment.h"

namespace Processing::ZAV::Config {
namespace {

// A directory named by this variable is searched before any home directory.
constexpr const char* config_dir_variable = "ZAV_CONFIG_DIR";
constexpr const char* config_file_name = "zav-config.v1.json";

// Iterative parsing: a hostile file of deeply nested arrays must not exhaust the stack.
constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag;

// Serialises the first load. That load may wait on name resolution (discovery servers), so a fork does
// not wait for it: a forked child makes the lock anew and loads again should a thread of its parent
// have been loading, as the process's configuration is published only once loaded.
std::mutex global_mutex;
// Deliberately never destroyed: threads that outlive static destruction may still look values up.
std::atomic<config*> global_instance{nullptr};

// The initialiser runs the registration that renews global_mutex in a forked child, at the
// configuration rank; the flag itself is never read.
[[maybe_unused]] const bool global_mutex_forks = Processing::ZAV::Plugins::Lib::renew_lock_after_fork<global_mutex>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::configuration);

// Keys are lower-cased at every level, so "ZAV.MachineName" and "zav.machinename" name the same
// option; tolower works byte by byte.
std::string to_lower(const char* s, size_t n) {
    std::string out(s, n);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only the space character is stripped, not tabs or newlines: "  a b " becomes "a b", and an
// all-space text becomes empty.
void trim_spaces(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(' ');
    text = text.substr(first, last - first + 1);
}

// Joins list items so that split_quoted_list gives them back: items holding ',' are quoted.
std::string join_list_items(const rapidjson::Value& array) {
    // Non-string and empty items are dropped. Example: ["a", "b,c", 3] gives a,"b,c".
    std::string out;
    for (const auto& item : array.GetArray()) {
        if (!item.IsString() || item.GetStringLength() == 0) continue;
        const std::string s(item.GetString(), item.GetStringLength());
        if (!out.empty()) out += ',';
        if (s.find(',') != std::string::npos) {
            out += '"';
            out += s;
            out += '"';
        } else {
            out += s;
        }
    }
    return out;
}

json_array parse_object_array(const rapidjson::Value& array) {
    // Only object elements count. Within them, member names are lower-cased, string values kept,
    // booleans stored as "true" or "false", and numbers, nulls, arrays and objects dropped.
    // Members with an empty name are skipped, and an object left with nothing is not added.
    json_array result;
    for (const auto& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        json_object object;
        for (const auto& m : element.GetObject()) {
            if (m.name.GetStringLength() == 0) continue;
            std::string name = to_lower(m.name.GetString(), m.name.GetStringLength());
            if (m.value.IsString()) {
                object[name] = std::string(m.value.GetString(), m.value.GetStringLength());
            } else if (m.value.IsBool()) {
                object[name] = m.value.GetBool() ? "true" : "false";
            }
        }
        if (!object.empty()) result.push_back(std::move(object));
    }
    return result;
}

// Null, "", [] and {} are not stored at all, so the value of a lower layer or the table default
// stays in force.
bool is_skipped_value(const rapidjson::Value& v) {
    return v.IsNull() || (v.IsString() && v.GetStringLength() == 0) || (v.IsArray() && v.Empty()) ||
           (v.IsObject() && v.MemberCount() == 0);
}

void append_home_candidate(std::vector<std::string>& out, uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A passwd entry that does not fit in 16 KiB, or an unknown uid, adds no candidate.
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return;
    if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return;
    std::string dir = pw.pw_dir;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    // Trailing slashes are stripped first, so "/home/u/" gives "/home/u/.zav/".
    out.push_back(dir + "/.zav/");
}

}  // namespace

bool parse_leading_int(const char* text, int& out) {
    // out stays 0 on every failure. Leading white space and one sign are allowed, and reading
    // stops at the first non-digit, so " -12ms" gives -12 while "x1" fails.
    out = 0;
    if (text == nullptr) return false;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Stopping just past 2147483648 keeps the 64-bit sum from overflowing on long runs of
        // digits, while still letting "-2147483648" through to the range check.
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

config::config(const char* instance_text, bool skip_global) {
    // Forces the process-wide load first, unless told to skip it.
    if (!skip_global) global();
    if (instance_text != nullptr && instance_text[0] != '\0') {
        load_text(instance_text);
        // Set even when the text fails to parse; the layer is then just empty.
        loaded_ = true;
    }
}

// Builds an empty object; global() fills it through load_global before publishing it.
config::config(global_tag) {}

config::~config() = default;

std::unique_ptr<config> config::from_json_text(const char* text) { return std::make_unique<config>(text, false); }

config& config::global() {
    // No lock once the object is published: the release store below pairs with this acquire, so a
    // reader sees a fully loaded object.
    if (config* loaded = global_instance.load(std::memory_order_acquire)) return *loaded;
    std::lock_guard<std::mutex> lock(global_mutex);
    // Checked again under the lock because another thread may have published while this one
    // waited; the mutex orders this load, so relaxed is enough.
    if (config* loaded = global_instance.load(std::memory_order_relaxed)) return *loaded;
    auto* fresh = new config(global_tag{});
    // Loaded before the store, so no thread can see a half-built configuration.
    fresh->load_global();
    global_instance.store(fresh, std::memory_order_release);
    return *fresh;
}

bool config::global_is_loaded() { return global_instance.load(std::memory_order_acquire) != nullptr; }

void config::load_global() {
    for (const auto& path : config_search_directories()) {
        if (load_file(path)) break;  // the first file that opens is the file layer, parsed or not
    }
    environment_ = environment_layer();
    loaded_ = true;
}

bool config::load_file(const std::string& path) {
    // The e in the mode asks glibc to open with close-on-exec, so children that exec do not
    // inherit the descriptor.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    char buffer[4096];
    rapidjson::FileReadStream stream(f, buffer, sizeof buffer);
    rapidjson::Document doc;
    doc.ParseStream<parse_flags>(stream);
    if (!doc.HasParseError()) apply_document(&doc);
    std::fclose(f);
    return true;
}

void config::load_text(const char* text) {
    if (text == nullptr) return;
    rapidjson::Document doc;
    doc.Parse<parse_flags>(text);
    // A parse error leaves this layer without any value from the text.
    if (!doc.HasParseError()) apply_document(&doc);
}

void config::apply_document(const void* root_ptr) {
    // root_ptr is a rapidjson value passed without its type; a root that is not an object is
    // ignored.
    const auto& root = *static_cast<const rapidjson::Value*>(root_ptr);
    if (!root.IsObject()) return;

    struct pending {
        std::string key;
        const rapidjson::Value* value;
    };
    for (const auto& top : root.GetObject()) {
        // Breadth first within one top-level member.
        std::deque<pending> queue;
        // Example: {"ZAV": {"RUDP": {"Send": {"Enable": true}}}} is queued level by level and
        // reaches the option lookup as zav.rudp.send.enable.
        queue.push_back({to_lower(top.name.GetString(), top.name.GetStringLength()), &top.value});
        while (!queue.empty()) {
            pending item = std::move(queue.front());
            queue.pop_front();
            const rapidjson::Value& v = *item.value;
            if (is_skipped_value(v)) continue;
            if (v.IsObject()) {
                for (const auto& m : v.GetObject()) {
                    queue.push_back(
                        {item.key + '.' + to_lower(m.name.GetString(), m.name.GetStringLength()), &m.value});
                }
                continue;
            }
            // Keys the option table does not know are dropped, as is any value whose JSON type
            // does not fit the option's type.
            const config_option* option = find_config_option(item.key);
            if (option == nullptr) continue;

            config_entry entry;
            entry.type = option->type;
            bool appended_array = false;
            switch (option->type) {
                case config_value_type::boolean:
                    if (!v.IsBool()) continue;
                    entry.text = v.GetBool() ? "true" : "false";
                    break;
                case config_value_type::integer:
                    if (!v.IsInt()) continue;  // integral and within 32 bits
                    entry.text = std::to_string(v.GetInt());
                    break;
                case config_value_type::string:
                    if (v.IsString()) {
                        entry.text.assign(v.GetString(), v.GetStringLength());
                    } else if (v.IsArray() && option->is_list) {
                        entry.text = join_list_items(v);
                    } else {
                        continue;
                    }
                    break;
                case config_value_type::json_array:
                    if (!v.IsArray()) continue;
                    {
                        // Object arrays live in arrays_ and the entry keeps the index of its
                        // array; an array with no usable object records no index.
                        json_array parsed = parse_object_array(v);
                        if (!parsed.empty()) {
                            arrays_.push_back(std::move(parsed));
                            entry.array_index = static_cast<int64_t>(arrays_.size()) - 1;
                            appended_array = true;
                        }
                    }
                    break;
            }
            if (option->trim_spaces) trim_spaces(entry.text);
            // The handler sees the final text and the new array and may refuse them. A refused
            // array is the last in arrays_, so pop_back removes exactly it and the indices held by
            // other entries stay valid.
            if (option->handler != nullptr) {
                json_array* array = appended_array ? &arrays_.back() : nullptr;
                if (!option->handler(entry.text, array)) {
                    if (appended_array) arrays_.pop_back();
                    continue;
                }
            }
            // A key met again, such as a later duplicate member, replaces the earlier entry.
            entries_[item.key] = std::move(entry);
        }
    }
}

std::unique_ptr<config> config::environment_layer() {
    // The variable name is the table key itself. The object built here is parsed as an instance
    // layer, so environment values pass the same path as JSON text.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    int taken = 0;
    for (const auto& [key, option] : config_key_table()) {
        if (option.type == config_value_type::json_array) continue;
        const char* value = std::getenv(key.c_str());
        if (value == nullptr || value[0] == '\0') continue;
        switch (option.type) {
            case config_value_type::integer: {
                int number = 0;
                // Integers are read leniently, so "12abc" gives 12; a variable with no leading
                // number is ignored.
                if (!parse_leading_int(value, number)) continue;
                writer.Key(key.c_str());
                writer.Int(number);
                break;
            }
            case config_value_type::string:
                writer.Key(key.c_str());
                writer.String(value);
                break;
            case config_value_type::boolean: {
                const std::string s = value;
                // Booleans must be exactly true or false; "1" or "TRUE" is ignored.
                if (s != "true" && s != "false") continue;
                writer.Key(key.c_str());
                writer.Bool(s == "true");
                break;
            }
            case config_value_type::json_array: continue;
        }
        ++taken;
    }
    writer.EndObject();
    // No layer when no variable was taken, so lookups skip it. skip_global is true below because
    // this runs inside global() while global_mutex, which is not recursive, is held.
    if (taken == 0) return nullptr;
    // The same checks, trimming and handlers as a file value.
    return std::make_unique<config>(buffer.GetString(), true);
}

const config_entry* config::own_entry(const std::string& key) const {
    // This layer only, with no fallback.
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const config_entry& config::find_value(const std::string& key, bool defaults_only) const {
    // Order: this object's own entries (only when it is not the global object), then the
    // environment layer, then the file layer, then the option's table record; an unknown key gives
    // a static empty entry. defaults_only goes straight to the table.
    if (!defaults_only) {
        const config& g = global();
        if (this != &g) {
            if (const auto* e = own_entry(key)) return *e;
        }
        if (g.environment_) {
            if (const auto* e = g.environment_->own_entry(key)) return *e;
        }
        if (const auto* e = g.own_entry(key)) return *e;
    }
    if (const config_option* option = find_config_option(key)) return *option;
    static const config_entry empty{};
    return empty;
}

config_layer config::find_layer(const std::string& key) const {
    const config& g = global();
    // Same order as find_value, naming the layer that answers.
    if (this != &g && own_entry(key)) return config_layer::instance;
    if (g.environment_ && g.environment_->own_entry(key)) return config_layer::environment;
    if (g.own_entry(key)) return config_layer::file;
    return config_layer::table_default;
}

std::string config::get_string(const std::string& key) const { return find_value(key).text; }

int config::get_int(const std::string& key) const {
    int value = 0;
    // Text that does not start with a number gives 0.
    parse_leading_int(find_value(key).text.c_str(), value);
    return value;
}

// Anything but the exact text false reads as true, including the empty text of an unknown key.
bool config::get_bool(const std::string& key) const { return find_value(key).text != "false"; }

std::string config::get_default(const std::string& key) const { return find_value(key, true).text; }

json_array config::get_json_array(const std::string& key) const {
    // Only this layer and the file layer: the environment never holds arrays. The first layer that
    // holds the key decides, even when it holds no array.
    const config& g = global();
    json_array out;
    // True when the layer holds the key even without an array, so the file layer is then not
    // consulted and the result stays empty.
    auto answer = [&](const config& layer) {
        const config_entry* e = layer.own_entry(key);
        if (e == nullptr) return false;
        if (e->array_index >= 0 && static_cast<size_t>(e->array_index) < layer.arrays_.size()) {
            out = layer.arrays_[static_cast<size_t>(e->array_index)];
        }
        return true;
    };
    if (this != &g && answer(*this)) return out;
    answer(g);
    return out;
}

std::string config::machine_name() const {
    // A configured name is upper-cased, while the host's name is used as it comes. Parentheses are
    // removed from either, so "box(1)" gives "BOX1".
    std::string name = get_string("zav.machinename");
    if (!name.empty()) {
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
        name = host_machine_name();
    }
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c != '(' && c != ')') out += c;
    }
    return out;
}

// Candidates in order: the ZAV_CONFIG_DIR directory, the home of the effective user, the home of
// the real user when it differs, and the home of SUDO_UID; load_global uses the first file that
// opens.
std::vector<std::string> config_search_directories() {
    std::vector<std::string> dirs;
    if (const char* dir = std::getenv(config_dir_variable); dir != nullptr && dir[0] != '\0') {
        std::string d = dir;
        while (!d.empty() && d.back() == '/') d.pop_back();
        dirs.push_back(d + '/');
    }
    const uid_t euid = geteuid();
    const uid_t uid = getuid();
    append_home_candidate(dirs, euid);
    if (uid != euid) append_home_candidate(dirs, uid);
    if (const char* sudo = std::getenv("SUDO_UID"); sudo != nullptr) {
        if (std::isdigit(static_cast<unsigned char>(sudo[0]))) {
            uint64_t id = 0;
            // Reads leading digits and stops once the value passes the 32-bit range, so the 64-bit
            // sum cannot overflow; "1000x" gives uid 1000, and a number too large adds nothing.
            for (const char* p = sudo; std::isdigit(static_cast<unsigned char>(*p)) && id <= UINT32_MAX; ++p) {
                id = id * 10 + static_cast<uint64_t>(*p - '0');
            }
            if (id <= UINT32_MAX) append_home_candidate(dirs, static_cast<uid_t>(id));
        }
    }
    // The file name is appended only after every directory is collected, each already ending in a
    // slash.
    for (auto& d : dirs) d += config_file_name;
    return dirs;
}

bool is_config_key_supported(const std::string& key) {
    // Only the two rudp enable keys depend on platform support; every other key, known or not,
    // counts as supported.
    if (key != "zav.rudp.send.enable" && key != "zav.rudp.recv.enable") return true;
    return Plugins::Lib::udp_segment_supported();
}

}  // namespace Processing::ZAV::Config
