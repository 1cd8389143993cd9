// soak_stranger: a stranger on multi-TCP data ports. A sender listens on one such port per receiver
// stream and a receiver on one per stream, and a connection that joined one would take its share of
// the stream's records. On each port it keeps one connection open, for --seconds: with --mode read
// it reads and throws away all that comes; with --mode silent it never reads (its receive buffer made
// small, so a peer writing to it fills it at once). A connection the peer closes is opened again
// after 100 ms.
//
// usage: soak_stranger --host IP --ports P,P... --mode read|silent [--seconds S]
//
// Run it from an address that is neither the sender's nor a receiver's. Prints at the end
// "done mode=... ports=... connections=N closed_by_peer=C closed_within_1s=Q bytes_read=B"
// (connections: those the peer accepted; bytes_read: what the reading stranger took).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/soak/soak_common.h"

namespace {

struct stranger {
    int port = 0;
    int fd = -1;
    double opened_at = 0;
    double retry_at = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host, mode;
    std::vector<int> ports;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--host")
            host = v;
        else if (a == "--ports")
            ports = zav::soak::parse_port_list(v);
        else if (a == "--mode")
            mode = v;
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "soak_stranger: unknown argument %s\n", a.c_str());
            return 64;
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1 || (mode != "read" && mode != "silent")) {
        std::fprintf(stderr, "usage: soak_stranger --host IP --ports P,P... --mode read|silent [--seconds S]\n");
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    const bool reading = mode == "read";
    long long connections = 0, closed = 0, closed_soon = 0, bytes = 0;
    std::vector<stranger> strangers;
    for (int port : ports) strangers.push_back({port});

    const double end = zav::soak::monotonic_seconds() + seconds;
    std::vector<pollfd> polled;
    std::vector<uint8_t> buffer(1 << 16);
    while (zav::soak::monotonic_seconds() < end) {
        const double now = zav::soak::monotonic_seconds();
        for (stranger& s : strangers) {
            if (s.fd >= 0 || now < s.retry_at) continue;
            s.retry_at = now + 0.1;
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (!reading) {
                const int small = 4096;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            timeval limit{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            target.sin_port = htons(static_cast<uint16_t>(s.port));
            if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                close(fd);
                continue;
            }
            ++connections;
            s.fd = fd;
            s.opened_at = zav::soak::monotonic_seconds();
        }
        polled.clear();
        for (const stranger& s : strangers)
            if (s.fd >= 0) polled.push_back({s.fd, static_cast<short>(reading ? POLLIN : POLLRDHUP), 0});
        poll(polled.data(), polled.size(), 50);
        size_t k = 0;
        for (stranger& s : strangers) {
            if (s.fd < 0) continue;
            const pollfd& p = polled[k++];
            if (p.revents == 0) continue;
            bool gone = (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
            if (reading && (p.revents & POLLIN) != 0) {
                const ssize_t n = recv(s.fd, buffer.data(), buffer.size(), 0);
                if (n > 0) bytes += n;
                gone = n <= 0;
            }
            if (!gone) continue;
            ++closed;
            if (zav::soak::monotonic_seconds() - s.opened_at < 1.0) ++closed_soon;
            close(s.fd);
            s.fd = -1;
        }
    }
    for (stranger& s : strangers)
        if (s.fd >= 0) close(s.fd);
    std::printf("done mode=%s ports=%zu connections=%lld closed_by_peer=%lld closed_within_1s=%lld bytes_read=%lld\n",
                mode.c_str(), ports.size(), connections, closed, closed_soon, bytes);
    return 0;
}
