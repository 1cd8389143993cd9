// Where temporary files go and what this program is called.
#pragma once

#include <string>

namespace Processing::ZAV::Plugins::Lib {

// TMPDIR with one '/' ensured at the end, or "/tmp/" when TMPDIR is unset or empty.
std::string temp_directory();

// The running program's file name without directory and extension (the process number when the
// program's path cannot be read).
std::string executable_name();

}  // namespace Processing::ZAV::Plugins::Lib
