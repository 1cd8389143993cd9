/*
 * Turns the list file's JSON into a plugin_list. The root must be an object with integer major and
 * minor version members and a "Plugins" object; otherwise the result is empty and plugins_present
 * stays false. Each enabled plug-in entry with a string "dylib" is kept in document order. Each
 * enabled "Sources" entry with a string "Name" and "IP" is then kept, with its comparison address
 * worked out by configured_address_of.
 */
#include "plugins/plugin_list.h"

#include <strings.h>

#include <rapidjson/document.h>

#include "foundation/base64.h"
#include "foundation/url_parser.h"

namespace Processing::ZAV::plugins {

namespace {

using member_iterator = rapidjson::Value::ConstMemberIterator;

// False only for the boolean false.
bool enabled(const rapidjson::Value& entry) {
    auto it = entry.FindMember("Enabled");
    // A missing or non-boolean "Enabled" keeps the entry, so {"Enabled": 0} still counts as
    // enabled.
    return it == entry.MemberEnd() || !it->value.IsBool() || it->value.GetBool();
}

const rapidjson::Value* string_member(const rapidjson::Value& entry, const char* key) {
    auto it = entry.FindMember(key);
    if (it == entry.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

// Uses the stored length, so text with an embedded NUL is kept whole.
std::string text_of(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

bool has_int_member(const rapidjson::Value& root, const char* key) {
    auto it = root.FindMember(key);
    // IsInt rejects non-integers and numbers outside the int range, so 1.5 or 5000000000 counts as
    // missing.
    return it != root.MemberEnd() && it->value.IsInt();
}

}  // namespace

bool configured_address_of(const std::string& ip, std::string& address) {
    Plugins::Lib::URL::parser url(ip);
    // A text that does not parse keeps an empty scheme and is taken as it is.
    if (strcasecmp(url.scheme().c_str(), encoded_address_scheme) != 0) {
        address = ip;
        return true;
    }
    constexpr size_t prefix = 19;  // the scheme, ':' and "//"
    const std::string encoded = ip.size() > prefix ? ip.substr(prefix) : std::string();
    std::vector<uint8_t> bytes = Config::base64_decode(encoded);
    // Undecodable base64, or an empty deciphered result, gives false and leaves `address`
    // unchanged.
    if (bytes.empty()) return false;
    bytes = Config::decipher_bytes(bytes, Config::plugin_sources_key_text, false);
    if (bytes.empty()) return false;
    // A terminator is appended so the bytes read as a C string; the address therefore ends at the
    // first zero byte in the deciphered data.
    bytes.push_back(0);
    address = reinterpret_cast<const char*>(bytes.data());
    return true;
}

plugin_list read_plugin_list(std::string_view text) {
    plugin_list out;
    rapidjson::Document doc;
    // Iterative: nesting depth must not turn into stack depth.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return out;
    const rapidjson::Value& root = doc;
    if (!has_int_member(root, "ZAV_MAJOR_VERSION") || !has_int_member(root, "ZAV_MINOR_VERSION")) return out;
    auto plugins = root.FindMember("Plugins");
    if (plugins == root.MemberEnd() || !plugins->value.IsObject()) return out;
    // Set before the sources are read, so a document with no usable "Sources" still reports its
    // plug-ins.
    out.plugins_present = true;
    for (member_iterator m = plugins->value.MemberBegin(); m != plugins->value.MemberEnd(); ++m) {
        if (!m->value.IsObject() || !enabled(m->value)) continue;
        const rapidjson::Value* dylib = string_member(m->value, "dylib");
        if (dylib == nullptr) continue;
        out.plugins.push_back({text_of(m->name), text_of(*dylib)});
    }
    auto sources = root.FindMember("Sources");
    if (sources == root.MemberEnd() || !sources->value.IsObject()) return out;
    for (member_iterator m = sources->value.MemberBegin(); m != sources->value.MemberEnd(); ++m) {
        if (!m->value.IsObject() || !enabled(m->value)) continue;
        const rapidjson::Value* name = string_member(m->value, "Name");
        const rapidjson::Value* ip = string_member(m->value, "IP");
        if (name == nullptr || ip == nullptr) continue;
        configured_source source;
        source.name = text_of(*name);
        source.ip = text_of(*ip);
        // A failed decode keeps the source, with has_address false, rather than dropping it.
        source.has_address = configured_address_of(source.ip, source.address);
        out.sources.push_back(std::move(source));
    }
    return out;
}

}  // namespace Processing::ZAV::plugins
