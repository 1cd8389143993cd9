/*
 * Sends packetized messages as UDP datagram groups to one destination. The constructor runs
 * open(), which either connects a single path socket at once (multicast or loopback) or sends
 * probes from local interfaces whose echoes add connected paths through add_destination.
 * operator() starts the sending thread on first use and pushes into a four-slot ring. thread_main
 * pops each item and, under send_lock_, send_message spreads the groups round-robin over the
 * paths, sizes socket buffers through buffer_targets, and transmit hands each group to the kernel.
 * The destructor closes the probe sockets on the device context, waits for every echo reception to
 * end, queues a stop item, joins the thread and then closes the path sockets.
 */
#include "transport/udp/udp_sender.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "foundation/thread_utils.h"
#include "foundation/udp_segment.h"
#include "transport/udp/udp_group_writer.h"
#include "transport/udp/udp_socket_io.h"

namespace ZAV_multicast {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// Probe sockets bind the lowest free local port from here up, and fall back to a port the system
// picks when none in 7960–65535 is free.
constexpr uint16_t first_probe_port = 7960;

}  // namespace

// Keeps high at 150% and low at 75% of the last per-socket size that reset them. Example: from
// zero, 1,000,000 sets low 750,000 and high 1,500,000. Then 1,200,000 only clears shrink_count,
// 2,000,000 resets the targets at once to 1,500,000 and 3,000,000, and 600,000 must recur for 120
// messages in a row, with no in-range value between, before the targets fall.
void send::buffer_targets::update(uint32_t per_socket) {
    // 64-bit products: a message of hundreds of megabytes must not wrap to a tiny buffer.
    auto set_from = [this](uint32_t per) {
        low = static_cast<uint32_t>(uint64_t{per} * 75 / 100);
        // Clamped to INT32_MAX because send_message passes high to setsockopt as an int.
        high = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{per} * 150 / 100, INT32_MAX));
        shrink_count = 0;
    };
    if (per_socket > high) {
        set_from(per_socket);
    } else if (per_socket < low) {
        // An in-range message restarts the count, and a message above high also restarts it
        // through set_from.
        if (++shrink_count >= 120) set_from(per_socket);
    } else {
        shrink_count = 0;
    }
}

std::unique_ptr<send> send::send_multicast(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
                                           const subnet_list& subnets, int32_t ttl,
                                           const asio::ip::address& interface) {
    return std::make_unique<send>(group, port, stream_id, subnets, ttl, interface);
}

std::unique_ptr<send> send::send_unicast(const asio::ip::address& address, uint16_t port, uint32_t stream_id,
                                         const subnet_list& subnets) {
    // A TTL of 0 leaves the system's hop default untouched.
    return std::make_unique<send>(address, port, stream_id, subnets, 0);
}

send::send(const asio::ip::address& address, uint16_t port, uint32_t stream_id, const subnet_list& subnets, int32_t ttl,
           const asio::ip::address& interface)
    : instance(1, -50),
      destination_port_(port),
      destination_(address, port),
      subnets_(subnets),
      default_socket_(context()),
      stream_id_(stream_id),
      segmentation_supported_(lib::udp_segment_supported()),
      segmentation_(segmentation_supported_) {
    // A TTL out of range throws before any socket or thread needs ending.
    failed_ = !open(ttl, interface);
}

// Returns false with open_error_ left empty when the interface list cannot be built, and with it
// set when a socket call fails. A probing sender succeeds as soon as one probe went out, before
// any echo arrives.
bool send::open(int32_t ttl, const asio::ip::address& interface) {
    std::vector<lib::interface_entry> list;
    if (!details::udp_local_interfaces(subnets_, list)) return false;

    if (destination_.address().is_multicast()) {
        // A multicast group is sent without parity when no local interface lies within the
        // subnets.
        if (list.empty()) parity_enabled_ = false;
    } else {
        if (lib::interface_list_contains(destination_.address(), list))
            destination_ = {asio::ip::address_v4::loopback(), destination_port_};
        if (lib::is_loopback_address(destination_.address())) {
            parity_enabled_ = false;
        } else {
            // Any other unicast destination is probed, and open then returns through the probe
            // loop at its end, never through the direct-connect branch.
            probing_ = true;
            // When hardware addresses are distinct, every listed interface except the one at the
            // default entry's address gets a probe. An empty list or a shared hardware address
            // falls back to one wildcard probe socket.
            if (!list.empty() && !lib::interface_list_has_duplicate_hardware_address(list)) {
                const asio::ip::address loopback = lib::default_interface_entry().address;
                std::erase_if(list, [&](const lib::interface_entry& e) { return e.address == loopback; });
            } else {
                list = {lib::wildcard_interface_entry()};
            }
        }
    }

    asio::error_code error;
    // The default socket stays unconnected. send_message uses it with an explicit address while no
    // path exists, and in the direct case add_destination copies its local address and hops.
    default_socket_.socket.open(destination_.protocol(), error);
    if (error) {
        open_error_ = details::udp_system_error(error);
        return false;
    }
    if (ttl != 0) {
        // Throws std::out_of_range("multicast hops value out of range") above 255.
        const asio::ip::multicast::hops hops(ttl);
        // The hops are set before add_destination so that the connected path sockets inherit the
        // same value.
        default_socket_.socket.set_option(hops, error);
    }

    if (!probing_) {
        // Multicast and loopback destinations get exactly one path: a socket connected to the
        // destination and bound like the default socket.
        if (add_destination(default_socket_, destination_, &error)) return true;
        // A host without a route for the group (nor a default route) has no interface for it
        // (ENETUNREACH): the named interface carries it, as the receivers it serves are reached there.
        // A multicast socket bound to an interface's address sends on that interface (the sockets added
        // for it are bound to the same address); this also works where IP_MULTICAST_IF is not offered
        // (an emulator's system calls).
        const bool retry = destination_.address().is_multicast() && destination_.address().is_v4() &&
                           interface.is_v4() && !interface.is_unspecified();
        if (retry) {
            // Port 0 lets the system pick a port, and add_destination then binds the path socket
            // to this same address.
            default_socket_.socket.bind({interface, 0}, error);
            if (!error && add_destination(default_socket_, destination_, &error)) {
                on_interface_ = true;
                return true;
            }
        }
        // The error kept is the last one seen, from whichever open, bind or connect failed.
        open_error_ = details::udp_system_error(error);
        return false;
    }
    // Each entry whose probe went out leaves a probe socket listening for echoes. Groups use the
    // default socket until an echo adds a path.
    for (const lib::interface_entry& entry : list) probe_from(entry);
    return !probe_sockets_.empty();
}

void send::probe_from(const lib::interface_entry& entry) {
    // Entries whose address family differs from the destination's are skipped without a record.
    if (entry.address.is_v4() != destination_.address().is_v4()) return;
    auto record = std::make_shared<socket_record>(context());
    asio::error_code error;
    record->socket.open(destination_.protocol(), error);
    if (error) return;
    bool bound = false;
    // The counter is 32-bit so that the test against 65535 can end the loop; a uint16_t would wrap
    // to 0 and never stop.
    for (uint32_t port = first_probe_port; port <= 65535 && !bound; ++port) {
        record->socket.bind({entry.address, static_cast<uint16_t>(port)}, error);
        bound = !error;
    }
    if (!bound) {
        record->socket.bind({entry.address, 0}, error);
        bound = !error;
    }
    if (!bound) return;

    uint8_t probe[udp_header_bytes];
    udp_write_control(probe, stream_id_);
    int sent = 0;
    // Two copies of the probe go out, and one getting through is enough to keep the socket.
    for (int i = 0; i < 2; ++i) {
        if (details::udp_send_datagram(record->socket.native_handle(), probe, sizeof probe, destination_)) {
            ++sent;
            count(statistics_.probes_sent);
        }
    }
    // A socket that sent nothing is dropped here, so it never counts toward pending_echoes_.
    if (sent == 0) return;
    {
        std::lock_guard<std::mutex> lock(echo_lock_);
        // pending_echoes_ counts live receptions downward from zero. Lowering it before the
        // reception starts means the matching echo_ended can only bring it back to zero
        // afterwards.
        --pending_echoes_;
    }
    receive_echo(record, std::make_shared<echo_record>());
    probe_sockets_.push_back(std::move(record));
}

void send::receive_echo(const std::shared_ptr<socket_record>& socket, const std::shared_ptr<echo_record>& record) {
    // The captured shared pointers keep the socket and buffer alive while a reception is pending.
    // The handler re-arms after every datagram, so reception ends only on an error, such as the
    // close posted by the destructor.
    socket->socket.async_receive_from(asio::buffer(record->bytes), record->source,
                                      [this, socket, record](const asio::error_code& error, size_t n) {
                                          if (error) {
                                              echo_ended();
                                              return;
                                          }
                                          // Only datagrams recognised as echoes for this stream id
                                          // and port add a path, and repeated echoes from the same
                                          // source are absorbed by the duplicate check in
                                          // add_destination.
                                          if (udp_is_echo(record->bytes, n, stream_id_, destination_port_)) {
                                              count(statistics_.echoes_accepted);
                                              add_destination(*socket, record->source);
                                          }
                                          receive_echo(socket, record);
                                      });
}

void send::echo_ended() {
    std::lock_guard<std::mutex> lock(echo_lock_);
    // The last reception to end wakes the destructor, which waits for zero.
    if (++pending_echoes_ == 0) echo_condition_.notify_all();
}

// Creates a fresh socket bound to the local address of from (port 0) and connected to remote, so
// sends on it need no address. why receives the failing error when given. It takes send_lock_, so
// an echo that arrives mid-message waits until the sending thread finishes that message.
bool send::add_destination(socket_record& from, const asio::ip::udp::endpoint& remote, asio::error_code* why) {
    std::lock_guard<std::mutex> lock(send_lock_);
    asio::error_code error;
    auto fail = [&] {
        if (why != nullptr) *why = error;
        return false;
    };
    asio::ip::address local = from.socket.local_endpoint(error).address();
    // An unreadable local endpoint leaves the new socket unbound.
    if (error) local = asio::ip::address_v4::any();
    for (const auto& s : send_sockets_) {
        asio::error_code e1;
        asio::error_code e2;
        const auto mine = s->socket.local_endpoint(e1);
        const auto peer = s->socket.remote_endpoint(e2);
        // A path counts as present only if both endpoints can be read and match the local address
        // and the remote endpoint; the local port is not compared.
        if (!e1 && !e2 && mine.address() == local && peer == remote) return true;
    }
    auto record = std::make_shared<socket_record>(context());
    record->socket.open(destination_.protocol(), error);
    if (error) return fail();
    if (!local.is_unspecified()) {
        record->socket.bind({local, 0}, error);
        if (error) return fail();
    }
    asio::ip::multicast::hops hops;
    from.socket.get_option(hops, error);
    // A hops value of 0, or an unreadable option, leaves the system's default on the new socket.
    if (!error && hops.value() != 0) record->socket.set_option(hops, error);
    record->socket.connect(remote, error);
    if (error) return fail();
    send_sockets_.push_back(std::move(record));
    count(statistics_.destinations_added);
    return true;
}

size_t send::send_socket_count() {
    std::lock_guard<std::mutex> lock(send_lock_);
    return send_sockets_.size();
}

void send::set_drop_hook(drop_hook_type hook) {
    std::lock_guard<std::mutex> lock(send_lock_);
    drop_hook_ = std::move(hook);
}

bool send::operator()(message_type message, std::pair<int32_t, int32_t>, completion_type completion) {
    // exchange lets exactly one caller start the thread, however many call at once.
    if (!thread_started_.exchange(true)) thread_ = std::thread([this] { thread_main(); });
    push({std::move(message), std::move(completion), false});
    return true;
}

void send::push(queued_message item) {
    std::unique_lock<std::mutex> lock(queue_lock_);
    // Blocks the caller while all four slots are full. Example: with head 3 and size 2, the item
    // goes to slot (3+2)%4 = 1.
    queue_changed_.wait(lock, [this] { return queue_size_ < queue_capacity; });
    queue_[(queue_head_ + queue_size_) % queue_capacity] = std::move(item);
    ++queue_size_;
    // One condition serves both waiting producers and the waiting thread, hence notify_all.
    queue_changed_.notify_all();
}

void send::thread_main() {
    lib::set_thread_name("zav:udp-send");
    uint32_t value = 1;
    try {
        value = std::random_device()();
    } catch (const std::exception&) {
        // Falls back to the object's address when random_device throws.
        value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    }
    // minstd_rand needs a nonzero seed below 2147483647, and the modulus plus the zero check keep
    // it in [1, 2147483646].
    uint32_t seed = value % 2147483647u;
    std::minstd_rand random(seed == 0 ? 1 : seed);
    buffer_targets targets;
    // One datagram workspace is reused for every group of every message.
    auto datagrams = std::make_unique<details::udp_group_datagrams>();

    for (;;) {
        queued_message item;
        {
            std::unique_lock<std::mutex> lock(queue_lock_);
            queue_changed_.wait(lock, [this] { return queue_size_ != 0; });
            item = std::move(queue_[queue_head_]);
            // Emptying the slot releases the message and completion now, rather than when the slot
            // is next overwritten.
            queue_[queue_head_] = {};
            queue_head_ = (queue_head_ + 1) % queue_capacity;
            --queue_size_;
            queue_changed_.notify_all();
        }
        // The destructor pushes the stop item last, so every message queued before it has been
        // sent.
        if (item.stop) return;
        {
            // send_lock_ is held through both the send and the completion, so a completion must
            // not call send_socket_count or set_drop_hook on this non-recursive mutex.
            std::lock_guard<std::mutex> lock(send_lock_);
            if (item.message) send_message(*item.message, random, targets, *datagrams);
            if (item.completion) item.completion(true);
        }
    }
}

void send::send_message(const send_message_t& message, std::minstd_rand& random, buffer_targets& targets,
                        details::udp_group_datagrams& datagrams) {
    // Example: 10,000,000 wire bytes in 50 groups over 3 paths gives spread 3 and per 3,333,334,
    // so high becomes 5,000,001. With no path, spread 1 puts all bytes on the default socket.
    const size_t k = send_sockets_.size();
    const uint64_t spread = k == 0 ? 1 : std::min<uint64_t>(message.group_count, k);
    const uint64_t per = (message.wire_bytes + spread - 1) / spread;
    targets.update(static_cast<uint32_t>(std::min<uint64_t>(per, UINT32_MAX)));
    // A random starting path varies where each message's groups begin; each group then moves one
    // path on, round-robin.
    uint64_t index = random();
    count(statistics_.messages);

    uint64_t g = 0;
    for (const details::packet_group* group = message.first_group; group != nullptr; group = group->next, ++g) {
        socket_record* socket = &default_socket_;
        if (k != 0) {
            index = (index + 1) % k;
            socket = send_sockets_[index].get();
        }
        // SO_SNDBUF is requested again only when the target changed. The call's result is not
        // checked, and the recorded size is the request, not what the system granted.
        if (socket->send_buffer_size != static_cast<int32_t>(targets.high)) {
            const int size = static_cast<int>(targets.high);
            ::setsockopt(socket->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            socket->send_buffer_size = static_cast<int32_t>(targets.high);
        }
        details::udp_write_group(*group, g, message.group_count, stream_id_, sequence_, parity_enabled_, datagrams);
        // Each group consumes udp_group_sequences sequence numbers, wrapping at 65536.
        sequence_ = static_cast<uint16_t>(sequence_ + udp_group_sequences);
        count(statistics_.groups);
        // Only the default socket, used when there are no paths, is unconnected and needs the
        // destination written into each header.
        transmit(*socket, k == 0, datagrams);
    }
}

void send::transmit(socket_record& socket, bool addressed, details::udp_group_datagrams& datagrams) {
    uint32_t count_to_send = 0;
    for (uint32_t i = 0; i < datagrams.count; ++i) {
        if (drop_hook_ && drop_hook_(datagrams.sequences[i])) {
            count(statistics_.datagrams_withheld);
            continue;
        }
        // Compacts the array in place. The write index never passes the read index, so each kept
        // header moves only toward the front, over withheld ones.
        mmsghdr& m = datagrams.messages[count_to_send++] = datagrams.messages[i];
        if (addressed) {
            m.msg_hdr.msg_name = const_cast<sockaddr*>(destination_.data());
            m.msg_hdr.msg_namelen = static_cast<socklen_t>(destination_.size());
        }
    }
    uint32_t sent = 0;
    // The data datagrams of a group in one segmented send where the system offers it: the kernel cuts
    // the buffer into datagrams of the first one's size, so this serves when all but the last have that
    // size and none is withheld. The parity datagram follows through sendmmsg, as it would anyway.
    if (segmentation_ && count_to_send == datagrams.count) {
        // Up to udp_group_data_packets leading datagrams are data. Any rest, the parity, is left
        // for the sendmmsg loop, which starts at sent.
        const uint32_t data = std::min<uint32_t>(count_to_send, udp_group_data_packets);
        if (send_segmented(socket, datagrams, data)) sent = data;
    }
    while (sent < count_to_send) {
        const int n =
            ::sendmmsg(socket.socket.native_handle(), datagrams.messages + sent, count_to_send - sent, MSG_NOSIGNAL);
        count(statistics_.sendmmsg_calls);
        // An interrupted call is retried, and a partial count continues from the first datagram
        // not taken.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The rest of the group is given up; the completion still reports the message as handed over.
            count(statistics_.sendmmsg_failures);
            count(statistics_.datagrams_dropped, count_to_send - sent);
            return;
        }
        sent += static_cast<uint32_t>(n);
        count(statistics_.datagrams_sent, static_cast<uint64_t>(n));
    }
}

bool send::send_segmented(socket_record& socket, details::udp_group_datagrams& datagrams, uint32_t data_count) {
    // Segmentation gains nothing for a single datagram.
    if (data_count < 2) return false;
    const auto size_of = [&](uint32_t i) {
        size_t bytes = 0;
        const msghdr& h = datagrams.messages[i].msg_hdr;
        for (size_t v = 0; v < h.msg_iovlen; ++v) bytes += h.msg_iov[v].iov_len;
        return bytes;
    };
    const size_t segment = size_of(0);
    size_t pieces = 0;
    for (uint32_t i = 0; i < data_count; ++i) {
        const size_t bytes = size_of(i);
        // Example: sizes 1400, 1400, 900 pass, but 1400, 900, 1400 fail, since the kernel would
        // cut the buffer every 1400 bytes and misplace the boundaries. A zero-length datagram also
        // fails.
        if (bytes == 0 || bytes > segment || (i + 1 < data_count && bytes != segment)) return false;
        pieces += datagrams.messages[i].msg_hdr.msg_iovlen;
    }
    iovec vectors[udp_group_data_packets * (details::slice_piece_capacity + 2)];
    // When there are more pieces than the fixed array holds, the group falls back to sendmmsg.
    if (pieces > sizeof vectors / sizeof vectors[0]) return false;
    size_t at = 0;
    for (uint32_t i = 0; i < data_count; ++i) {
        const msghdr& h = datagrams.messages[i].msg_hdr;
        for (size_t v = 0; v < h.msg_iovlen; ++v) vectors[at++] = h.msg_iov[v];
    }
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    // The address is whatever transmit left in the first header: the destination on the default
    // socket, and none on a connected path.
    h.msg_name = datagrams.messages[0].msg_hdr.msg_name;
    h.msg_namelen = datagrams.messages[0].msg_hdr.msg_namelen;
    h.msg_iov = vectors;
    h.msg_iovlen = at;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment_size = static_cast<uint16_t>(segment);
    // The segment size travels as a 16-bit value in a UDP_SEGMENT control message at the UDP
    // level.
    std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
    for (;;) {
        const ssize_t n = ::sendmsg(socket.socket.native_handle(), &h, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A path that cannot segment (an emulator, a device without the offload) stays refused:
            // this sender uses sendmmsg from now on. Any refusal leaves the group to sendmmsg, which
            // reports what it finds.
            if (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT) segmentation_ = false;
            return false;
        }
        // Success counts every data datagram as sent.
        count(statistics_.segmented_sends);
        count(statistics_.datagrams_sent, data_count);
        return true;
    }
}

send::~send() {
    if (!probe_sockets_.empty()) {
        // Closing on the device's thread ends the echo receptions there.
        asio::post(context(), [sockets = probe_sockets_] {
            for (const auto& s : sockets) {
                asio::error_code error;
                s->socket.close(error);
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(echo_lock_);
        // Returns only once the handler of every probe reception has reached echo_ended, which
        // needs the device's thread to run the posted close.
        echo_condition_.wait(lock, [this] { return pending_echoes_ == 0; });
    }
    if (thread_started_.load()) {
        // The stop item is queued after any pending messages, so they go out before the thread
        // ends.
        push({nullptr, {}, true});
        if (thread_.joinable()) thread_.join();
    }
    {
        // Path sockets are closed under send_lock_ after the thread is joined, so no send is in
        // progress.
        std::lock_guard<std::mutex> lock(send_lock_);
        for (const auto& s : send_sockets_) {
            asio::error_code error;
            s->socket.shutdown(asio::socket_base::shutdown_both, error);
            s->socket.close(error);
        }
        asio::error_code error;
        default_socket_.socket.close(error);
    }
    stop();
    probe_sockets_.clear();
    send_sockets_.clear();
}

}  // namespace ZAV_multicast
