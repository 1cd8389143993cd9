/*
 * Moves QUIC datagrams between UDP sockets and connections for one worker. A udp_binding owns one
 * non-blocking socket registered with the worker's epoll: listener sockets stay unconnected and
 * report the local address of each datagram and ICMP errors, while client sockets are connected to
 * their one peer. Sends go out through send, which asks the kernel to segment a batch and falls
 * back to send_plain one datagram at a time. Receives run from on_io through read_all (recvmmsg,
 * optionally coalesced) into deliver, which routes by connection id through cids_ and a one-entry
 * cache, or hands a new Initial to the acceptor. A few process-wide atomics (drop interval,
 * receive offload, coalesced counter) are shared by every binding.
 */
#include "transport/quic/lib/quic_binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "transport/quic/lib/quic_connection.h"
#include "transport/quic/lib/quic_objects.h"

#ifndef UDP_SEGMENT
// Socket option and control-message numbers as Linux defines them, for headers too old to carry
// them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic_lib {

namespace {

// Plain mode: one recvmmsg takes up to 32 datagrams, each in its own slot of receive_buffer_.
constexpr size_t receive_batch = 32;
constexpr size_t receive_slot = quic_max_datagram + 64;  // datagram, shim headroom, slack
// Coalesced receives: each slot takes the largest UDP payload; fewer of them, as each holds up to
// 64 datagrams of a batch.
constexpr size_t coalesced_batch = 8;
// The largest UDP payload, so one coalesced receive always fits: 8 slots of 65599 bytes make a
// 524792-byte buffer.
constexpr size_t coalesced_bytes = 65535;
constexpr size_t coalesced_slot = coalesced_bytes + 64;
// At most 8 recvmmsg calls per readiness event, so a busy socket cannot hold the worker for ever;
// what is left raises EPOLLIN again.
constexpr int receive_rounds = 8;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// Process-wide, read with relaxed ordering on the hot path: 0 drops nothing, N drops every Nth
// datagram accepted by a binding.
std::atomic<uint32_t> g_drop_interval{0};
std::atomic<bool> g_receive_offload{true};
std::atomic<uint64_t> g_coalesced_receives{0};

// Errors a socket with IP_RECVERR reports once for an ICMP message about an earlier datagram.
bool is_icmp_report(int error) {
    // These errno values come back from sendmsg or recvmmsg when an ICMP error is pending, not
    // because the current call failed.
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
           error == EPROTO || error == EMSGSIZE;
}

// Compares family, port and address only; scope id and flow info are ignored, and two addresses of
// any other family (including 0) never match.
bool same_endpoint(const QUIC_ADDR& a, const QUIC_ADDR& b) {
    if (a.si_family != b.si_family) return false;
    if (a.si_family == AF_INET)
        return a.Ipv4.sin_port == b.Ipv4.sin_port && a.Ipv4.sin_addr.s_addr == b.Ipv4.sin_addr.s_addr;
    if (a.si_family == AF_INET6)
        return a.Ipv6.sin6_port == b.Ipv6.sin6_port &&
               std::memcmp(&a.Ipv6.sin6_addr, &b.Ipv6.sin6_addr, sizeof a.Ipv6.sin6_addr) == 0;
    return false;
}

// 4 MiB each way. The forced options need privilege but ignore the system maximum; the plain ones
// are capped by it. Results are ignored: a smaller buffer only costs drops.
void set_buffers(int fd) {
    const int size = socket_buffer_bytes;
    // The forced forms pass the system's maximum when we may; otherwise take what is allowed.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

// Any family other than IPv4 and IPv6, including 0, counts as unspecified, so a zeroed QUIC_ADDR
// acts as the wildcard.
bool is_unspecified(const QUIC_ADDR& a) {
    if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == 0;
    if (a.si_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&a.Ipv6.sin6_addr);
    return true;
}

uint16_t port_of(const QUIC_ADDR& a) {
    // For family 0 this reads the IPv4 view; sin_port and sin6_port sit at the same offset, so a
    // zeroed address gives port 0.
    return a.si_family == AF_INET6 ? ntohs(a.Ipv6.sin6_port) : ntohs(a.Ipv4.sin_port);
}

// Socket errors not listed here all become QUIC_STATUS_INTERNAL_ERROR.
QUIC_STATUS status_from_errno(int err) {
    switch (err) {
        case EADDRINUSE: return QUIC_STATUS_ADDRESS_IN_USE;
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
        case EINVAL: return QUIC_STATUS_INVALID_PARAMETER;
        case ENETUNREACH:
        case EHOSTUNREACH: return QUIC_STATUS_UNREACHABLE;
        case ENOMEM:
        case ENOBUFS: return QUIC_STATUS_OUT_OF_MEMORY;
        default: return QUIC_STATUS_INTERNAL_ERROR;
    }
}

}  // namespace

// The output is zeroed first, so a null, short or foreign address leaves family 0. An IPv4-mapped
// IPv6 address becomes plain IPv4, so a peer seen through a dual-stack socket compares equal to
// the same peer given as IPv4.
void quic_addr_from_sockaddr(const sockaddr* address, socklen_t length, QUIC_ADDR& out) {
    std::memset(&out, 0, sizeof out);
    if (address == nullptr) return;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.Ipv4, address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            out.Ipv4.sin_family = AF_INET;
            out.Ipv4.sin_port = v6->sin6_port;
            std::memcpy(&out.Ipv4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
        } else {
            std::memcpy(&out.Ipv6, v6, sizeof(sockaddr_in6));
        }
    }
}

// Returns the length to pass to the socket call, or 0 when the family is neither IPv4 nor IPv6.
socklen_t quic_addr_to_sockaddr(const QUIC_ADDR& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.si_family == AF_INET) {
        std::memcpy(&out, &address.Ipv4, sizeof(sockaddr_in));
        return sizeof(sockaddr_in);
    }
    if (address.si_family == AF_INET6) {
        std::memcpy(&out, &address.Ipv6, sizeof(sockaddr_in6));
        return sizeof(sockaddr_in6);
    }
    return 0;
}

udp_binding::udp_binding(worker& w, int fd, bool listener) : worker_(w), fd_(fd), listener_(listener) {}

// The descriptor leaves the epoll set before it is closed, while its number still refers to this
// socket.
udp_binding::~udp_binding() {
    if (fd_ >= 0) {
        worker_.unwatch(fd_);
        close(fd_);
    }
}

std::shared_ptr<udp_binding> udp_binding::open_listener(worker& w, const QUIC_ADDR& address, QUIC_STATUS* status) {
    // The unspecified address (family 0 or all-zero) of either family binds every local address of
    // both families through one dual-stack socket.
    const int family = address.si_family == AF_INET ? AF_INET : AF_INET6;
    const bool dual = family == AF_INET6 && is_unspecified(address);
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        *status = status_from_errno(errno);
        return nullptr;
    }
    const int on = 1;
    const int off = 0;
    // ICMP errors (a peer's port unreachable) reach an unconnected socket only through its error queue.
    if (family == AF_INET6) {
        // PKTINFO makes each received datagram carry the local address it arrived on, which send
        // uses as the source of the reply. On a dual-stack socket IPv4 peers' ICMP errors arrive
        // through the IPv4 level, hence IP_RECVERR as well.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &off : &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        if (dual) setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    set_buffers(fd);
    sockaddr_storage bind_address{};
    socklen_t bind_length = 0;
    // With family 0 the IPv6 address stays zeroed, i.e. the wildcard.
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&bind_address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port_of(address));
        if (address.si_family == AF_INET6) {
            v6->sin6_addr = address.Ipv6.sin6_addr;
            v6->sin6_scope_id = address.Ipv6.sin6_scope_id;
        }
        bind_length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&bind_address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port_of(address));
        v4->sin_addr = address.Ipv4.sin_addr;
        bind_length = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_address), bind_length) != 0) {
        *status = status_from_errno(errno);
        close(fd);
        return nullptr;
    }
    // Failures before this point close the descriptor here; from start on, the binding owns it.
    return start(w, fd, true, status);
}

std::shared_ptr<udp_binding> udp_binding::open_client(worker& w, const sockaddr* remote, socklen_t remote_length,
                                                      const QUIC_ADDR* local, QUIC_STATUS* status) {
    // The socket takes the remote's family; a local address of the other family is accepted only
    // when its address part is the wildcard, and then only its port is used.
    const int family = remote->sa_family;
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        *status = status_from_errno(errno);
        return nullptr;
    }
    set_buffers(fd);
    // Binding happens only when a specific address or a nonzero port is asked for; otherwise
    // connect lets the kernel choose both.
    if (local != nullptr && (!is_unspecified(*local) || port_of(*local) != 0)) {
        sockaddr_storage bind_address{};
        socklen_t bind_length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&bind_address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port_of(*local));
            if (local->si_family == AF_INET6) {
                v6->sin6_addr = local->Ipv6.sin6_addr;
                v6->sin6_scope_id = local->Ipv6.sin6_scope_id;
            } else if (local->si_family == AF_INET && local->Ipv4.sin_addr.s_addr != 0) {
                *status = QUIC_STATUS_INVALID_PARAMETER;  // an IPv4 source cannot reach an IPv6 peer
                close(fd);
                return nullptr;
            }
            bind_length = sizeof(sockaddr_in6);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&bind_address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port_of(*local));
            if (local->si_family == AF_INET) {
                v4->sin_addr = local->Ipv4.sin_addr;
            } else if (local->si_family == AF_INET6 && !is_unspecified(*local)) {
                *status = QUIC_STATUS_INVALID_PARAMETER;
                close(fd);
                return nullptr;
            }
            bind_length = sizeof(sockaddr_in);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&bind_address), bind_length) != 0) {
            *status = status_from_errno(errno);
            close(fd);
            return nullptr;
        }
    }
    // A connected socket needs no destination per send and receives ICMP errors about its peer as
    // ECONNREFUSED on its own calls, which send, send_plain and read_all turn into
    // on_socket_error.
    if (connect(fd, remote, remote_length) != 0) {
        *status = status_from_errno(errno);
        close(fd);
        return nullptr;
    }
    return start(w, fd, false, status);
}

std::shared_ptr<udp_binding> udp_binding::start(worker& w, int fd, bool listener, QUIC_STATUS* status) {
    // Built with new rather than make_shared (not callable with a non-public constructor); shared
    // ownership is needed because on_io and deliver call shared_from_this.
    auto binding = std::shared_ptr<udp_binding>(new udp_binding(w, fd, listener));
    binding->local_length_ = sizeof binding->local_;
    if (g_receive_offload.load()) {
        // Refused by kernels (and emulators) without it: one datagram per receive then.
        const int on = 1;
        // gro_receive_ only ever turns off after this, in read_all, so the receive buffer is first
        // sized for coalesced slots.
        binding->gro_receive_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
    // Records the address the kernel actually bound, e.g. the ephemeral port when 0 was asked for;
    // every received path starts from it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&binding->local_), &binding->local_length_);
    // The worker keeps a raw pointer to this binding; on failure the returned null drops the last
    // owner and the destructor closes the descriptor.
    if (!w.watch(fd, EPOLLIN, binding.get())) {
        *status = QUIC_STATUS_INTERNAL_ERROR;
        return nullptr;
    }
    *status = QUIC_STATUS_SUCCESS;
    return binding;
}

// Affects every binding in the process from its next received datagram on.
void udp_binding::set_receive_drop_interval(uint32_t n) { g_drop_interval.store(n); }

// Read only in start, so it changes bindings opened afterwards, not existing ones.
void udp_binding::set_receive_offload(bool on) { g_receive_offload.store(on); }

uint64_t udp_binding::coalesced_receives() { return g_coalesced_receives.load(); }

// Ids are keyed by their bytes; adding an id already present points it at the new connection. The
// cache is cleared because it may hold the id just replaced.
void udp_binding::add_cid(const uint8_t* cid, size_t length, const std::shared_ptr<connection>& c) {
    cids_[std::string(reinterpret_cast<const char*>(cid), length)] = c;
    last_cid_length_ = 0;
    last_connection_.reset();
}

void udp_binding::remove_cid(const uint8_t* cid, size_t length) {
    cids_.erase(std::string(reinterpret_cast<const char*>(cid), length));
    last_cid_length_ = 0;
    last_connection_.reset();
}

// Waiters are kept as weak references and may repeat; EPOLLOUT interest is added once, however
// many connections wait.
void udp_binding::wait_writable(const std::shared_ptr<connection>& c) {
    writable_waiters_.push_back(c);
    if (!watching_out_) {
        watching_out_ = true;
        worker_.modify(fd_, EPOLLIN | EPOLLOUT);
    }
}

send_result udp_binding::send(const net_path& path, const uint8_t* data, size_t length, size_t segment_size) {
    // Nothing to send costs no system call.
    if (length == 0) return send_result::sent;
    // Once segmentation offload has failed on this socket, multi-datagram batches always take the
    // per-datagram path.
    if (!gso_ && length > segment_size) return send_plain(path, data, length, segment_size);
    iovec iov{const_cast<uint8_t*>(data), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one segment-size message and the larger of the two pktinfo messages, the most one
    // call ever adds.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
    size_t control_length = 0;
    // A listener socket is unconnected, so each send names the peer; a client socket sends only to
    // its connected peer.
    if (listener_) {
        msg.msg_name = const_cast<sockaddr_storage*>(&path.remote);
        msg.msg_namelen = path.remote_length;
        // Answer from the address the peer wrote to.
        if (local_.ss_family == AF_INET6 && path.local.ss_family == AF_INET6) {
            auto* c = reinterpret_cast<cmsghdr*>(control + control_length);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&path.local)->sin6_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            control_length += CMSG_SPACE(sizeof(in6_pktinfo));
        } else if (local_.ss_family == AF_INET && path.local.ss_family == AF_INET) {
            auto* c = reinterpret_cast<cmsghdr*>(control + control_length);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&path.local)->sin_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            control_length += CMSG_SPACE(sizeof(in_pktinfo));
        }
    }
    // The kernel cuts the buffer into segment_size datagrams with the last one shorter: 3000 bytes
    // at 1200 leave as 1200, 1200 and 600.
    if (length > segment_size) {
        auto* c = reinterpret_cast<cmsghdr*>(control + control_length);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(segment_size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        control_length += CMSG_SPACE(sizeof(uint16_t));
    }
    if (control_length > 0) {
        msg.msg_control = control;
        msg.msg_controllen = control_length;
    }
    bool retried = false;
    for (;;) {
        const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) return send_result::sent;
        if (errno == EINTR) continue;
        // Blocked means nothing left; the caller is expected to wait_writable and retry.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return send_result::blocked;
        // These errors from a segmented send mean the path or driver cannot segment; the same
        // bytes are resent one datagram at a time.
        if (length > segment_size && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            // No segmentation offload on this path: one datagram at a time from now on.
            gso_ = false;
            return send_plain(path, data, length, segment_size);
        }
        // On a connected client the refusal is an ICMP error about an earlier datagram; the
        // connection is told and this datagram is not retried.
        if (errno == ECONNREFUSED && !listener_) {
            if (auto c = client_.lock()) c->on_socket_error(ECONNREFUSED);
            return send_result::failed;
        }
        if (listener_ && is_icmp_report(errno) && !retried) {
            // A listener's pending ICMP error is about an earlier datagram to some peer (its error
            // queue says which); reporting it consumed it, and this datagram still has to go.
            retried = true;
            continue;
        }
        // Anything else (no route, message too big, ...) counts as loss; the connection recovers.
        return send_result::sent;
    }
}

// Sends segment_size pieces with sendto or send. Each piece gets one retry after an earlier
// datagram's ICMP report; retried is reset once a piece goes.
send_result udp_binding::send_plain(const net_path& path, const uint8_t* data, size_t length, size_t segment_size) {
    size_t at = 0;
    bool retried = false;
    while (at < length) {
        // The last piece is the remainder: 3000 bytes at 1200 give 1200, 1200 and 600.
        const size_t n = length - at < segment_size ? length - at : segment_size;
        ssize_t r;
        do {
            r = listener_ ? sendto(fd_, data + at, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&path.remote),
                                   path.remote_length)
                          : ::send(fd_, data + at, n, MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The segments already sent stay sent; the rest counts as loss.
            return at == 0 ? send_result::blocked : send_result::sent;
        }
        if (r < 0 && errno == ECONNREFUSED && !listener_) {
            if (auto c = client_.lock()) c->on_socket_error(ECONNREFUSED);
            return send_result::failed;
        }
        if (r < 0 && listener_ && is_icmp_report(errno) && !retried) {
            retried = true;  // as in send(): an earlier datagram's error
            continue;
        }
        // A piece that failed for any other reason is skipped as lost and the loop goes on with
        // the next.
        retried = false;
        at += n;
    }
    return send_result::sent;
}

void udp_binding::on_io(uint32_t events) {
    // Keeps the binding alive while connection callbacks run, since one may drop its last owner.
    auto self = shared_from_this();
    if ((events & EPOLLOUT) != 0) {
        // Write interest is dropped before the waiters run, and the list is swapped out, so a
        // waiter that blocks again can call wait_writable and re-register into a fresh list.
        watching_out_ = false;
        worker_.modify(fd_, EPOLLIN);
        std::vector<std::weak_ptr<connection>> waiters;
        waiters.swap(writable_waiters_);
        for (auto& weak : waiters) {
            if (auto c = weak.lock()) c->on_writable();
        }
    }
    // EPOLLERR also triggers a read because on a client socket the pending error is reported, and
    // cleared, by recvmmsg itself.
    if ((events & (EPOLLIN | EPOLLERR)) != 0) read_all();
    // After the datagrams: a packet the peer sent before it went away must not outweigh the report.
    if (listener_ && (events & EPOLLERR) != 0) read_errors();
}

// Reads up to 64 error-queue entries per event. Only the first 64 bytes of each failed datagram
// are taken; the reports come from the control data and the name.
void udp_binding::read_errors() {
    // Bounded: the queue is drained, or what is left raises EPOLLERR again on the next turn.
    for (int i = 0; i < 64; ++i) {
        uint8_t data[64];
        iovec iov{data, sizeof data};
        sockaddr_storage offender{};
        alignas(cmsghdr) uint8_t control[512];
        msghdr msg{};
        msg.msg_name = &offender;
        msg.msg_namelen = sizeof offender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!error || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
            sock_extended_err report;
            std::memcpy(&report, CMSG_DATA(c), sizeof report);
            // Only an ICMP port-unreachable report (ECONNREFUSED) ends connections; other errors
            // are left to loss recovery.
            const bool from_icmp = report.ee_origin == SO_EE_ORIGIN_ICMP || report.ee_origin == SO_EE_ORIGIN_ICMP6;
            // The name is where the failed datagram went: the peer whose port is closed.
            if (from_icmp && report.ee_errno == ECONNREFUSED) peer_unreachable(offender, msg.msg_namelen);
        }
    }
}

// A connection appears once per id it has, so matches are collected without duplicates. Remote
// addresses go through quic_addr_from_sockaddr so an IPv4 peer matches whether seen plain or
// mapped.
void udp_binding::peer_unreachable(const sockaddr_storage& peer, socklen_t length) {
    QUIC_ADDR target{};
    quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), length, target);
    std::vector<std::shared_ptr<connection>> matching;
    for (auto& entry : cids_) {
        std::shared_ptr<connection> c = entry.second.lock();
        if (!c || std::find(matching.begin(), matching.end(), c) != matching.end()) continue;
        const sockaddr_storage& remote = c->remote_endpoint();
        QUIC_ADDR address{};
        quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&remote), sizeof remote, address);
        if (same_endpoint(address, target)) matching.push_back(c);
    }
    // Told after the walk: a connection that ends takes its ids out of the table.
    for (auto& c : matching) c->on_socket_error(ECONNREFUSED);
}

void udp_binding::read_all() {
    // Coalesced mode reads 8 slots of 65535 bytes; plain mode 32 slots sized for one datagram. The
    // stack arrays hold 32, enough for either.
    const size_t batch = gro_receive_ ? coalesced_batch : receive_batch;
    const size_t slot = gro_receive_ ? coalesced_slot : receive_slot;
    const size_t slot_bytes = gro_receive_ ? coalesced_bytes : quic_max_datagram;
    // The buffer is sized once, on the first read, for the mode then in force.
    if (receive_buffer_.empty()) receive_buffer_.resize(batch * slot);
    mmsghdr messages[receive_batch];
    iovec iovs[receive_batch];
    sockaddr_storage names[receive_batch];
    alignas(cmsghdr) uint8_t controls[receive_batch][CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                                     CMSG_SPACE(sizeof(int))];
    const bool with_control = listener_ || gro_receive_;
    for (int round = 0; round < receive_rounds; ++round) {
        for (size_t i = 0; i < batch; ++i) {
            iovs[i].iov_base = receive_buffer_.data() + i * slot;
            iovs[i].iov_len = slot_bytes;
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &names[i];
            messages[i].msg_hdr.msg_namelen = sizeof names[i];
            messages[i].msg_hdr.msg_iov = &iovs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (with_control) {
                messages[i].msg_hdr.msg_control = controls[i];
                messages[i].msg_hdr.msg_controllen = sizeof controls[i];
            }
        }
        // EINTR and skipped ICMP reports retry but still use up one of the 8 rounds.
        const int n = recvmmsg(fd_, messages, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNREFUSED && !listener_) {
                if (auto c = client_.lock()) c->on_socket_error(ECONNREFUSED);
                continue;
            }
            // A listener's pending ICMP error: consumed by this call, detailed in the error queue.
            if (listener_ && is_icmp_report(errno)) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const msghdr& h = messages[i].msg_hdr;
            // A truncated datagram is dropped whole rather than passed on cut.
            if ((h.msg_flags & MSG_TRUNC) != 0) continue;
            net_path path;
            // If the kernel reports a longer name than the storage, nothing is copied.
            std::memcpy(&path.remote, &names[i], h.msg_namelen <= sizeof names[i] ? h.msg_namelen : 0);
            path.remote_length = h.msg_namelen;
            std::memcpy(&path.local, &local_, sizeof local_);
            path.local_length = local_length_;
            size_t segment = 0;
            if (with_control) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && listener_) {
                        in6_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        auto* v6 = reinterpret_cast<sockaddr_in6*>(&path.local);
                        v6->sin6_addr = info.ipi6_addr;
                        v6->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
                    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && listener_) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        reinterpret_cast<sockaddr_in*>(&path.local)->sin_addr = info.ipi_addr;
                    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        if (size > 0) segment = static_cast<size_t>(size);
                    }
                }
            }
            const size_t length = messages[i].msg_len;
            // Longer than any one datagram with no segment size means GRO is on but its control
            // message is missing.
            if (segment == 0 && length > quic_max_datagram && gro_receive_) {
                // Coalesced, but the segment size did not come through (an emulator that drops the
                // ancillary data): the datagrams cannot be told apart. Lost (the connection repeats
                // them), and this socket takes one datagram per receive from now on.
                const int off = 0;
                setsockopt(fd_, SOL_UDP, UDP_GRO, &off, sizeof off);
                gro_receive_ = false;
                continue;
            }
            // One time for the datagrams of one receive: they arrived together.
            const uint64_t now = static_cast<uint64_t>(Processing::ZAV::Plugins::Lib::clock_ns());
            // Counts receives that held more than one datagram: segment 1200 with 3000 bytes
            // counts once, as 3 datagrams.
            if (segment != 0 && segment < length) g_coalesced_receives.fetch_add(1, std::memory_order_relaxed);
            // quic_split_coalesced hands each datagram of the receive to the lambda with the room
            // behind it in the slot; segment 0 means the receive is one datagram.
            quic_split_coalesced(static_cast<uint8_t*>(iovs[i].iov_base), length, segment, slot,
                                 [&](uint8_t* data, size_t bytes, size_t capacity) {
                                     if (bytes > quic_max_datagram) return;
                                     const uint32_t drop = g_drop_interval.load(std::memory_order_relaxed);
                                     // received_ advances only while dropping is on: with drop 4,
                                     // the 4th, 8th, 12th datagram and so on are discarded.
                                     if (drop != 0 && ++received_ % drop == 0) return;
                                     deliver(path, data, bytes, capacity, now);
                                 });
        }
        // A batch shorter than asked means the socket is drained.
        if (static_cast<size_t>(n) < batch) return;
    }
}

// A one-entry cache answers repeated packets for the same id without building a key; it is checked
// only against a live connection.
std::shared_ptr<connection> udp_binding::find_connection(const uint8_t* cid, size_t length) {
    if (length == last_cid_length_ && length != 0 && std::memcmp(cid, last_cid_, length) == 0) {
        if (auto c = last_connection_.lock()) return c;
    }
    auto it = cids_.find(std::string(reinterpret_cast<const char*>(cid), length));
    if (it == cids_.end()) return nullptr;
    std::shared_ptr<connection> c = it->second.lock();
    // A connection gone since its id was added is removed here lazily, and the cache cleared with
    // it.
    if (!c) {
        cids_.erase(it);
        last_cid_length_ = 0;
        last_connection_.reset();
        return nullptr;
    }
    std::memcpy(last_cid_, cid, length);
    last_cid_length_ = length;
    last_connection_ = c;
    return c;
}

void udp_binding::deliver(const net_path& path, uint8_t* data, size_t length, size_t capacity, uint64_t now) {
    if (length == 0) return;
    // A client binding serves one connection and needs no id lookup.
    if (!listener_) {
        if (auto c = client_.lock()) c->on_datagram(path, data, length, capacity, now);
        return;
    }
    const uint8_t* cid = nullptr;
    size_t cid_length = 0;
    // Long header: byte 5 is the destination id length, at most 20, followed by the id at offset
    // 6. Short header: the id follows byte 0 with this layer's fixed length quic_cid_length.
    const bool long_header = (data[0] & 0x80) != 0;
    if (long_header) {
        if (length < 6 || data[5] > 20 || length < size_t{6} + data[5]) return;
        cid = data + 6;
        cid_length = data[5];
    } else {
        if (length < 1 + quic_cid_length) return;
        cid = data + 1;
        cid_length = quic_cid_length;
    }
    if (std::shared_ptr<connection> c = find_connection(cid, cid_length)) {
        c->on_datagram(path, data, length, capacity, now);
        return;
    }
    // A new client's first Initial; anything else for an unknown id is dropped (no stateless reset).
    const bool initial =
        long_header && (data[0] & 0x30) == 0 && length >= 5 && (data[1] | data[2] | data[3] | data[4]) != 0;
    if (!initial) return;
    if (auto l = acceptor_.lock()) connection::accept(l, shared_from_this(), path, data, length, capacity);
}

}  // namespace quic_lib
