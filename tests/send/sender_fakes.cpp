/*
 * Probes a loopback TCP port with a blocking connect, and records each publication's withdrawal
 * from its entry's destructor.
 */
#include "tests/send/sender_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zav::testing {

bool loopback_port_accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

recording_publication::entry::~entry() {
    // The probe runs before the lock is taken, so the mutex is never held across a connect.
    const bool listening = owner_.probe_on_withdrawal && loopback_port_accepts(port_);
    std::lock_guard<std::mutex> lock(owner_.mutex);
    owner_.withdrawals.push_back({what_, listening});
}

}  // namespace zav::testing
