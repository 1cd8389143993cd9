/*
 * Plays a sender's control port on a loopback TCP listener. The constructor binds the listener
 * and, by mode, leaves it unlistened, fills its backlog with a connection it never accepts, or
 * starts accept_loop on thread_. accept_loop makes each accepted socket current_ under mutex_ and
 * keeps it in kept_. A normal connection is then read inline, a concurrent one on its own thread
 * after the greeting, and a stop_reading one only after resume_reading. read_connection rebuilds
 * and unscrambles each packet into received_ and notifies changed_, the condition wait_accepted
 * and wait_received block on. The send paths write to current_, and the destructor shuts every
 * socket down before it joins any thread.
 */
#include "tests/recv/fake_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "tests/support/emulation.h"

namespace zav::testing {

namespace {

// Loops until exactly n bytes arrive, retrying on EINTR; an error or a peer close (recv returning
// 0) mid-way returns false, so a short packet is never taken as whole.
bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// MSG_NOSIGNAL makes a write to a peer that has gone fail with an error instead of raising SIGPIPE
// and ending the test process; partial writes are resumed.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// With no zero byte in the payload the whole payload becomes the text; an empty payload gives an
// empty string.
std::string fake_sender::message::text() const {
    const auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
    return std::string(payload.begin(), end);
}

// With port 0 the kernel picks a free port, and getsockname reads the chosen one back into port_,
// which port() reports and the receiver under test connects to.
fake_sender::fake_sender(mode m, uint16_t port, std::string greeting, const char* address)
    : mode_(m), greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Returns before listen, so no accept thread exists and thread_ stays unjoinable, which the
    // destructor checks.
    if (mode_ == mode::closed_port) {
        // Bound but not listening: connects are refused.
        return;
    }
    ::listen(listener_, mode_ == mode::full_backlog ? 0 : 16);
    // Backlog 0 plus slot_taker_'s connection, which is never accepted, takes the queue's one
    // slot; no accept thread runs in this mode.
    if (mode_ == mode::full_backlog) {
        slot_taker_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(slot_taker_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return;
    }
    // The loop thread captures this, so the destructor must stop and join it before any member
    // goes away.
    thread_ = std::thread([this] { accept_loop(); });
}

// Order matters: stop_ and the listener and current_ shutdowns wake poll and any inline read in
// accept_loop so thread_ can be joined; only then is kept_ stable, so every kept socket is shut
// down to end the reader threads; descriptors are closed last so no reader touches a closed or
// reused one.
fake_sender::~fake_sender() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : kept_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int fd : kept_) ::close(fd);
    if (slot_taker_ >= 0) ::close(slot_taker_);
    ::close(listener_);
}

void fake_sender::accept_loop() {
    // The 100 ms poll timeout bounds how long the loop takes to see stop_ after the destructor
    // sets it.
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0) continue;
        // A small receive buffer makes unread bytes fill the connection soon, so the receiver's
        // writes back up as against a hung program.
        if (mode_ == mode::stop_reading) {
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        {
            std::lock_guard lock(mutex_);
            // current_ always names the latest accepted socket; send, send_raw, close_connection
            // and waiting_texts all act on it.
            current_ = fd;
            kept_.push_back(fd);
            peer_ports_.push_back(ntohs(peer.sin_port));
        }
        // Connection numbers start at 1 and follow accept order, matching message::connection and
        // received_on.
        const int index = ++accepted_;
        changed_.notify_all();
        // Reading inline means a normal sender accepts no further connection until this one ends.
        if (mode_ == mode::normal) read_connection(fd, index);
        if (mode_ == mode::concurrent) {
            if (!greeting_.empty()) {
                packet_buffer* m =
                    packet_buffer::create(packet_kind_metadata, 3, 0, static_cast<uint32_t>(greeting_.size() + 1), 0);
                // The header part is zeroed and the text is sent with its NUL (size + 1), so
                // message::text on the other side ends at the right byte.
                std::memset(m->header_data(), 0, m->header_size());
                m->append_payload_copy(greeting_.c_str(), static_cast<uint32_t>(greeting_.size() + 1));
                send(*m);
                m->release();
            }
            // Each reader thread is kept in readers_ and joined by the destructor after its socket
            // is shut down.
            readers_.emplace_back([this, fd, index] { read_connection(fd, index); });
        }
    }
}

// Each packet on the wire is a fixed header, then first_part_size bytes of header data, then
// payload_size bytes of payload; any short read or a header create_from_header rejects ends the
// loop, and end then shuts down the write side.
void fake_sender::read_connection(int fd, int connection) {
    // As a sender does, the connection is ended from this side too once reading ends (the receiver's
    // end, above all): a receiver that ends its side waits for this before it closes.
    struct end_when_read {
        int fd;
        ~end_when_read() { ::shutdown(fd, SHUT_WR); }
    } end{fd};
    for (;;) {
        uint8_t wire[packet_header_size];
        if (!read_all(fd, wire, sizeof wire)) return;
        packet_buffer* m = packet_buffer::create_from_header(wire, 0);
        if (m == nullptr) return;
        const packet_header h = packet_header::read(wire);
        bool ok = read_all(fd, m->header_data(), h.first_part_size);
        if (ok && h.payload_size > 0) {
            uint8_t* p = m->append_payload(h.payload_size);
            ok = p != nullptr && read_all(fd, p, h.payload_size);
        }
        if (!ok) {
            m->release();
            return;
        }
        message out;
        out.connection = connection;
        // A packet that does not unscramble is still recorded, with a default header, so tests can
        // count it.
        out.header = packet_header_unscramble(*m) ? m->header() : packet_header{};
        out.first_part.assign(m->header_data(), m->header_data() + m->header_size());
        if (m->part_data(0) != nullptr) out.payload.assign(m->part_data(0), m->part_data(0) + m->part_size(0));
        m->release();
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(out));
        }
        changed_.notify_all();
    }
}

bool fake_sender::wait_accepted(int n, std::chrono::milliseconds margin) {
    std::unique_lock lock(mutex_);
    // The predicate reads accepted_ under mutex_, and accept_loop notifies after incrementing, so
    // a wake is not missed.
    return changed_.wait_for(lock, scaled(margin), [&] { return accepted_.load() >= n; });
}

// SIZE_MAX is never below the byte count, so send_part's min writes the whole message.
bool fake_sender::send(packet_buffer& m) { return send_part(m, SIZE_MAX); }

bool fake_sender::send_part(packet_buffer& m, size_t n) {
    // packet_header_prepare scrambles the message in place before its bytes are gathered: header,
    // header data, then part 0. A smaller n cuts this sequence, so n = 10 sends only the first 10
    // bytes.
    if (!packet_header_prepare(m, nullptr, {}, {})) return false;
    std::vector<uint8_t> bytes(m.wire_header(), m.wire_header() + packet_header_size);
    bytes.insert(bytes.end(), m.header_data(), m.header_data() + m.header_size());
    if (m.part_data(0) != nullptr) bytes.insert(bytes.end(), m.part_data(0), m.part_data(0) + m.part_size(0));
    return send_raw(bytes.data(), std::min(n, bytes.size()));
}

// The descriptor is copied under the lock and written without it, so a long write does not hold up
// close_connection; with no connection yet (current_ -1) it returns false.
bool fake_sender::send_raw(const void* data, size_t n) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = current_;
    }
    return fd >= 0 && write_all(fd, static_cast<const uint8_t*>(data), n);
}

// shutdown rather than close: the descriptor stays in kept_ and valid for reader threads and is
// closed only by the destructor.
void fake_sender::close_connection() {
    std::lock_guard lock(mutex_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
}

// resumed_ remembers how many kept connections already have readers, so a second call starts
// threads only for ones accepted since; index resumed_ + 1 matches the accept-order number.
void fake_sender::resume_reading() {
    std::lock_guard lock(mutex_);
    for (; resumed_ < kept_.size(); ++resumed_) {
        const int fd = kept_[resumed_];
        const int index = static_cast<int>(resumed_) + 1;
        readers_.emplace_back([this, fd, index] { read_connection(fd, index); });
    }
}

// FIONREAD gives how many bytes wait, and MSG_PEEK reads them without taking them, so a later
// resume_reading still receives every message.
std::vector<std::string> fake_sender::waiting_texts() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = current_;
    }
    int available = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(available));
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return {};
    bytes.resize(static_cast<size_t>(got));
    std::vector<std::string> texts;
    // Only whole messages are decoded; a message cut off at the end of the peeked bytes stops the
    // walk.
    for (size_t at = 0; bytes.size() - at >= packet_header_size;) {
        const packet_header h = packet_header::read(&bytes[at]);
        // Example: header of packet_header_size bytes, 10 bytes of first part and 20 of payload
        // make whole = packet_header_size + 30, and the next message starts there.
        const size_t whole = packet_header_size + size_t{h.first_part_size} + h.payload_size;
        if (bytes.size() - at < whole) break;
        packet_buffer* m = packet_buffer::create_from_header(&bytes[at], 0);
        if (m == nullptr) break;
        std::memcpy(m->header_data(), &bytes[at + packet_header_size], h.first_part_size);
        if (h.payload_size > 0)
            std::memcpy(m->append_payload(h.payload_size), &bytes[at + packet_header_size + h.first_part_size],
                        h.payload_size);
        message out;
        // A message that fails to unscramble still yields an entry, an empty text, so positions
        // stay aligned.
        if (packet_header_unscramble(*m) && m->part_data(0) != nullptr)
            out.payload.assign(m->part_data(0), m->part_data(0) + m->part_size(0));
        m->release();
        texts.push_back(out.text());
        at += whole;
    }
    return texts;
}

// Returns a copy taken under the lock, safe to read while readers keep appending.
std::vector<fake_sender::message> fake_sender::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t fake_sender::received_on(int connection) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [&](const message& m) { return m.connection == connection; }));
}

bool fake_sender::wait_received(size_t n, std::chrono::milliseconds margin) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(margin), [&] { return received_.size() >= n; });
}

std::vector<uint16_t> fake_sender::peer_ports() {
    std::lock_guard lock(mutex_);
    return peer_ports_;
}

}  // namespace zav::testing
