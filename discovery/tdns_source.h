// One source as a discovery server lists it or as a sender announces it, and the "source" element
// that carries it: the announcement a client writes and the entries it reads from a server's
// replies. A discovery server is outside this system; these documents are all we rely on.
// Limits: an entry whose address or port cannot be read is returned empty (nameless), and callers
// skip nameless entries; nothing here throws.
#pragma once

#include <asio/ip/address.hpp>
#include <rapidxml/rapidxml.hpp>

#include "foundation/xml_text.h"

#include <cstdint>
#include <string>
#include <vector>

struct tdns_source {
    std::string name;  // never empty in a kept list
    asio::ip::address address = asio::ip::address_v4::any();
    uint16_t port = 0;
    std::vector<std::string> groups;
    std::string metadata;
};

bool operator==(const tdns_source& a, const tdns_source& b);

namespace ZAV_tdns {

// The announcement document of a record, without its NUL.
std::string write_source_xml(const tdns_source& source);

// The record a "source" element (the name compared in full, ignoring case) describes. The empty
// record for a null node, another node, or an address or port that cannot be read.
tdns_source read_source_xml(const rapidxml::xml_node<>* node);

// Parses a whole document (a leading UTF-8 byte-order mark skipped) and reads its first top-level
// node; the empty record on any failure.
tdns_source parse_source_xml(const char* text);
tdns_source parse_source_xml(std::string text);

// The address text of the documents: dotted IPv4, or IPv6 with "%" and the scope when it has one.
std::string address_text(const asio::ip::address& address);

// Copies the text (skipping a leading UTF-8 byte-order mark) and parses it with the guard against
// deep nesting. False when it does not parse.
bool parse_reply(const char* text, Processing::ZAV::Plugins::Lib::parsed_xml& out);

}  // namespace ZAV_tdns
