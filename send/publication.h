// How a sender makes itself known on the network: one mDNS service, or one announcement per
// discovery server. The sender asks its publication_service for either and destroys what it got, in
// reverse order, when it shuts down; tests hand it a recording service instead of the network's.
//
// Limits: a publication cannot fail visibly. The mDNS one registers whenever the local daemon is
// there, except in a forked child of a process that had used the Avahi client, where it never does
// (discovery/avahi_entry.h); an announcement reconnects to its server for as long as it lives.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "discovery/tdns_source.h"

namespace zav::reference::send {

// One live announcement; destroying it withdraws it.
class publication {
public:
    virtual ~publication() = default;
};

class publication_service {
public:
    virtual ~publication_service() = default;
    // A DNS-SD service of the given type at the listening port, with the source-list server's port,
    // the groups text and the routing flag in its TXT entries.
    virtual std::unique_ptr<publication> publish_mdns(const std::string& full_name, const char* service_type,
                                                      uint16_t port, uint16_t source_list_port,
                                                      const std::string& groups_text, bool routing) = 0;
    // The source announced to one discovery server.
    virtual std::unique_ptr<publication> announce(const asio::ip::tcp::endpoint& server, const tdns_source& source) = 0;
};

// Avahi and the discovery-server client.
publication_service& network_publication();

}  // namespace zav::reference::send
