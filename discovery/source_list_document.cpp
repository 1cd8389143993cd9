/*
 * Turns one NUL-terminated source-list document into finder_source records at the server's IPv4
 * address. A document within the parser's budget is parsed whole without data nodes, its services
 * found under a "zav" root or else a "zav_service_list" root. A larger one is scanned with
 * xml_for_each_child down to the same services, and each "service" element is parsed alone into
 * the shared parser. Both paths build records through read_service, keep at most max_sources of
 * them and count the rest in `dropped`.
 */
#include "discovery/source_list_document.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/config.h"
#include "foundation/net_address.h"
#include "foundation/string_utils.h"
#include "foundation/xml_text.h"

namespace zav::reference::mdns {

namespace {

using node = rapidxml::xml_node<>;
namespace lib = Processing::ZAV::Plugins::Lib;

constexpr const char* service_type = "_zav._tcp";

// A character reference to 0 can put a NUL into a text; the text ends there, as it would on the wire.
std::string text_of(const char* value, size_t size) { return std::string(value, strnlen(value, size)); }

node* first_element(node* parent, const char* name) {
    for (node* n = parent->first_node(name); n != nullptr; n = n->next_sibling(name)) {
        if (n->type() == rapidxml::node_element) return n;
    }
    return nullptr;
}

// "true" or a leading part of it, the empty value included.
bool read_flag(node* service, const char* name) {
    const auto* attribute = service->first_attribute(name);
    if (attribute == nullptr) return false;
    const size_t length = attribute->value_size();
    // A value longer than four characters fails, so "trueish" is false, and the comparison keeps
    // case, so "TRUE" is false.
    return length <= 4 && std::strncmp(attribute->value(), "true", length) == 0;
}

// The address list is read for its form only; nothing uses it.
void read_addresses(node* root) {
    node* addresses = first_element(root, "addresses");
    if (addresses == nullptr) return;
    for (node* a = first_element(addresses, "address"); a != nullptr; a = a->next_sibling("address")) {
        if (a->type() != rapidxml::node_element || a->value_size() == 0) continue;
        const std::string text(a->value(), a->value_size());
        asio::ip::address_v6 v6;
        in_addr v4{};
        // IPv6 is tried first, then dotted IPv4; both results are discarded, so a malformed
        // address changes nothing.
        if (!lib::parse_ipv6_with_scope(text, v6)) (void)inet_pton(AF_INET, text.c_str(), &v4);
    }
}

bool read_service(node* service, const source_list_reader& reader, const std::string& address_prefix,
                  finder_source& out) {
    std::vector<std::string> groups;
    if (node* list = first_element(service, "groups")) {
        for (node* g = list->first_node("group"); g != nullptr; g = g->next_sibling("group")) {
            if (g->type() != rapidxml::node_element || g->value_size() == 0) continue;
            std::string text = text_of(g->value(), g->value_size());
            // A group whose text starts with a NUL reference passes the size check but comes out
            // empty, hence this second test.
            if (!text.empty()) groups.push_back(std::move(text));
        }
    }
    if (reader.filter_by_groups && !lib::groups_intersect(groups, reader.groups)) return false;
    const auto* name = service->first_attribute("name");
    const auto* port_text = service->first_attribute("port");
    if (name == nullptr || port_text == nullptr) return false;
    std::string name_text = text_of(name->value(), name->value_size());
    if (name_text.empty() || port_text->value_size() == 0) return false;
    // Only a port that is one: "5961x" reads 5961, while 70000, -1 or no digits drop the entry
    // instead of listing the source at a port it does not listen on.
    int port = 0;
    if (!Processing::ZAV::Config::parse_leading_int(text_of(port_text->value(), port_text->value_size()).c_str(),
                                                    port) ||
        port < 1 || port > 65535) {
        return false;
    }
    // Reset because the caller reuses one record across entries and has moved from it; no field of
    // an earlier entry may leak into this one.
    out = finder_source{};
    out.name = std::move(name_text);
    out.type = service_type;
    out.full_name = out.name + "." + service_type;
    // For a name "cam1", port 5961 and a server dotted as a.b.c.d, this gives full_name
    // "cam1._zav._tcp" and address and url "a.b.c.d:5961".
    out.address = address_prefix + std::to_string(port);
    out.url = out.address;
    out.ipv4 = reader.server_ipv4;
    out.port = static_cast<uint16_t>(port);
    out.groups = std::move(groups);
    out.routing = read_flag(service, "routing") ? 1 : 0;
    out.routing_server = read_flag(service, "routing_server") ? 1 : 0;
    return true;
}

// A document too large to parse whole, read a "service" element at a time: the same root and
// "services" as the whole parse takes, found without nodes. False at a syntax error met on the way.
bool read_one_by_one(char* text, const source_list_reader& reader, bounded_xml& parser,
                     const std::string& address_prefix, std::vector<finder_source>& records, size_t& dropped) {
    std::optional<lib::xml_child> zav, legacy;
    // The walk stops at the first "zav"; a "zav_service_list" is only remembered, and a "zav"
    // after it still wins, as in the whole parse.
    if (!lib::xml_for_each_child(text, true, [&](const lib::xml_child& c) {
            if (c.name == "zav") zav = c;
            if (c.name == "zav_service_list" && !legacy) legacy = c;
            return !zav;
        })) {
        return false;
    }
    char* services = nullptr;
    if (zav) {
        if (!lib::xml_for_each_child(zav->contents, false, [&](const lib::xml_child& c) {
                if (c.name != "services") return true;
                services = c.contents;
                return false;
            })) {
            return false;
        }
    } else if (legacy) {
        services = legacy->contents;
    }
    finder_source record;
    return lib::xml_for_each_child(services, false, [&](const lib::xml_child& c) {
        if (c.name != "service") return true;
        // Unlike the whole parse, every "service" past the bound is counted, even one that
        // read_service would have refused.
        if (records.size() >= reader.max_sources) {
            ++dropped;  // counted, not read
            return true;
        }
        // A service that fails to parse alone or is refused is skipped, and the walk goes on to
        // the next one.
        if (parser.parse_element<rapidxml::parse_no_data_nodes>(c) == bounded_xml::outcome::parsed &&
            read_service(parser.document().first_node(), reader, address_prefix, record)) {
            records.push_back(std::move(record));
        }
        parser.clear();
        return true;
    });
}

}  // namespace

source_list_reading read_source_list_document(char* text, const source_list_reader& reader, bounded_xml& parser,
                                              std::vector<finder_source>& out) {
    source_list_reading reading;
    // A document that begins with whitespace or any byte other than '<' is ignored, with `out`
    // untouched.
    if (text == nullptr || text[0] != '<') return reading;
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr server{};
    server.s_addr = reader.server_ipv4;
    inet_ntop(AF_INET, &server, dotted, sizeof dotted);
    const std::string address_prefix = std::string(dotted) + ":";
    // Records gather here and reach `out` only on success, so an ignored document leaves the
    // caller's list as it was.
    std::vector<finder_source> records;
    // Elements' texts are all the reader needs: no data nodes, a third less parser memory.
    constexpr int flags = rapidxml::parse_no_data_nodes;
    // Too large for the budget: read element by element, and a syntax error met on the way ignores
    // the whole document.
    if (!parser.fits<flags>(text)) {
        reading.one_by_one = true;
        if (!read_one_by_one(text, reader, parser, address_prefix, records, reading.dropped)) return reading;
        out = std::move(records);
        reading.result = source_list_reading::outcome::read;
        return reading;
    }
    if (parser.parse<flags>(text) != bounded_xml::outcome::parsed) return reading;
    rapidxml::xml_document<>& doc = parser.document();
    node* services = nullptr;
    // A top-level "zav" anywhere is preferred; without one, the legacy root holds the services
    // directly.
    if (node* root = first_element(&doc, "zav")) {
        read_addresses(root);
        services = first_element(root, "services");
    } else {
        services = first_element(&doc, "zav_service_list");
    }
    if (services != nullptr) {
        finder_source record;
        for (node* s = services->first_node("service"); s != nullptr; s = s->next_sibling("service")) {
            // Non-element nodes and refused entries are skipped without being counted as dropped;
            // only usable entries past max_sources count.
            if (s->type() != rapidxml::node_element || !read_service(s, reader, address_prefix, record)) continue;
            if (records.size() < reader.max_sources) {
                records.push_back(std::move(record));
            } else {
                ++reading.dropped;
            }
        }
    }
    parser.clear();
    out = std::move(records);
    reading.result = source_list_reading::outcome::read;
    return reading;
}

bool read_source_list_document(std::string_view text, const source_list_reader& reader,
                               std::vector<finder_source>& out) {
    // Copy up to the first NUL and terminate it, since the reader parses in place, overwriting its
    // input, and needs a NUL-terminated text.
    std::vector<char> copy(text.begin(), std::find(text.begin(), text.end(), '\0'));
    copy.push_back('\0');
    // The parser's budget follows max_sources, so a reader bound to fewer sources parses only
    // smaller documents whole.
    bounded_xml parser(source_limits{reader.max_sources}.parse_budget());
    return read_source_list_document(copy.data(), reader, parser, out).result == source_list_reading::outcome::read;
}

}  // namespace zav::reference::mdns
