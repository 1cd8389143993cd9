/*
 * Three socket helpers. One sends a single datagram, retrying interruptions and waiting out a full
 * buffer with poll. One looks up the local interfaces, filters them by subnet and orders them by
 * preference, turning exceptions into false. The third converts asio system errors to the standard
 * system category.
 */
#include "transport/udp/udp_socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

namespace ZAV_multicast::details {

bool udp_send_datagram(int fd, const uint8_t* bytes, size_t length, const asio::ip::udp::endpoint& to) {
    constexpr int attempts = 4;
    constexpr int wait_ms = 1000;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const ssize_t n = ::sendto(fd, bytes, length, MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
        if (n >= 0) return true;
        // An interrupted send still uses up one of the four attempts.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The result of poll is ignored; the next attempt sends again after readiness or a
        // one-second timeout.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, wait_ms);
    }
    return false;
}

bool udp_local_interfaces(const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>& subnets,
                          std::vector<Processing::ZAV::Plugins::Lib::interface_entry>& list) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    try {
        list = lib::enumerate_local_interfaces(false);
        // An empty subnet list keeps every interface.
        if (!subnets.empty()) list = lib::filter_interfaces_by_subnets(list, subnets);
        list = lib::prefer_fast_interfaces(list);
        return true;
    } catch (const std::exception&) {
        // An exception from any of the three calls gives false, and list may already have been
        // overwritten.
        return false;
    }
}

std::error_code udp_system_error(const asio::error_code& error) {
    if (error && error.category() == asio::error::get_system_category())
        return std::error_code(error.value(), std::system_category());
    // Errors of other categories, and the absence of an error, pass through unchanged.
    return error;
}

}  // namespace ZAV_multicast::details
