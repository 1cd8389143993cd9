// soak_discovery: a small discovery server for the soak, so that it can kill and restart one. It keeps
// the sources announced on its port and tells querying clients about them, with the NUL-terminated
// documents the library's discovery-server clients speak: a client that sends "<query/>" gets the whole
// list ("sources") and from then on every change ("add_source", "remove_source"); a client that sends
// a "source" document announces that source for as long as its connection lasts. An announced address
// of 0.0.0.0 is replaced by the address the announcement came from.
//
// usage: soak_discovery [--port P] (default 5959; listens on every address)
//
// Prints "listening <port>" once it accepts, then one line per event: "query <peer>", "announce <name>",
// "withdraw <name>", "closed <peer>". Single-threaded (poll); a client that sends more than 1 MiB
// without a NUL, or whose replies back up beyond 4 MiB, is dropped. Ends on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

constexpr size_t max_pending_input = 1 << 20;
constexpr size_t max_pending_output = 4 << 20;

struct client {
    int fd = -1;
    std::string peer;
    std::string input;
    std::string output;
    bool querier = false;
    std::string announced_name;  // empty: announces nothing
};

struct source {
    std::string name;  // as the document carries it (escaped text), the key
    std::string element;
};

std::vector<source> sources;

// The text of the first <tag>...</tag> in element, or "" (an empty-element tag included).
std::string child_text(const std::string& element, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const size_t at = element.find(open);
    if (at == std::string::npos) return "";
    const size_t from = at + open.size();
    const size_t end = element.find("</" + tag + ">", from);
    return end == std::string::npos ? "" : element.substr(from, end - from);
}

void queue_text(client& c, const std::string& text) {
    if (c.output.size() + text.size() + 1 > max_pending_output) {
        ::shutdown(c.fd, SHUT_RDWR);  // a client that does not read is dropped at its next poll
        return;
    }
    c.output += text;
    c.output.push_back('\0');
}

void tell_queriers(std::vector<client>& clients, const std::string& text) {
    for (client& c : clients)
        if (c.querier) queue_text(c, text);
}

void withdraw(std::vector<client>& clients, client& c) {
    if (c.announced_name.empty()) return;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].name != c.announced_name) continue;
        std::printf("withdraw %s\n", c.announced_name.c_str());
        tell_queriers(clients, "<remove_source>" + sources[i].element + "</remove_source>");
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    c.announced_name.clear();
}

void handle(std::vector<client>& clients, size_t index, const std::string& text) {
    client& c = clients[index];
    size_t start = text.find('<');
    if (start == std::string::npos) return;
    if (text.compare(start, 6, "<query") == 0) {
        c.querier = true;
        std::string list = "<sources>";
        for (const source& s : sources) list += s.element;
        list += "</sources>";
        std::printf("query %s\n", c.peer.c_str());
        queue_text(c, list);
        return;
    }
    if (text.compare(start, 7, "<source") != 0) return;
    const size_t end = text.rfind("</source>");
    if (end == std::string::npos || end < start) return;
    std::string element = text.substr(start, end + 9 - start);
    const std::string name = child_text(element, "name");
    if (name.empty()) return;
    const std::string address = child_text(element, "address");
    if (address.empty() || address == "0.0.0.0") {
        const std::string host = c.peer.substr(0, c.peer.rfind(':'));
        const size_t a = element.find("<address");
        const size_t b = element.find("<port>");
        if (a != std::string::npos && b != std::string::npos && a < b)
            element.replace(a, b - a, "<address>" + host + "</address>");
    }
    withdraw(clients, clients[index]);
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].name != name) continue;
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    sources.push_back({name, element});
    clients[index].announced_name = name;
    std::printf("announce %s\n", name.c_str());
    tell_queriers(clients, "<add_source>" + element + "</add_source>");
}

}  // namespace

int main(int argc, char** argv) {
    int port = 5959;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: soak_discovery [--port P]\n");
            return 64;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // restarted while old ones wait
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "soak_discovery: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("listening %d\n", port);

    std::vector<client> clients;
    std::vector<pollfd> fds;
    while (!stop_requested) {
        fds.assign(1, {listener, POLLIN, 0});
        for (const client& c : clients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.output.empty() ? 0 : POLLOUT)), 0});
        if (::poll(fds.data(), fds.size(), 500) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::vector<bool> gone(clients.size(), false);
        for (size_t i = 0; i < clients.size(); ++i) {
            const short events = fds[i + 1].revents;
            client& c = clients[i];
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    gone[i] = true;
                    continue;
                }
                if (n > 0) c.input.append(buffer, static_cast<size_t>(n));
                for (size_t nul; (nul = clients[i].input.find('\0')) != std::string::npos;) {
                    const std::string text = clients[i].input.substr(0, nul);
                    clients[i].input.erase(0, nul + 1);
                    handle(clients, i, text);
                }
                if (clients[i].input.size() > max_pending_input) gone[i] = true;
            }
            if ((events & POLLOUT) && !clients[i].output.empty()) {
                const ssize_t n = ::send(clients[i].fd, clients[i].output.data(), clients[i].output.size(),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) clients[i].output.erase(0, static_cast<size_t>(n));
                if (n < 0 && errno != EAGAIN && errno != EINTR) gone[i] = true;
            }
        }
        for (size_t i = clients.size(); i-- > 0;) {
            if (!gone[i]) continue;
            std::printf("closed %s\n", clients[i].peer.c_str());
            withdraw(clients, clients[i]);
            ::close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd =
                ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                client c;
                c.fd = fd;
                c.peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
                clients.push_back(std::move(c));
            }
        }
    }
    for (client& c : clients) ::close(c.fd);
    ::close(listener);
    return 0;
}
