#pragma once

#include <string>

namespace Processing::ZAV::Config {

// The system host name, every byte upper-cased (names are at most 63 bytes).
std::string host_machine_name();

}  // namespace Processing::ZAV::Config
