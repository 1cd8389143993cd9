/*
 * Backs publication_service with the mDNS publisher and the discovery-server client. Each
 * publication owns one of them for as long as it lives, so destroying it is what withdraws the
 * record or the announcement.
 */
#include "send/publication.h"

#include "discovery/mdns_publisher.h"
#include "discovery/tdns_client.h"

namespace zav::reference::send {

namespace {

class mdns_publication final : public publication {
public:
    explicit mdns_publication(zav::reference::mdns::mdns_publisher* p) : publisher_(p) {}
    // Hands the publisher back through mdns_publisher::destroy, the counterpart of the create call
    // that made it.
    ~mdns_publication() override { zav::reference::mdns::mdns_publisher::destroy(publisher_); }

private:
    zav::reference::mdns::mdns_publisher* publisher_;
};

class server_announcement final : public publication {
public:
    server_announcement(const asio::ip::tcp::endpoint& server, const tdns_source& source) : announce_(server, source) {}

private:
    // The announcement lives exactly as long as this object; its destruction ends the
    // announcement.
    ZAV_tdns::client::announce announce_;
};

class network_publication_service final : public publication_service {
public:
    std::unique_ptr<publication> publish_mdns(const std::string& full_name, const char* service_type, uint16_t port,
                                              uint16_t source_list_port, const std::string& groups_text,
                                              bool routing) override {
        zav::reference::mdns::mdns_publisher* p = nullptr;
        // create reports through the out pointer. When it leaves the pointer null, no publication
        // is returned.
        zav::reference::mdns::mdns_publisher::create(&p, full_name.c_str(), service_type, port, source_list_port,
                                                     groups_text.c_str(), routing, nullptr);
        if (p == nullptr) return nullptr;
        return std::make_unique<mdns_publication>(p);
    }

    std::unique_ptr<publication> announce(const asio::ip::tcp::endpoint& server, const tdns_source& source) override {
        return std::make_unique<server_announcement>(server, source);
    }
};

}  // namespace

publication_service& network_publication() {
    // A function-local static is built once on the first call, even when first calls run
    // concurrently, and lives until the process exits.
    static network_publication_service service;
    return service;
}

}  // namespace zav::reference::send
