// The UDP sender: sends packetized messages as datagram groups to one multicast group or to one
// receiver's unicast address and port.
//
// A unicast sender probes the receiver from each local interface; every echo adds a path (a socket
// bound to that interface and connected to the address that answered) and the groups of each message
// are spread over the paths. Until an echo arrives, groups go out through one unbound socket.
// Loopback destinations (and the machine's own addresses, sent to 127.0.0.1) get neither parity nor
// probing. A multicast group goes out on the interface the routing table picks; where it picks none
// (a host without a default route or a route for the group), on the interface of the local address
// the creator names, normally that of its receivers' control connections. Why an opening failed is
// kept in open_error(). Messages are queued (4 at most) for the thread "zav:udp-send"; each message's completion
// is called on that thread with true once every datagram was handed to the system. Send failures
// are counted in statistics() instead: a transient error (a full buffer, a late ICMP unreachable)
// must not end the connection that feeds this sender.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/local_interfaces.h"
#include "transport/io_device.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_statistics.h"

namespace ZAV_multicast {

namespace details {
struct udp_group_datagrams;
}

class send : private details::device::instance {
public:
    using packetize = details::packetize;
    using send_message_t = details::send_message_t;
    using message_type = std::shared_ptr<const send_message_t>;
    using completion_type = std::function<void(bool)>;
    using subnet_list = std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>;
    // Test hook, called on the sending thread for every datagram: true keeps it back.
    using drop_hook_type = std::function<bool(uint16_t sequence)>;

    // The sender of a multicast stream; a TTL above 255 throws std::out_of_range("multicast hops value
    // out of range"), 0 keeps the system's default. interface: a local IPv4 address whose interface
    // carries the group when the routing table offers none for it (unspecified: no second try).
    static std::unique_ptr<send> send_multicast(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
                                                const subnet_list& subnets, int32_t ttl,
                                                const asio::ip::address& interface = {});
    // The sender of one receiver's unicast stream.
    static std::unique_ptr<send> send_unicast(const asio::ip::address& address, uint16_t port, uint32_t stream_id,
                                              const subnet_list& subnets);

    send(const asio::ip::address& address, uint16_t port, uint32_t stream_id, const subnet_list& subnets, int32_t ttl,
         const asio::ip::address& interface = {});
    // Sends what is queued, then stops and closes everything.
    ~send() override;
    send(const send&) = delete;
    send& operator=(const send&) = delete;

    // Opening failed: the owner destroys the object.
    bool failed() const { return failed_; }
    bool open_failed() const { return failed_; }
    // Why the opening failed (empty when it did not).
    std::error_code open_error() const { return open_error_; }
    // The group goes out on the interface given at creation, the routing table offering none.
    bool sends_on_interface() const { return on_interface_; }

    // Queues a message (waiting while four are queued) and returns true at once. The completion runs
    // once on the sending thread, with the sender's send lock held; the message's pieces must stay
    // valid until then. A null message completes at once with true and is not sent. The rate pair
    // is accepted for the caller's convenience and not used.
    bool operator()(message_type message, std::pair<int32_t, int32_t> rate, completion_type completion);

    const udp_send_statistics& statistics() const { return statistics_; }
    bool parity_enabled() const { return parity_enabled_; }
    bool probing() const { return probing_; }
    asio::ip::udp::endpoint destination() const { return destination_; }
    // Paths found by echoes so far.
    size_t send_socket_count();
    void set_drop_hook(drop_hook_type hook);
    // Test hook: whether a group's data datagrams may go out in one segmented send (where the system
    // offers UDP_SEGMENT) or always through sendmmsg. The datagrams on the wire are the same.
    void set_segmentation_for_test(bool on) { segmentation_ = on && segmentation_supported_; }

    // How large each socket's send buffer is asked to be: 150% of the bytes one socket takes for a
    // message, growing at once, shrinking only after 120 messages in a row that need less than 75%.
    struct buffer_targets {
        uint32_t high = 0;
        uint32_t low = 0;
        uint32_t shrink_count = 0;
        void update(uint32_t per_socket);
    };

private:
    struct socket_record {
        explicit socket_record(asio::io_context& context) : socket(context) {}
        asio::ip::udp::socket socket;
        int32_t send_buffer_size = -1;  // last size asked of the system; -1 before the first
    };
    struct echo_record {
        asio::ip::udp::endpoint source;
        uint8_t bytes[16];  // room beyond 7 bytes, so a longer datagram is not taken for an echo
    };
    struct queued_message {
        message_type message;
        completion_type completion;
        bool stop = false;
    };

    bool open(int32_t ttl, const asio::ip::address& interface);
    void probe_from(const Processing::ZAV::Plugins::Lib::interface_entry& entry);
    void receive_echo(const std::shared_ptr<socket_record>& socket, const std::shared_ptr<echo_record>& record);
    void echo_ended();
    bool add_destination(socket_record& from, const asio::ip::udp::endpoint& remote, asio::error_code* why = nullptr);
    void push(queued_message item);
    void thread_main();
    void send_message(const send_message_t& message, std::minstd_rand& random, buffer_targets& targets,
                      details::udp_group_datagrams& datagrams);
    void transmit(socket_record& socket, bool addressed, details::udp_group_datagrams& datagrams);
    // Sends datagrams [0, count) in one segmented send; false (nothing sent) when their sizes do not
    // allow it or the system refuses.
    bool send_segmented(socket_record& socket, details::udp_group_datagrams& datagrams, uint32_t count);

    uint16_t destination_port_ = 0;
    asio::ip::udp::endpoint destination_;
    subnet_list subnets_;
    std::vector<std::shared_ptr<socket_record>> probe_sockets_;
    socket_record default_socket_;
    bool parity_enabled_ = true;
    bool probing_ = false;
    std::mutex send_lock_;
    std::vector<std::shared_ptr<socket_record>> send_sockets_;
    uint32_t stream_id_ = 0;
    uint16_t sequence_ = 0;
    bool failed_ = false;
    std::error_code open_error_;
    bool on_interface_ = false;

    std::mutex echo_lock_;
    std::condition_variable echo_condition_;
    int32_t pending_echoes_ = 0;

    static constexpr size_t queue_capacity = 4;
    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    // A fixed ring rather than a growing queue: handing a message over allocates nothing.
    std::array<queued_message, queue_capacity> queue_;
    size_t queue_head_ = 0;
    size_t queue_size_ = 0;

    std::atomic<bool> thread_started_{false};
    std::thread thread_;
    drop_hook_type drop_hook_;
    const bool segmentation_supported_;
    bool segmentation_;  // used on the send thread, set by tests before sending
    udp_send_statistics statistics_;
};

}  // namespace ZAV_multicast
