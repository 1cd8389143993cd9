// A sender's publication service that announces nothing: for tests that run the real sender and reach
// it by address, so that nothing they make is published on the machine's mDNS or discovery servers.
#pragma once

#include <memory>
#include <string>

#include "send/publication.h"

namespace zav::testing {

class quiet_publication : public zav::reference::send::publication_service {
public:
    std::unique_ptr<zav::reference::send::publication> publish_mdns(const std::string&, const char*, uint16_t, uint16_t,
                                                                    const std::string&, bool) override {
        return nullptr;
    }
    std::unique_ptr<zav::reference::send::publication> announce(const asio::ip::tcp::endpoint&,
                                                                const tdns_source&) override {
        return nullptr;
    }
};

}  // namespace zav::testing
