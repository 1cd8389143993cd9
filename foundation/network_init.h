// The network-initialisation singleton: nothing to set up on Linux, but every library context holds a
// share of it so that its life matches the library's.
#pragma once

#include <memory>

namespace Processing::ZAV::Plugins::Lib::network::details {

class init_network {};

// A share of the live object, or a new one when the last share was released.
std::shared_ptr<init_network> network_init_acquire();

}  // namespace Processing::ZAV::Plugins::Lib::network::details
