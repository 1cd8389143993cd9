/*
 * Orders discovered sources for listing and compares them to detect a changed list; the order
 * takes natural case-insensitive name first, with the stored IPv4 word and then the port only as
 * tie-breakers.
 */
#include "foundation/finder_source.h"

#include "foundation/string_utils.h"

bool finder_source_order(const finder_source& a, const finder_source& b) {
    const int by_name = Processing::ZAV::Plugins::Lib::natural_compare_nocase(a.name.c_str(), b.name.c_str());
    if (by_name != 0) return by_name < 0;
    if (a.ipv4 != b.ipv4) return a.ipv4 < b.ipv4;
    return a.port < b.port;
}

bool operator==(const finder_source& a, const finder_source& b) {
    return a.name == b.name && a.type == b.type && a.ipv4 == b.ipv4 && a.port == b.port && a.groups == b.groups &&
           a.routing == b.routing && a.routing_server == b.routing_server;
}
