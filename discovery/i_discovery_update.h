// How a source-list client tells its finder that its list changed.
#pragma once

namespace zav::reference::mdns {

class discovery_client;

class i_discovery_update {
public:
    virtual void on_discovery_update(discovery_client* client) = 0;
};

}  // namespace zav::reference::mdns
