/*
 * Converts source records to and from the "source" XML element. write_source_xml builds a rapidxml
 * tree with name, metadata, address, port and, when there are any, groups children, then prints it
 * on one line. parse_source_xml drops a UTF-8 byte-order mark, parses through the guarded parser
 * and passes the first top-level node to read_source_xml. read_source_xml takes the first element
 * of each name, leaves missing or empty fields at their defaults, and returns the empty record
 * when an address or port is present but unreadable. Addresses go out through address_text and
 * come back through read_address, so an IPv6 scope survives the round trip.
 */
#include "discovery/tdns_source.h"

#include <arpa/inet.h>
#include <strings.h>

#include <rapidxml/rapidxml_print.hpp>

#include <cstring>
#include <iterator>

#include "foundation/config.h"
#include "foundation/net_address.h"
#include "foundation/xml_text.h"

// Groups compare as a vector, so the same groups in another order make the records unequal.
bool operator==(const tdns_source& a, const tdns_source& b) {
    return a.name == b.name && a.address == b.address && a.port == b.port && a.groups == b.groups &&
           a.metadata == b.metadata;
}

namespace ZAV_tdns {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;
using node = rapidxml::xml_node<>;

// rapidxml matches the child name case-sensitively by default, unlike the "source" check below;
// nodes of that name that are not elements are skipped.
const node* first_element(const node* parent, const char* name) {
    for (const node* n = parent->first_node(name); n != nullptr; n = n->next_sibling(name)) {
        if (n->type() == rapidxml::node_element) return n;
    }
    return nullptr;
}

// A character reference to 0 can put a NUL into a text; the text ends there, as it would on the wire.
std::string text_of(const node* n) { return std::string(n->value(), strnlen(n->value(), n->value_size())); }

bool read_address(const std::string& text, asio::ip::address& out) {
    if (asio::ip::address_v6 v6; lib::parse_ipv6_with_scope(text, v6)) {
        out = v6;
        return true;
    }
    if (text.find('%') != std::string::npos) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4, 4);
    out = asio::ip::address_v4(bytes);
    return true;
}

}  // namespace

std::string address_text(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    return lib::format_ipv6_with_scope(address.to_v6());
}

std::string write_source_xml(const tdns_source& source) {
    rapidxml::xml_document<> doc;
    // rapidxml nodes point at their value text instead of copying it, so these strings are locals
    // that outlive the print below.
    const std::string address = address_text(source.address);
    const std::string port = std::to_string(source.port);
    node* root = doc.allocate_node(rapidxml::node_element, "source");
    doc.append_node(root);
    const auto add = [&](node* parent, const char* name, const std::string& value) {
        // A name size of 0 makes rapidxml measure the NUL-terminated literal; the value size is
        // given explicitly.
        node* child = doc.allocate_node(rapidxml::node_element, name, value.c_str(), 0, value.size());
        parent->append_node(child);
        return child;
    };
    add(root, "name", source.name);
    add(root, "metadata", source.metadata);
    add(root, "address", address);
    add(root, "port", port);
    if (!source.groups.empty()) {
        node* groups = doc.allocate_node(rapidxml::node_element, "groups");
        root->append_node(groups);
        for (const std::string& g : source.groups) add(groups, "group", g);
    }
    std::string out;
    rapidxml::print(std::back_inserter(out), doc, rapidxml::print_no_indenting);
    return out;
}

// Only a six-byte name passes, compared ignoring case: "Source" is read, "sources" is not.
tdns_source read_source_xml(const node* n) {
    if (n == nullptr || n->type() != rapidxml::node_element || n->name_size() != 6 ||
        strncasecmp(n->name(), "source", 6) != 0) {
        return {};
    }
    tdns_source out;
    if (const node* e = first_element(n, "name"); e != nullptr && e->value_size() > 0) out.name = text_of(e);
    if (const node* e = first_element(n, "metadata"); e != nullptr && e->value_size() > 0) out.metadata = text_of(e);
    // An address that is present but unreadable voids the whole record; a missing one leaves the
    // any-address default.
    if (const node* e = first_element(n, "address"); e != nullptr && e->value_size() > 0) {
        if (!read_address(text_of(e), out.address)) return {};
    }
    if (const node* e = first_element(n, "port"); e != nullptr && e->value_size() > 0) {
        // "5959x" reads 5959; a value that is no port (70000, -1, no digits) makes the entry
        // unreadable rather than listing the source at a port it does not listen on.
        int port = 0;
        if (!Processing::ZAV::Config::parse_leading_int(text_of(e).c_str(), port) || port < 1 || port > 65535)
            return {};
        out.port = static_cast<uint16_t>(port);
    }
    if (const node* groups = first_element(n, "groups")) {
        for (const node* g = groups->first_node("group"); g != nullptr; g = g->next_sibling("group")) {
            // Empty group texts are dropped, so "<group/>" adds nothing.
            if (g->type() != rapidxml::node_element) continue;
            if (std::string text = text_of(g); !text.empty()) out.groups.push_back(std::move(text));
        }
    }
    return out;
}

bool parse_reply(const char* text, lib::parsed_xml& out) {
    if (text == nullptr) return false;
    std::string_view view(text);
    // substr on a text shorter than three bytes yields a shorter view, so the comparison never
    // reads past the NUL.
    if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    return lib::guarded_xml_parse(view, out);
}

tdns_source parse_source_xml(const char* text) {
    lib::parsed_xml parsed;
    if (!parse_reply(text, parsed)) return {};
    return read_source_xml(parsed.document.first_node());
}

// The text is read through c_str, so it ends at its first NUL.
tdns_source parse_source_xml(std::string text) { return parse_source_xml(text.c_str()); }

}  // namespace ZAV_tdns
