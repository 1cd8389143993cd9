#include "foundation/config_keys.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/string_utils.h"

namespace Processing::ZAV::Config {
namespace {

using T = config_value_type;

config_option row(T type, const char* def, bool is_list = false, bool trim = false, config_handler handler = nullptr) {
    config_option o;
    o.type = type;
    o.text = def;
    o.array_index = -1;
    o.is_list = is_list;
    o.trim_spaces = trim;
    o.handler = handler;
    return o;
}

constexpr bool list = true;

std::atomic<host_resolver> discovery_resolver{nullptr};

// base64, then the identity "decipher" step; the bytes are the text.
std::string decode_app_text(const std::string& text) {
    const auto bytes = decipher_bytes(base64_decode(text), app_entries_key_text, false);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void set_discovery_host_resolver(host_resolver resolver) { discovery_resolver.store(resolver); }

// Dotted IPv4 text of the first IPv4 address the resolver gives for a host name; empty when none.
std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return {};
    std::string text;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) text = buf;
        break;
    }
    freeaddrinfo(result);
    return text;
}

const std::map<std::string, config_option>& config_key_table() {
    static const std::map<std::string, config_option> table = {
        {"zav.adapters.allowed", row(T::string, "", list)},
        {"zav.codec.tvk.mode", row(T::string, "auto")},
        {"zav.codec.tvk.quality", row(T::integer, "100")},
        // What one source-list or discovery server may list (more is dropped and logged), and what one
        // finder lists in all; below 1 means the default.
        {"zav.discovery.max_sources", row(T::integer, "16384")},
        {"zav.discovery.max_sources_per_peer", row(T::integer, "4096")},
        // The sender's own zero copy of compressed video larger than max_copy_size, unless always_copy.
        // The send calls never ask for it (they copy caller-compressed blocks before they return, so a
        // receiver whose link is cut cannot hold them): there these two keys change nothing.
        {"zav.embedded.send.always_copy", row(T::boolean, "false")},
        {"zav.embedded.send.max_copy_size", row(T::integer, "0")},
        {"zav.groups.recv", row(T::string, "", list)},
        {"zav.groups.send", row(T::string, "", list)},
        {"zav.log.dir", row(T::string, "")},
        {"zav.log.enable", row(T::boolean, "false")},
        {"zav.log.level", row(T::string, "info", false, false, validate_log_level)},
        {"zav.machinename", row(T::string, "", false, true)},
        {"zav.multicast.recv.enable", row(T::boolean, "true")},
        {"zav.multicast.recv.subnets", row(T::string, "", list)},
        {"zav.multicast.send.congestion_control", row(T::boolean, "true")},
        {"zav.multicast.send.enable", row(T::boolean, "false")},
        {"zav.multicast.send.netmask", row(T::string, "255.255.0.0")},
        {"zav.multicast.send.netprefix", row(T::string, "239.255.0.0")},
        {"zav.multicast.send.ttl", row(T::integer, "1")},
        {"zav.networks.apps", row(T::json_array, "", false, false, decode_app_entries)},
        {"zav.networks.discovery", row(T::string, "", false, false, resolve_discovery_servers)},
        {"zav.networks.ips", row(T::string, "", list)},
        // A receiver gives up a control connection whose message has made no progress for this long
        // (0: never), and reconnects.
        {"zav.recv.message_stall_timeout_ms", row(T::integer, "5000")},
        {"zav.rudp.recv.enable", row(T::boolean, "true")},
        {"zav.rudp.recv.loopback", row(T::boolean, "false")},
        {"zav.rudp.send.enable", row(T::boolean, "true")},
        // The send servers' and the source-list server's guard against strangers: connections one host
        // address may hold (0: no share), the time a receiver has for its first receiver message (0:
        // none), the bytes of partly received receiver messages the process holds, over every
        // connection (a connection's first 64 KiB are not counted), and how long a receiver message may
        // stop half-way before its connection is closed (0: no limit).
        {"zav.send.connections_per_host", row(T::integer, "32")},
        {"zav.send.first_message_timeout_ms", row(T::integer, "5000")},
        {"zav.send.message_stall_timeout_ms", row(T::integer, "5000")},
        {"zav.send.metadata", row(T::string, "")},
        {"zav.send.metadata_budget", row(T::integer, "67108864")},
        {"zav.sourcefilter.regex", row(T::string, "")},
        {"zav.tcp.recv.enable", row(T::boolean, "true")},
        {"zav.tcp.recv.loopback", row(T::boolean, "false")},
        {"zav.tcp.send.congestion_control", row(T::boolean, "true")},
        {"zav.tcp.send.enable", row(T::boolean, "true")},
        {"zav.unicast.recv.enable", row(T::boolean, "true")},
        {"zav.unicast.recv.loopback", row(T::boolean, "false")},
        {"zav.unicast.send.congestion_control", row(T::boolean, "true")},
        {"zav.unicast.send.enable", row(T::boolean, "false")},
    };
    return table;
}

const config_option* find_config_option(const std::string& key) {
    const auto& table = config_key_table();
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

bool validate_log_level(std::string& text, json_array* array) {
    if (array != nullptr) return false;
    for (const char* level : {"trace", "debug", "info", "warning", "error", "critical"}) {
        if (text == level) return true;
    }
    return false;
}

bool resolve_discovery_servers(std::string& text, json_array*) {
    std::string out;
    for (std::string item : Plugins::Lib::split_quoted_list(text)) {
        int port = 0;
        if (const size_t colon = item.rfind(':'); colon != std::string::npos) {
            int parsed = 0;
            if (parse_leading_int(item.c_str() + colon + 1, parsed) && parsed >= 1 && parsed <= 65535) {
                port = parsed;
            }
            item.resize(colon);
        }
        in_addr addr{};
        std::string address;
        if (inet_pton(AF_INET, item.c_str(), &addr) == 1) {
            char buf[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &addr, buf, sizeof buf);
            address = buf;
        } else if (!item.empty()) {
            const host_resolver custom = discovery_resolver.load();
            address = custom != nullptr ? custom(item) : resolve_ipv4(item);
        }
        if (address.empty()) continue;
        if (!out.empty()) out += ',';
        out += address;
        if (port != 0) out += ':' + std::to_string(port);
    }
    text = std::move(out);
    return true;
}

bool decode_app_entries(std::string&, json_array* array) {
    if (array == nullptr) return false;
    json_array kept;
    for (auto& entry : *array) {
        const auto enable = entry.find("enable");
        if (enable != entry.end() && enable->second == "false") continue;
        const auto name = entry.find("name");
        if (name == entry.end() || name->second.empty()) continue;
        const auto path = entry.find("path");
        if (path == entry.end() || path->second.empty()) continue;
        const std::string decoded_path = decode_app_text(path->second);
        if (decoded_path.empty() || decoded_path.find('\0') != std::string::npos) continue;
        struct stat st {};
        if (stat(decoded_path.c_str(), &st) != 0) continue;
        path->second = decoded_path;
        if (const auto args = entry.find("args"); args != entry.end() && !args->second.empty()) {
            std::string decoded_args = decode_app_text(args->second);
            if (!decoded_args.empty()) args->second = std::move(decoded_args);
        }
        kept.push_back(std::move(entry));
    }
    *array = std::move(kept);
    return !array->empty();
}

}  // namespace Processing::ZAV::Config
