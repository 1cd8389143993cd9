/*
 * Answers once per process whether getsockopt accepts UDP_SEGMENT on an IPv4 UDP socket; the
 * static initialiser runs the probe once even with concurrent first callers.
 */
#include "foundation/udp_segment.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
// Used only when the system headers do not define the option.
#define UDP_SEGMENT 103
#endif

namespace Processing::ZAV::Plugins::Lib {

bool udp_segment_supported() {
    static const bool supported = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int value = 0;
        socklen_t len = sizeof value;
        const bool ok = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
        close(fd);
        return ok;
    }();
    return supported;
}

}  // namespace Processing::ZAV::Plugins::Lib
