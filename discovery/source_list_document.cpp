#include "discovery/source_list_document.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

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
    out = finder_source{};
    out.name = std::move(name_text);
    out.type = service_type;
    out.full_name = out.name + "." + service_type;
    out.address = address_prefix + std::to_string(port);
    out.url = out.address;
    out.ipv4 = reader.server_ipv4;
    out.port = static_cast<uint16_t>(port);
    out.groups = std::move(groups);
    out.routing = read_flag(service, "routing") ? 1 : 0;
    out.routing_server = read_flag(service, "routing_server") ? 1 : 0;
    return true;
}

}  // namespace

source_list_reading read_source_list_document(char* text, const source_list_reader& reader, bounded_xml& parser,
                                              std::vector<finder_source>& out) {
    source_list_reading reading;
    if (text == nullptr || text[0] != '<') return reading;
    // Elements' texts are all the reader needs: no data nodes, a third less parser memory.
    switch (parser.parse<rapidxml::parse_no_data_nodes>(text)) {
        case bounded_xml::outcome::parsed: break;
        case bounded_xml::outcome::over_budget:
            reading.result = source_list_reading::outcome::oversized;
            return reading;
        default: return reading;
    }
    rapidxml::xml_document<>& doc = parser.document();
    std::vector<finder_source> records;
    node* services = nullptr;
    if (node* root = first_element(&doc, "zav")) {
        read_addresses(root);
        services = first_element(root, "services");
    } else {
        services = first_element(&doc, "zav_service_list");
    }
    if (services != nullptr) {
        char dotted[INET_ADDRSTRLEN] = {};
        in_addr server{};
        server.s_addr = reader.server_ipv4;
        inet_ntop(AF_INET, &server, dotted, sizeof dotted);
        const std::string address_prefix = std::string(dotted) + ":";
        finder_source record;
        for (node* s = services->first_node("service"); s != nullptr; s = s->next_sibling("service")) {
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
    std::vector<char> copy(text.begin(), std::find(text.begin(), text.end(), '\0'));
    copy.push_back('\0');
    bounded_xml parser(source_limits{reader.max_sources}.parse_budget());
    return read_source_list_document(copy.data(), reader, parser, out).result == source_list_reading::outcome::read;
}

}  // namespace zav::reference::mdns
