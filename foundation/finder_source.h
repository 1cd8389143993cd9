// One discovered source as discovery hands it out, and the copy of its address text that the
// address utilities take from it. Discovery's own records (the mDNS browser's entries) begin with
// these fields, so they convert to this record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct finder_source {
    std::string name;       // shown to applications
    std::string type;       // service type, or empty
    std::string full_name;  // full service name, or empty
    std::string address;    // the sender's control endpoint, "a.b.c.d:port"
    std::string url;        // what a receiver connects to
    std::string metadata;   // a discovery server's metadata text, or empty
    uint32_t ipv4 = 0;      // network byte order; 0 when unknown
    uint16_t port = 0;
    std::vector<std::string> groups;
    uint8_t routing = 0;
    uint8_t routing_server = 0;
};

// The order of every list a finder returns: natural case-insensitive name, then the IPv4 word as
// stored (network order read as one native number), then the port.
bool finder_source_order(const finder_source& a, const finder_source& b);

// Whether a source-list client's new list differs: name, type, ipv4, port, groups (in order) and the
// two routing flags. Address, URL and metadata texts take no part.
bool operator==(const finder_source& a, const finder_source& b);

namespace Processing::ZAV::Plugins::Lib {

// A copy of the source's address text.
inline std::string copy_source_address(const finder_source& source) { return source.address; }

}  // namespace Processing::ZAV::Plugins::Lib
