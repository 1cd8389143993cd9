/*
 * Runs the receiver's control connection over one TCP socket. The constructor binds a local port
 * that is a multiple of 3. connect() makes a non-blocking connect whose wait abort_attempt() can
 * end under attempt_mutex_, then starts the reading thread. read_thread() takes each message as
 * header, first part and payload, checks sizes and identity, and passes it to the owner through
 * with_owner(). Failures funnel into end_read(), which clears connected_, sets read_ended_ and
 * runs any callback left by end_writing(). Sends go through send_packet_until() and write_all(),
 * which count written bytes for may_be_unread(). Identity state lives under identity_mutex_, and
 * waiters sleep on identity_changed_.
 */
#include "recv/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/net_address.h"
#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"
#include "foundation/stream_first_part.h"
#include "foundation/stream_scrambling.h"
#include "foundation/thread_utils.h"
#include "recv/source_metadata_state.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// Each attempt whose port does not fit keeps its socket open until the loop ends, so at most 23
// sockets are set aside at once.
constexpr int max_bind_attempts = 24;
// 500 ms, used as both the receive and send time-out of the socket and as the cap on each write's
// wait in write_all.
constexpr int io_timeout_us = 500000;
constexpr int64_t shortest_timeout_ns = 1000000;  // a receive time-out sooner than this is no time-out

bool is_loopback(uint32_t address_network_order) { return (ntohl(address_network_order) >> 24) == 127; }

constexpr std::string_view version_prefix = "<zav_version";

bool same_name(const std::string& a, const std::string& b) {
    // Equal lengths are checked first, so strncasecmp compares every byte of both strings and a
    // prefix never matches.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

connection::connection(receiver_owner& owner, uint32_t sender_address, uint16_t sender_port,
                       const lib::interface_entry& adapter)
    : owner_(owner), sender_address_(sender_address), sender_port_(sender_port) {
    // Converted to nanoseconds once here; the reading thread copies it into its message_progress.
    // For example, 5000 ms becomes 5,000,000,000 ns, while 0 or a negative value gives 0, meaning
    // no stall limit.
    const int stall_ms = owner_.configuration().get_int("zav.recv.message_stall_timeout_ms");
    stall_ns_ = stall_ms > 0 ? int64_t{stall_ms} * 1000000 : 0;
    uint32_t bind_address = 0;
    // A loopback sender, or an adapter without an IPv4 address, leaves the bind address at 0
    // (INADDR_ANY), so the kernel picks the source interface.
    if (ntohl(sender_address) != INADDR_LOOPBACK && adapter.address.is_v4())
        bind_address = htonl(adapter.address.to_v4().to_uint());
    std::vector<int> set_aside;
    uint16_t requested = 0;
    // A socket is kept only when its bound port is divisible by 3. Otherwise the next attempt asks
    // for the nearest multiple of 3 below. For example, a kernel-chosen 40001 (40001 % 3 == 2)
    // leads to a request for 39999. If that bind fails, the next attempt asks for any port again.
    for (int attempt = 0; attempt < max_bind_attempts; ++attempt) {
        const int fd = lib::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Without a socket, socket_ stays -1 and local_port_ stays 0, so connect() fails at once.
        if (fd < 0) break;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = bind_address;
        local.sin_port = htons(requested);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            // The requested port was taken or refused, so go back to a kernel-chosen port. The
            // sockets set aside keep their ports busy, so the kernel offers a different one.
            requested = 0;
            continue;
        }
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            ::close(fd);
            requested = 0;
            continue;
        }
        const uint16_t port = ntohs(local.sin_port);
        if (port % 3 == 0) {
            socket_ = fd;
            local_port_ = port;
            break;
        }
        // Keep it open so its port stays taken, and ask for the multiple of 3 below it.
        set_aside.push_back(fd);
        // Rounds down to a multiple of 3, for example 40001 - 2 = 39999.
        requested = static_cast<uint16_t>(port - port % 3);
    }
    // The set-aside sockets only held ports during the search and are released whether or not a
    // fitting port was found.
    for (int fd : set_aside) ::close(fd);
}

connection::~connection() { close(); }

bool connection::connect(bool* timed_out, std::chrono::milliseconds wait) {
    // Cleared up front so that every failure path other than a plain time-out leaves it false.
    if (timed_out != nullptr) *timed_out = false;
    if (socket_ < 0) return false;
    if (is_connected()) return true;
    // Non-blocking only for the connect, so its wait can be bounded by poll and cut short by
    // abort_attempt's shutdown.
    const int flags = ::fcntl(socket_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = sender_address_;
    remote.sin_port = htons(sender_port_);
    int started = 0;
    {
        // Under the attempt mutex: an abort either comes first and is seen here, or finds the attempt
        // under way and ends its wait (a shutdown ends a connect in progress and wakes its poll).
        std::lock_guard lock(attempt_mutex_);
        if (aborted_) return false;
        started = ::connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        // connecting_ is true only for a connect left in progress, so abort_attempt shuts the
        // socket down only when a wait is actually under way.
        connecting_ = started != 0 && errno == EINPROGRESS;
        if (started != 0 && !connecting_) return false;
    }
    // Ends the attempt under the mutex and reports whether an abort came. An aborted attempt is
    // never reported as a time-out.
    const auto attempt_over = [&] {
        std::lock_guard lock(attempt_mutex_);
        connecting_ = false;
        return aborted_;
    };
    if (started != 0) {
        const int64_t deadline = lib::clock_ns() + std::chrono::nanoseconds(wait).count();
        pollfd p{socket_, POLLOUT, 0};
        for (;;) {
            // Rounds the remaining time up to whole milliseconds, so poll never gets 0 while time
            // is left. For example, 1 ns left gives (1 + 999999) / 1000000 = 1 ms, and a passed
            // deadline gives 0 or less.
            const int64_t left_ms = (deadline - lib::clock_ns() + 999999) / 1000000;
            if (left_ms <= 0) {
                if (!attempt_over() && timed_out != nullptr) *timed_out = true;
                return false;
            }
            const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, INT32_MAX)));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                if (!attempt_over() && timed_out != nullptr) *timed_out = true;
                return false;
            }
            // The abort is checked first, because abort_attempt's shutdown wakes poll with an
            // event that would otherwise look like a finished connect.
            if (attempt_over() || r < 0 || (p.revents & POLLOUT) == 0) return false;
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR carries the result of the non-blocking connect. A refused or unreachable host
        // shows up here, not in poll.
        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
    } else if (attempt_over()) {
        return false;
    }
    ::fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{0, io_timeout_us};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The sender's own rule for its receivers: a cable pulled between the two swallows the sender's end,
    // so silence is the only sign of it here; a probe soon after silence begins, and an answer missing for
    // the user time-out, end the connection within the bound the sender gives this receiver.
    ::setsockopt(socket_, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_.idle_s, sizeof keep_alive_.idle_s);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_.interval_s, sizeof keep_alive_.interval_s);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_USER_TIMEOUT, &keep_alive_.user_timeout_ms,
                 sizeof keep_alive_.user_timeout_ms);
    // Set before the thread starts, so the reader's first read_exact sees the connection as live.
    connected_.store(true, std::memory_order_release);
    const int fd = socket_;
    // The descriptor is passed by value, so the reader keeps its own copy of the number regardless
    // of later changes to socket_.
    reader_ = std::thread([this, fd] { read_thread(fd); });
    return true;
}

bool connection::read_exact(int socket, const std::atomic<bool>& connected, uint8_t* destination, size_t n,
                            message_progress* progress, int flags) {
    // A cleared flag stops the read before any bytes are taken.
    if (socket < 0 || !connected.load(std::memory_order_acquire)) return false;
    size_t done = 0;
    while (done < n) {
        // The start of each receive is timed, to tell a real socket time-out from an EAGAIN that
        // returns at once.
        const int64_t began = lib::clock_ns();
        const ssize_t r = ::recv(socket, destination + done, n - done, flags);
        if (r > 0) {
            done += static_cast<size_t>(r);
            if (progress != nullptr) {
                // Any bytes mark the message as begun and restart the stall clock.
                progress->begun = true;
                progress->last_ns = lib::clock_ns();
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // Only a time-out that took longer than shortest_timeout_ns counts as idle. A faster
        // EAGAIN falls through to return false as a broken socket.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && lib::clock_ns() - began > shortest_timeout_ns) {
            if (!connected.load(std::memory_order_acquire)) return false;
            // Idle between messages is fine; a message that stopped half-way holds the connection.
            if (progress != nullptr && progress->begun && progress->stall_ns > 0 &&
                lib::clock_ns() - progress->last_ns >= progress->stall_ns) {
                progress->stalled = true;
                return false;
            }
            continue;
        }
        // End of stream sets errno to 0, which end_failed_read reports as closed by the sender.
        if (r == 0) errno = 0;
        return false;
    }
    return true;
}

bool connection::skip(int socket, uint64_t n, message_progress& progress) {
    // MSG_TRUNC makes TCP drop the bytes without copying them out; the buffer is there all the same.
    uint8_t sink[65536];
    while (n > 0) {
        const size_t step = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
        // Uses the same stall progress as the rest of the message, so a sender that stops during
        // skipped bytes still counts as stalled.
        if (!read_exact(socket, connected_, sink, step, &progress, MSG_TRUNC)) return false;
        n -= step;
    }
    return true;
}

void connection::end_read(int socket, const char* why) {
    // A connection that ends by itself says why, so that a reconnection in the log has a cause.
    if (connected_.load(std::memory_order_acquire) && !ending_.load(std::memory_order_acquire)) {
        with_owner([&](receiver_owner& owner) {
            if (auto log = owner.get_logger())
                log->printf(Processing::ZAV::Config::log_info, "%s: control connection ended: %s",
                            owner.get_source_name().c_str(), why);
        });
    }
    std::function<void()> ended;
    {
        // Under the identity mutex, so that a waiter sees either the verdict or the end.
        std::lock_guard lock(identity_mutex_);
        connected_.store(false, std::memory_order_release);
        read_ended_.store(true, std::memory_order_release);
        // The callback is taken under the mutex, so it is run either here or by end_writing, never
        // by both.
        ended = std::move(ended_);
    }
    // Wakes wait_identity and wait_for_release, which both stop waiting once the connection is no
    // longer connected.
    identity_changed_.notify_all();
    // A null packet tells the owner that the connection ended.
    with_owner([](receiver_owner& owner) { owner.on_packet(nullptr, transport_control); });
    if (ended) ended();
}

void connection::drain(int socket) {
    // MSG_TRUNC makes TCP drop the bytes without copying them out.
    uint8_t sink[4096];
    // Keeps reading and discarding until end of stream, an error, a receive that fails too fast,
    // or a cleared flag.
    for (;;) {
        const int64_t began = lib::clock_ns();
        const ssize_t r = ::recv(socket, sink, sizeof sink, MSG_TRUNC);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        // A receive time-out; one that comes back at once means the socket is broken.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && lib::clock_ns() - began > shortest_timeout_ns &&
            connected_.load(std::memory_order_acquire))
            continue;
        break;
    }
    end_read(socket, "closed by the sender");
}

void connection::let_go_of_owner() {
    // Taking the mutex waits for any owner call in progress inside with_owner to finish. Once this
    // returns, no later call reaches the owner.
    std::lock_guard lock(owner_mutex_);
    owner_gone_.store(true, std::memory_order_release);
}

void connection::end_writing(std::function<void()> ended) {
    bool already = false;
    {
        std::lock_guard lock(identity_mutex_);
        // Decided under the same mutex as end_read's handover: either reading has already ended
        // and the callback runs here, or it is stored for end_read.
        already = read_ended_.load(std::memory_order_acquire);
        if (!already) ended_ = std::move(ended);
    }
    ending_.store(true, std::memory_order_release);
    // Only the sending side is shut, so the reader keeps receiving until the sender ends its side.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
    if (already && ended) ended();
}

bool connection::may_be_unread(int64_t now_ns, int64_t window_ns) const {
    const int64_t last = application_write_ns_.load(std::memory_order_acquire);
    // 0 means no application text was written.
    if (last == 0) return false;
    // Within the window after the last application write, the answer is yes whatever the
    // acknowledgements say.
    if (now_ns - last < window_ns) return true;
    // The unacknowledged bytes (not yet sent, or sent and not acknowledged) are the last ones written:
    // the sender cannot have read the application's last text while they reach back into it.
    int unacknowledged = 0;
    // On Linux, SIOCOUTQ on a TCP socket gives the bytes not yet sent plus those sent but not
    // acknowledged. None outstanding means everything was acknowledged.
    if (socket_ < 0 || ::ioctl(socket_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged <= 0) return false;
    const uint64_t written = written_bytes_.load(std::memory_order_acquire);
    // The min keeps the subtraction from wrapping. For example, written 1000 with 300 outstanding
    // gives 700 acknowledged, so an application text ending at byte 800 may be unread.
    const uint64_t acknowledged = written - std::min<uint64_t>(written, static_cast<uint64_t>(unacknowledged));
    return acknowledged < application_end_.load(std::memory_order_acquire);
}

void connection::abort_attempt() {
    {
        std::lock_guard lock(attempt_mutex_);
        aborted_ = true;
        // Shutting down a connect in progress ends it and wakes connect's poll. Without a connect
        // in progress, aborted_ alone makes the next connect fail.
        if (connecting_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    // Wakes any wait_identity caller, so it re-evaluates its predicate, including its stop flag.
    wake_identity_wait();
}

void connection::abandon_after_fork() {
    // No shutdown: that would end the parent's connection. The reading thread was not copied.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void connection::end_failed_read(int socket, const message_progress& progress) {
    if (progress.stalled) {
        // The limit is shown in whole milliseconds, for example 5,000,000,000 ns as "5000 ms".
        const std::string why = "a message made no progress for " + std::to_string(progress.stall_ns / 1000000) + " ms";
        return end_read(socket, why.c_str());
    }
    // What the failed read met: errno is still the receive's.
    end_read(socket, errno == 0 ? "closed by the sender" : std::strerror(errno));
}

void connection::read_thread(int socket) {
    lib::set_thread_name("zavr:conn");
    message_progress progress;
    // Each reading thread has its own progress record, taking the limit fixed in the constructor.
    progress.stall_ns = stall_ns_;
    for (;;) {
        // Checked only between messages. Once the owner lets go, the rest of the stream is drained
        // and not parsed.
        if (owner_gone_.load(std::memory_order_acquire)) return drain(socket);
        // Reset for each message, so idle time before its first header byte is never a stall.
        progress.begun = false;
        uint8_t wire[packet_header_size];
        if (!read_exact(socket, connected_, wire, sizeof wire, &progress)) return end_failed_read(socket, progress);
        const packet_header header = packet_header::read(wire);
        // Sizes come from the peer: check them before anything is allocated.
        if (!packet_header_within_limits(header) ||
            header.first_part_size < default_first_part_size(header.kind, header.version))
            return end_read(socket, "a message header out of bounds");
        // Kinds above metadata are skipped as one block. The sum is taken in 64 bits.
        if (header.kind > packet_kind_metadata) {
            // A kind a later sender may add: read past it.
            if (!skip(socket, uint64_t{header.first_part_size} + header.payload_size, progress))
                return end_failed_read(socket, progress);
            continue;
        }
        // The payload's storage waits until the first part shows how much of it the message can need.
        packet_header bare = header;
        // The buffer first holds only the first part. The payload is sized after
        // received_payload_limit has seen that part.
        bare.payload_size = 0;
        const uint32_t headroom = header.kind == packet_kind_video ? 32 : 0;
        packet_buffer* message = packet_buffer::create_from_header(bare, headroom);
        if (message == nullptr) return end_read(socket, "no memory for a message");
        // The buffer's first part must match the size the peer announced, or the stream cannot be
        // followed and the connection ends.
        if (message->header_size() != header.first_part_size ||
            !read_exact(socket, connected_, message->header_data(), header.first_part_size, &progress)) {
            message->release();
            return end_failed_read(socket, progress);
        }
        // The limit depends on the contents of the first part, so it can only be computed after
        // that part has been read.
        const uint64_t limit = received_payload_limit(header, message->header_data(), message->header_size());
        if (header.payload_size > limit) {
            // Read past, never stored; the connection stays.
            message->release();
            if (!skip(socket, header.payload_size, progress)) return end_failed_read(socket, progress);
            // The owner hears of the oversized message only after its bytes have been skipped, so
            // the stream is back at a message boundary.
            with_owner([&](receiver_owner& owner) {
                owner.on_oversized(header.kind, header.payload_size, limit, transport_control);
            });
            continue;
        }
        if (header.payload_size > 0) {
            if (!message->reserve_payload(header.payload_size, headroom)) {
                message->release();
                return end_read(socket, "no memory for a message");
            }
            // The payload is read straight into the buffer's reserved space.
            uint8_t* payload = message->append_payload(header.payload_size);
            if (payload == nullptr || !read_exact(socket, connected_, payload, header.payload_size, &progress)) {
                message->release();
                return end_failed_read(socket, progress);
            }
        }
        // A message that fails to unscramble is dropped, and the connection stays.
        if (!packet_header_unscramble(*message)) {
            message->release();
            continue;
        }
        // Only metadata messages are checked, and once a verdict exists accept_identity lets every
        // later one pass.
        if (header.kind == packet_kind_metadata && !accept_identity(*message)) {
            message->release();
            return end_read(socket, "the sender named another source");
        }
        // The owner gets the message under owner_mutex_, then this reference is released.
        with_owner([&](receiver_owner& owner) { owner.on_packet(message, transport_control); });
        message->release();
        // Only messages after an accepted name can block here, and only until
        // release_after_identity or the end.
        if (hold_after_identity_ && !wait_for_release()) return end_read(socket, "closed during the hand-over");
    }
}

bool connection::wait_for_release() {
    std::unique_lock lock(identity_mutex_);
    // Only an accepted name holds the reader. A pending verdict, or one that was never reached,
    // passes through at once.
    if (verdict_ != verdict_accepted) return true;
    identity_changed_.wait(lock, [&] { return released_ || !is_connected(); });
    // Returns false when the wait ended because the connection closed, not because of a release.
    return is_connected();
}

void connection::release_after_identity() {
    {
        std::lock_guard lock(identity_mutex_);
        released_ = true;
    }
    identity_changed_.notify_all();
}

bool connection::accept_identity(const packet_buffer& message) {
    {
        std::lock_guard lock(identity_mutex_);
        // The name is judged once. After a verdict, every metadata message is let through here.
        if (verdict_ != verdict_pending) return true;
    }
    const uint8_t* payload = message.part_data(0);
    // The text of part 0 is taken up to its first NUL. A missing part gives empty text.
    std::string_view text(payload != nullptr ? reinterpret_cast<const char*>(payload) : "",
                          payload != nullptr ? message.part_size(0) : 0);
    text = text.substr(0, text.find('\0'));
    // The version message leaves the verdict pending, so the name is judged by the next metadata
    // message.
    if (text.substr(0, version_prefix.size()) == version_prefix) return true;
    std::string name;
    read_identify_name(text, name);
    // Anything else in that place: a sender that does not name itself.
    bool fits = name.empty() || expected_names_.empty();
    for (const std::string& expected : expected_names_) fits = fits || same_name(name, expected);
    {
        std::lock_guard lock(identity_mutex_);
        identity_ = name;
        verdict_ = fits ? verdict_accepted : verdict_refused;
    }
    // Set before waking waiters, so a caller woken with a refusal also sees source_refused() as
    // true.
    if (!fits) source_refused_.store(true, std::memory_order_release);
    identity_changed_.notify_all();
    return fits;
}

bool connection::wait_identity(std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    // With nothing expected, no verdict is awaited and the call returns at once.
    if (expected_names_.empty()) return true;
    std::unique_lock lock(identity_mutex_);
    identity_changed_.wait_for(lock, limit, [&] {
        return verdict_ != verdict_pending || !is_connected() || stop.load(std::memory_order_acquire);
    });
    // A set stop flag wins over any verdict.
    if (stop.load(std::memory_order_acquire)) return false;
    // When time runs out without a verdict, the result is true only if the connection is still up.
    if (verdict_ == verdict_pending) return is_connected();
    return verdict_ == verdict_accepted;
}

void connection::wake_identity_wait() {
    { std::lock_guard lock(identity_mutex_); }
    identity_changed_.notify_all();
}

std::string connection::source_identity() const {
    std::lock_guard lock(identity_mutex_);
    return identity_;
}

bool connection::write_all(const uint8_t* data, size_t n, int64_t until_ns) {
    if (socket_ < 0 || !is_connected()) return false;
    size_t done = 0;
    while (done < n) {
        // With a deadline, the send time-out is reset before each send.
        if (until_ns != 0) {
            // Each write waits at most what is left, and never longer than the socket's own time-out.
            const int64_t left_us = std::min<int64_t>((until_ns - lib::clock_ns()) / 1000, io_timeout_us);
            // At least 1 µs, because a zero SO_SNDTIMEO means no time-out at all. A passed
            // deadline therefore gives the shortest wait, not an endless one.
            const timeval timeout{0, static_cast<suseconds_t>(std::max<int64_t>(left_us, 1))};
            ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
        const ssize_t r = ::send(socket_, data + done, n - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            // Counts the bytes the kernel took, which may_be_unread compares with SIOCOUTQ.
            written_bytes_.fetch_add(static_cast<uint64_t>(r), std::memory_order_release);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // Logged only by the first failure that finds the connection still up.
        if (is_connected()) {
            if (auto log = owner_.get_logger())
                log->printf(Processing::ZAV::Config::log_info, "%s: control connection ended: a write failed (%s)",
                            owner_.get_source_name().c_str(),
                            r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out" : std::strerror(errno));
        }
        // Clears the flag without stopping the reader, which sees the cleared flag at its next
        // receive time-out.
        connected_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

bool connection::send_packet(packet_buffer& message, bool from_application) {
    return send_packet_until(message, 0, from_application);
}

bool connection::send_packet(packet_buffer& message, std::chrono::steady_clock::time_point until,
                             bool from_application) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
    // A deadline already passed sends nothing.
    if (left.count() <= 0) return false;
    return send_packet_until(message, lib::clock_ns() + left.count(), from_application);
}

bool connection::send_packet_until(packet_buffer& message, int64_t until_ns, bool from_application) {
    if (!packet_header_prepare(message, nullptr, {}, {})) return false;
    const packet_header header = message.header();
    // Header, first part and payload go out as three writes under one deadline. A failure part-way
    // leaves a partial message on the wire and the connection marked as ended.
    if (!write_all(message.wire_header(), packet_header_size, until_ns)) return false;
    if (!write_all(message.header_data(), message.header_size(), until_ns)) return false;
    if (header.payload_size > 0) {
        const uint8_t* payload = message.part_data(0);
        // Part 0 must hold the whole announced payload, or nothing more is written.
        if (payload == nullptr || message.part_size(0) < header.payload_size) return false;
        if (!write_all(payload, header.payload_size, until_ns)) return false;
    }
    if (from_application) {
        // application_end_ becomes the byte count just past this message.
        application_end_.store(written_bytes_.load(std::memory_order_relaxed), std::memory_order_release);
        application_write_ns_.store(lib::clock_ns(), std::memory_order_release);
    }
    return true;
}

void connection::close() {
    {
        // Under the identity mutex, so that a reader held after the sender's name sees the end.
        std::lock_guard lock(identity_mutex_);
        connected_.store(false, std::memory_order_release);
    }
    identity_changed_.notify_all();
    // Shut down first so the reader's receive ends; close only after the join, so the reader can
    // never touch a descriptor number that has been handed out again.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

bool connection::read_multicast_settings(const Processing::ZAV::Config::config& configuration) {
    if (!configuration.get_bool("zav.multicast.recv.enable")) return false;
    // Loopback senders are never asked for multicast.
    if (is_loopback(sender_address_)) return false;
    const uint32_t sender = ntohl(sender_address_);
    lib::interface_entry sender_entry;
    sender_entry.address = asio::ip::address_v4(sender);
    for (const lib::interface_entry& e : owner_.get_local_interfaces())
        if (e.address.is_v4() && e.address.to_v4().to_uint() == sender) return false;
    for (const lib::interface_entry& e : owner_.get_local_interfaces()) {
        if (!e.address.is_v4() || !e.netmask.is_v4()) continue;
        // A sender on the subnet of any local IPv4 interface qualifies.
        if (e.same_subnet(sender_entry)) return true;
    }
    for (const lib::subnet_entry& s : lib::parse_subnet_list(configuration.get_string("zav.multicast.recv.subnets"))) {
        if (!s.address.is_v4() || !s.mask.is_v4()) continue;
        const uint32_t mask = s.mask.to_v4().to_uint();
        // Otherwise the sender must fall inside one of the configured subnets, compared under that
        // entry's mask.
        if ((sender & mask) == (s.address.to_v4().to_uint() & mask)) return true;
    }
    return false;
}

asio::ip::address connection::local_address() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Returns an unspecified address without a socket, on a getsockname failure, or for a non-IPv4
    // local address.
    if (socket_ < 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return {};
    return asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
}

}  // namespace zav::reference::recv
