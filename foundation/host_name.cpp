/*
 * Returns the system host name upper-cased byte by byte, or an empty string when the name cannot
 * be read.
 */
#include "foundation/host_name.h"

#include <unistd.h>

#include <cctype>

namespace Processing::ZAV::Config {

std::string host_machine_name() {
    char buf[64] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    buf[sizeof buf - 1] = '\0';
    for (char* p = buf; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return buf;
}

}  // namespace Processing::ZAV::Config
