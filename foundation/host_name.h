// The machine's host name as source names use it: upper-cased, so that names built from it compare the
// same whatever case the system reports.
#pragma once

#include <string>

namespace Processing::ZAV::Config {

// The system host name, every byte upper-cased (names are at most 63 bytes).
std::string host_machine_name();

}  // namespace Processing::ZAV::Config
