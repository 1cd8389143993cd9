// UDP sockets of the QUIC layer.
//
// A listener binding is one socket on the listener's address (the unspecified address gives a
// dual-stack [::] socket); it reads the local address of each datagram (packet info), finds the
// connection by destination connection id and hands unknown Initial packets to the listener. It is
// bound without SO_REUSEADDR so that a taken port reliably reports "address in use". A client binding is
// one connected socket per connection, so that an ICMP "port unreachable" comes back as ECONNREFUSED.
// A listener reads the same reports from its error queue (IP_RECVERR) and hands each to the connections
// whose peer is the failed datagram's destination. A connection ends a handshake at once on such a
// report, and an established connection once the peer stays silent after it (connection::on_socket_error).
//
// Sends go out as GSO batches (UDP_SEGMENT): equal-sized segments, only the last may be shorter.
// Receives are batched with recvmmsg. Where the kernel offers it (UDP_GRO), a socket takes datagrams
// of one flow coalesced into one buffer (a GSO batch over loopback arrives whole), which saves the
// kernel a segmentation and a queue entry per datagram; the binding cuts them apart again. Without it
// (older kernels, emulators) each datagram is its own receive. Either way every datagram is handed on
// with 16 bytes of room after it for the tag shim.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/quic_tag_shim.h"
#include "transport/quic/lib/quic_worker.h"

namespace quic_lib {

class connection;
class listener;

// One network path: where a datagram came from and which local address received it.
struct net_path {
    sockaddr_storage local{};
    socklen_t local_length = 0;
    sockaddr_storage remote{};
    socklen_t remote_length = 0;
};

// Length of the connection ids our side issues; short headers are demultiplexed with it.
inline constexpr size_t quic_cid_length = 8;
// Largest datagram accepted; longer ones are dropped.
inline constexpr size_t quic_max_datagram = 1500;
// GSO segments per batch.
inline constexpr size_t quic_max_gso_segments = 64;

// Hands the datagrams of one receive to deliver(data, length, capacity) in order: `length` bytes that
// the kernel coalesced from datagrams of `segment` bytes each (the last may be shorter; 0 or a segment
// not below length: one datagram), with `capacity` bytes usable from data on (at least length).
// Every datagram but the last is followed by the next one, so the room the tag shim may write behind
// it is borrowed: those bytes are kept aside and put back once deliver returns (deliver must not keep
// the pointer). The last one gets what capacity leaves.
template <class Deliver>
void quic_split_coalesced(uint8_t* data, size_t length, size_t segment, size_t capacity, Deliver&& deliver) {
    if (segment == 0 || segment >= length) {
        deliver(data, length, capacity);
        return;
    }
    constexpr size_t room = quic_tag_size;
    size_t at = 0;
    while (at < length) {
        const size_t n = length - at < segment ? length - at : segment;
        if (at + n == length) {
            deliver(data + at, n, capacity - at);
            return;
        }
        uint8_t kept[room];
        const size_t borrowed = capacity - at - n < room ? capacity - at - n : room;
        std::memcpy(kept, data + at + n, borrowed);
        deliver(data + at, n, n + borrowed);
        std::memcpy(data + at + n, kept, borrowed);
        at += n;
    }
}

enum class send_result { sent, blocked, failed };

class udp_binding final : public io_handler, public std::enable_shared_from_this<udp_binding> {
public:
    // The listener socket on address; ADDRESS_IN_USE when the port is taken.
    static std::shared_ptr<udp_binding> open_listener(worker& w, const QUIC_ADDR& address, QUIC_STATUS* status);
    // A connected socket towards remote, bound to local when given (port 0: any port).
    static std::shared_ptr<udp_binding> open_client(worker& w, const sockaddr* remote, socklen_t remote_length,
                                                    const QUIC_ADDR* local, QUIC_STATUS* status);
    ~udp_binding();
    udp_binding(const udp_binding&) = delete;
    udp_binding& operator=(const udp_binding&) = delete;

    bool is_listener() const { return listener_; }
    // The socket's own address (the listener's wildcard address, or the client's source address).
    const sockaddr_storage& local_address() const { return local_; }
    socklen_t local_length() const { return local_length_; }

    // Listener demultiplexing.
    void set_acceptor(const std::shared_ptr<listener>& l) { acceptor_ = l; }
    void clear_acceptor() { acceptor_.reset(); }
    void add_cid(const uint8_t* cid, size_t length, const std::shared_ptr<connection>& c);
    void remove_cid(const uint8_t* cid, size_t length);
    // Client: the one connection of the socket.
    void set_client(const std::shared_ptr<connection>& c) { client_ = c; }

    // Sends count bytes as segments of segment_size (the last may be shorter) on path. Blocked means the
    // socket is full: the caller keeps the batch and is told when to retry (on_writable).
    send_result send(const net_path& path, const uint8_t* data, size_t length, size_t segment_size);
    void wait_writable(const std::shared_ptr<connection>& c);

    void on_io(uint32_t events) override;

    // Test hook: every n-th received datagram is dropped (0: none), counted per binding.
    static void set_receive_drop_interval(uint32_t n);
    // Test hook: whether bindings opened from now on ask for coalesced receives (default on).
    static void set_receive_offload(bool on);
    // Whether this binding's socket took the coalescing option.
    bool receive_offload() const { return gro_receive_; }
    // Receives, over all bindings, that held more than one datagram.
    static uint64_t coalesced_receives();

private:
    udp_binding(worker& w, int fd, bool listener);
    // Wraps a bound (and, for a client, connected) socket and watches it on the worker.
    static std::shared_ptr<udp_binding> start(worker& w, int fd, bool listener, QUIC_STATUS* status);
    void read_all();
    // Listener: ICMP reports in the error queue; a peer's closed port is told to its connections.
    void read_errors();
    void peer_unreachable(const sockaddr_storage& peer, socklen_t length);
    void deliver(const net_path& path, uint8_t* data, size_t length, size_t capacity, uint64_t now);
    std::shared_ptr<connection> find_connection(const uint8_t* cid, size_t length);
    send_result send_plain(const net_path& path, const uint8_t* data, size_t length, size_t segment_size);

    worker& worker_;
    int fd_;
    bool listener_;
    bool gso_ = true;
    bool gro_receive_ = false;
    bool watching_out_ = false;
    sockaddr_storage local_{};
    socklen_t local_length_ = 0;
    std::weak_ptr<listener> acceptor_;
    std::weak_ptr<connection> client_;
    std::unordered_map<std::string, std::weak_ptr<connection>> cids_;
    // The last id found, so that a run of datagrams for one connection skips the map.
    uint8_t last_cid_[20] = {};
    size_t last_cid_length_ = 0;
    std::weak_ptr<connection> last_connection_;
    std::vector<std::weak_ptr<connection>> writable_waiters_;
    std::vector<uint8_t> receive_buffer_;
    uint64_t received_ = 0;
};

// QUIC_ADDR <-> socket addresses. IPv4-mapped IPv6 addresses become plain IPv4 ones for the application.
void quic_addr_from_sockaddr(const sockaddr* address, socklen_t length, QUIC_ADDR& out);
socklen_t quic_addr_to_sockaddr(const QUIC_ADDR& address, sockaddr_storage& out);

}  // namespace quic_lib
