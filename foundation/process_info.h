// Where temporary files go and what this program is called.
#pragma once

#include <string>

namespace Processing::ZAV::Plugins::Lib {

// TMPDIR with one '/' ensured at the end, or "/tmp/" when TMPDIR is unset or empty.
std::string temp_directory();

// The running program's file name without directory and extension (the process number when the
// program's path cannot be read).
std::string executable_name();

// The file name of a program path without directory and without its last extension:
// "/opt/app/studio.bin.x" gives "studio.bin", "/usr/bin/.hidden" the empty text.
std::string program_name_from_path(const std::string& path);

}  // namespace Processing::ZAV::Plugins::Lib
