/*
 * Connects a receiver to the sender over TCP, writes scrambled control texts, and reads,
 * unscrambles and keeps every message the sender writes back. connect starts a reader thread
 * running read_loop, which appends each whole message to messages_ under mutex_ and signals
 * changed_. The wait_for_* calls sleep on changed_ until their condition holds or the limit
 * passes; ended_ marks a stream that has ended so those waits stop early. media_input opens the
 * media transport a receiver offers, and attributes() writes the text that advertises it in
 * zav_enabled_streams.
 */
#include "tests/send/test_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/control_messages.h"
#include "send/receiver_message.h"

namespace zav::testing {

std::string received_message::text() const {
    // payload.data() may be null for an empty payload; n then stays 0, so the result is an empty
    // string. A payload with no NUL is returned whole.
    const auto* begin = reinterpret_cast<const char*>(payload.data());
    size_t n = 0;
    while (n < payload.size() && begin[n] != 0) ++n;
    return std::string(begin, n);
}

std::vector<uint8_t> wire_message(const std::string& text, uint32_t first_part_size, uint32_t payload_size,
                                  uint16_t version, uint16_t kind, bool scramble) {
    // The payload is zero-filled and then takes at most payload_size bytes of text. For example,
    // "abc" with payload_size 8 gives "abc" and five zero bytes, while payload_size 2 gives "ab"
    // with no NUL.
    packet_buffer* m = packet_buffer::create(kind, version, first_part_size, payload_size, 0);
    // An empty payload has no storage at all.
    if (payload_size > 0) {
        uint8_t* p = m->resize_payload(payload_size);
        std::memset(p, 0, payload_size);
        std::memcpy(p, text.data(), std::min<size_t>(text.size(), payload_size));
    }
    if (scramble) packet_header_prepare(*m, nullptr, {}, {});
    // The wire layout is the fixed header of packet_header_size bytes, then the first part, then
    // payload part 0. send_text and read_loop use the same order.
    std::vector<uint8_t> wire(m->wire_header(), m->wire_header() + packet_header_size);
    wire.insert(wire.end(), m->header_data(), m->header_data() + m->header_size());
    if (payload_size > 0) wire.insert(wire.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    m->release();
    return wire;
}

test_receiver::~test_receiver() { close(); }

bool test_receiver::connect_without_reading(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The buffer size is set before connect so that it already applies during the handshake.
    if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    // Binding to another loopback address makes the connection come from a different source
    // address than 127.0.0.1.
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, sender_.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    // local_port_ is the ephemeral port the system chose; getsockname reads it back after connect.
    local_port_ = ntohs(local.sin_port);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool test_receiver::connect(uint16_t port, const char* from) {
    if (!connect_without_reading(port, from)) return false;
    // The reader starts only after a successful connect; connect_without_reading never starts it,
    // and wait_for_close depends on that.
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

void test_receiver::close() {
    // shutdown wakes a recv that the reader is blocked in, so the join can return. The descriptor
    // is closed only after the join, so the reader never reads from a closed or reused descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool test_receiver::send_raw(const void* bytes, size_t n) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE. The
        // loop resends the rest after a partial send.
        const ssize_t sent = ::send(fd_, at, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool test_receiver::send_text(const std::string& text, uint16_t header_version) {
    packet_buffer* m = zav::reference::send::make_metadata_message(text, 0, header_version, false);
    if (m == nullptr) return false;
    // The message is scrambled before its bytes are copied out, as a receiver's control texts are.
    packet_header_prepare(*m, nullptr, {}, {});
    std::vector<uint8_t> wire(m->wire_header(), m->wire_header() + packet_header_size);
    wire.insert(wire.end(), m->header_data(), m->header_data() + m->header_size());
    wire.insert(wire.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    m->release();
    return send_raw(wire.data(), wire.size());
}

bool test_receiver::send_opening(bool video, bool audio) {
    return send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>", 1) &&
           send_text(std::string("<zav_enabled_streams video=\"") + (video ? "true" : "false") + "\" audio=\"" +
                     (audio ? "true" : "false") + "\" text=\"true\" tvk_skip_block=\"true\" tvk_short_dc=\"true\"/>");
}

bool test_receiver::read_exact(void* at, size_t n) {
    auto* p = static_cast<uint8_t*>(at);
    while (n > 0) {
        const ssize_t got = ::recv(fd_, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 (orderly close) and any error other than EINTR both end the read.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void test_receiver::read_loop() {
    for (;;) {
        uint8_t wire[packet_header_size];
        if (!read_exact(wire, sizeof wire)) break;
        // The header fixes first_part_size and payload_size, and the body is read as exactly those
        // many bytes.
        packet_header h = packet_header::read(wire);
        packet_buffer* m = packet_buffer::create_from_header(h, 0);
        if (m == nullptr) break;
        bool ok = read_exact(m->header_data(), h.first_part_size);
        if (ok && h.payload_size > 0) {
            uint8_t* at = m->append_payload(h.payload_size);
            ok = at != nullptr && read_exact(at, h.payload_size);
        }
        if (!ok) {
            m->release();
            break;
        }
        // Unscrambling happens only once the whole message is in; r.header keeps h as it was read,
        // scrambled bit included.
        packet_header_unscramble(*m);
        received_message r;
        r.header = h;
        r.first_part.assign(m->header_data(), m->header_data() + m->header_size());
        if (m->part_data(0) != nullptr) r.payload.assign(m->part_data(0), m->part_data(0) + m->part_size(0));
        m->release();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(std::move(r));
        }
        // Waiters are notified after the lock is released, so they do not wake only to block on
        // mutex_.
        changed_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set on every exit path, including a short read or a failed allocation. Messages already
        // kept remain readable.
        ended_ = true;
    }
    changed_.notify_all();
}

bool test_receiver::wait_for_messages(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
}

int test_receiver::wait_for_text(const std::string& prefix, std::chrono::milliseconds limit, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
        for (size_t i = from; i < messages_.size(); ++i) {
            // rfind(prefix, 0) == 0 is a starts-with test. Each wake-up rescans from `from`, so a
            // match that came in earlier is still found.
            if (messages_[i].text().rfind(prefix, 0) == 0) {
                found = static_cast<int>(i);
                return true;
            }
        }
        // An ended stream with no match stops the wait early, and found stays -1.
        return ended_;
    });
    return found;
}

bool test_receiver::wait_for_close(std::chrono::milliseconds limit) {
    // Without a reader thread, the socket is drained here instead. Receiving, rather than only
    // waiting, lets the sender finish writing and then close.
    if (!reader_.joinable()) {
        // Not reading: wait for end of stream, discarding what arrives.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t sink[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            // The 100 ms receive timeout makes the loop check the deadline at least that often,
            // even when nothing arrives.
            timeval tv{0, 100000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
            if (got == 0) return true;
            // An error other than a timeout or an interruption, such as a reset, counts as closed.
            if (got < 0 && errno != EAGAIN && errno != EINTR) return true;
        }
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

bool test_receiver::closed_by_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::vector<received_message> test_receiver::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so the caller can use it while the reader keeps appending.
    return messages_;
}

size_t test_receiver::message_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

bool media_input::open(offer kind, uint32_t stream_id) {
    id = stream_id;
    switch (kind) {
        case offer::control: return true;
        case offer::tcp: {
            // The static counter is shared by every media_input in the process, so later opens try
            // fresh ports. The modulo binds before the addition, so the start is 21000 plus a
            // value below 30000.
            static std::atomic<uint32_t> next{21000 + static_cast<uint32_t>(getpid()) * 131 % 30000};
            for (int i = 0; i < 500; ++i) {
                ZAV_tcp::receive::settings s;
                // Maps the counter into 20000–59999. For example, 45000 gives 45000 % 40000 +
                // 20000 = 25000.
                s.port = static_cast<uint16_t>(next.fetch_add(1) % 40000 + 20000);
                // A receiver that ends up closed (for example, its port was taken) is replaced on
                // the next try; after 500 failures open reports false.
                tcp = std::make_unique<ZAV_tcp::receive>(s, sink);
                if (!tcp->is_closed()) {
                    port = s.port;
                    return true;
                }
            }
            return false;
        }
        case offer::udp:
            // Port 0 lets the system choose, and local_port() reads the chosen port back.
            udp = ZAV_multicast::receive::receive_unicast(asio::ip::address_v4::any(), 0, stream_id, {}, sink);
            if (!udp) return false;
            port = udp->local_port();
            return port != 0;
        case offer::quic:
            quic = std::make_unique<ZAV_quic::receive_type>(ZAV_quic::derive_id(stream_id), quic_sink);
            port = quic->port();
            return port != 0;
    }
    return false;
}

std::string media_input::attributes(offer kind, const char* medium) const {
    const std::string m = medium;
    const std::string p = std::to_string(port);
    const std::string i = std::to_string(id);
    switch (kind) {
        // Each result starts with a space so it can be appended inside the tag. For example, tcp,
        // "video" and port 5000 give ` video_tcp_port_v1="5000"`.
        case offer::tcp: return " " + m + "_tcp_port_v1=\"" + p + "\"";
        case offer::udp: return " " + m + "_unicast_port_v2=\"" + p + "\" " + m + "_unicast_id_v2=\"" + i + "\"";
        case offer::quic: return " " + m + "_quic_port_v1=\"" + p + "\" " + m + "_quic_id_v1=\"" + i + "\"";
        default: return "";
    }
}

bool media_input::wait_wire(offer kind, std::vector<uint8_t>& wire, std::chrono::milliseconds limit) {
    if (kind == offer::quic) {
        // For QUIC, the first message counts only once it is marked ended, meaning all its bytes
        // are in.
        if (!quic_sink.wait([&] { return !quic_sink.messages.empty() && quic_sink.messages[0].ended; }, limit))
            return false;
        std::lock_guard<std::mutex> lock(quic_sink.mutex());
        wire = quic_sink.messages[0].bytes;
        return true;
    }
    if (!sink.wait_for(1, limit)) return false;
    wire = sink.messages().at(0);
    return true;
}

int video_slot(offer kind) {
    using namespace zav::reference::send;
    return kind == offer::tcp ? slot_video_tcp : kind == offer::udp ? slot_video_udp : slot_video_quic;
}

std::string offer_name(const ::testing::TestParamInfo<offer>& info) {
    static const char* const names[] = {"Control", "MultiTcp", "UdpUnicast", "Quic"};
    // Indexed by the enum's value; the order matches offer's declaration: control, tcp, udp, quic.
    return names[static_cast<int>(info.param)];
}

}  // namespace zav::testing
