// The send server's control connection against plain sockets on loopback, in the same run:
// - control_connection_1mib: 1 MiB video messages through a connection's queue and "zavs:send", read
//   by a plain reader; the peer writes the same bytes with one writev per message over a socket pair.
// - connect_first_message: connect until the version message is read; the peer is a plain listener
//   writing 100 bytes to each connection.
// - fanout_1080p_x1/x10/x50: one 1080p Tervik frame (the full-quality stand-by picture) distributed to
//   N receivers on their control connections, each drained by a plain reader; the peer writes the
//   same bytes with one writev per receiver to N plain loopback socket pairs.
// - stamp_video_header: one receiver's copy, stamp and scramble of a 57-byte first part; the peer
//   copies the same 69 bytes.
// Counters: bytes per second (items_per_second), heap allocations per message (per frame for the
// fan-out, all receivers together).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/server.h"

namespace {

using zav::reference::buffer_item;
using zav::reference::send::connection;
using zav::reference::send::server;

// One mebibyte (1 << 20 = 1048576 bytes) of video payload per message in both control_connection
// benchmarks.
constexpr uint32_t payload_bytes = 1 << 20;
// The bytes one such message puts on the wire: the packet header, a 57-byte first part and the
// payload. Both control_connection benchmarks count this figure per iteration, so their rates
// compare.
constexpr uint64_t wire_bytes = packet_header_size + 57 + payload_bytes;

// Server callbacks that report every media transport and multicast as off and give no multicast
// streams or adapter list. Maintenance comes 300000 ms (five minutes) apart, and its hook does
// nothing.
class quiet_owner : public server::callbacks {
public:
    void on_versions(int32_t, int32_t, int32_t) override {}
    void on_feature_support(bool, bool) override {}
    void on_maintenance() override {}
    uint32_t maintenance_period_ms() override { return 300000; }
    bool tcp_enabled() override { return false; }
    bool tcp_congestion_control() override { return false; }
    bool unicast_enabled() override { return false; }
    bool unicast_congestion_control() override { return false; }
    bool quic_enabled() override { return false; }
    bool multicast_enabled() override { return false; }
    bool multicast_congestion_control() override { return false; }
    const Processing::ZAV::Plugins::Lib::net_address* video_multicast_stream(int32_t, int32_t*) override {
        return nullptr;
    }
    const Processing::ZAV::Plugins::Lib::net_address* audio_multicast_stream(int32_t*) override { return nullptr; }
    const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>* allowed_adapters() override { return nullptr; }
};

// Each caller declares its quiet_owner before the server, so the owner outlives the server that
// holds its address. fanout_zav builds its own server, with the third argument false instead of
// true.
std::unique_ptr<server> make_server(quiet_owner& owner) {
    return std::make_unique<server>(
        std::make_shared<Processing::ZAV::Config::logger>("bench", Processing::ZAV::Config::log_settings{}), &owner,
        true, "bench", "BENCH (bench)", nullptr, true);
}

// Takes the port in host order and converts it with htons. Returns the connected socket, or -1
// after closing it when connect fails.
int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stream recv may return fewer bytes than asked, so this loops until all n arrive. For example,
// n = 100 read as 60 and then 40. It returns false on end of stream (0) or error (negative), and
// whatever it read before that is lost to the caller.
bool read_exact(int fd, void* at, size_t n) {
    auto* p = static_cast<uint8_t*>(at);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Items and bytes are both iterations times bytes per iteration, so items_per_second reads as
// bytes per second. For example, 1000 iterations and 2000 counted allocations give allocs_per_msg
// = 2.0. Zero iterations give 0 rather than a division by zero.
void set_counters(benchmark::State& state, uint64_t bytes_per_iteration, uint64_t allocations) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs_per_msg"] =
        state.iterations() == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// A plain client connects to the server, and a thread counts every byte it reads. One 1 MiB
// message is built once. Each push wraps it in a new item, stamps and prepares it, and queues it
// on the server's only connection. The loop paces pushes against the bytes read, then waits for
// all of them to arrive before it sets the counters.
void control_connection_zav(benchmark::State& state) {
    quiet_owner owner;
    auto srv = make_server(owner);
    const int fd = connect_loopback(srv->port());
    if (fd < 0) return state.SkipWithError("connect");
    // Written only by the drain thread and polled by the pushing thread.
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
            // The thread ends only on end of stream or error, which the shutdown after the loop
            // brings about.
            if (r <= 0) return;
            received += static_cast<uint64_t>(r);
        }
    });
    // The opening messages come first.
    while (received.load() == 0) std::this_thread::yield();
    packet_buffer* message = packet_buffer::create(packet_kind_video, 0, 0, payload_bytes, 0);
    std::memset(message->resize_payload(payload_bytes), 0x5A, payload_bytes);
    // Bytes already read belong to the opening messages and are left out of the window arithmetic.
    const uint64_t start = received.load();
    uint64_t sent = 0;
    // Each push makes a fresh item over the same message and counts it in sent. Its transport and
    // stream mark it as full video on the control connection.
    auto push_one = [&] {
        buffer_item* item = buffer_item::create(message);
        item->transport = buffer_item::control;
        item->stream = buffer_item::full_video;
        // Stamped and scrambled as frame distribution does for a receiver of the current versions.
        connection::stamp_item(*item, video_version_current);
        // prepared records whether prepare_item succeeded: 1 or 0.
        item->prepared = connection::prepare_item(*item) ? 1 : 0;
        srv->for_each_connection([&](connection& c) { c.push(item); });
        ++sent;
    };
    // At most two messages queued: the connection thins video queued deeper than that on average.
    auto wait_window = [&] {
        while (received.load() - start + 2 * wire_bytes < sent * wire_bytes) std::this_thread::yield();
    };
    // Eight paced pushes run before the allocation baseline and the timed loop, so the first
    // pushes fall outside both.
    for (int i = 0; i < 8; ++i) {
        wait_window();
        push_one();
    }
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t measured = 0;
    for (auto _ : state) {
        wait_window();
        push_one();
        ++measured;
    }
    while (received.load() - start < sent * wire_bytes) std::this_thread::yield();
    set_counters(state, wire_bytes, zav_bench::allocations() - allocations_before);
    // The message is released only after all its bytes have been read.
    message->release();
    // Shutdown makes the drain thread's blocked recv return. The socket is closed only after the
    // join, so the descriptor is not closed while the thread still reads it.
    shutdown(fd, SHUT_RDWR);
    drain.join();
    close(fd);
    srv->stop();
}

// A loopback socket pair built by hand. The listener binds to port 0, so the kernel picks a port,
// which getsockname then reads back. The connect completes before accept because the listen
// backlog holds it.
void control_connection_tcp_socket(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const int writer = connect_loopback(ntohs(a.sin_port));
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t r = recv(reader, buffer.data(), buffer.size(), 0);
            if (r <= 0) return;
            received += static_cast<uint64_t>(r);
        }
    });
    // Dummy bytes the size of the zav message's header and first part.
    std::vector<uint8_t> header(packet_header_size + 57, 0x11);
    std::vector<uint8_t> payload(payload_bytes, 0x5A);
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t sent = 0;
    for (auto _ : state) {
        // The iovecs are rebuilt each iteration because the partial-write handling below moves
        // their base and length.
        iovec pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
        size_t left = wire_bytes;
        int first = 0;
        // writev may write only part of the two pieces. Each return skips the pieces it finished
        // and trims the one it cut. For example, with a header of H bytes and a return of H +
        // 1000, piece 0 is skipped and piece 1 starts 1000 bytes in.
        while (left > 0) {
            const ssize_t w = writev(writer, pieces + first, 2 - first);
            if (w <= 0) break;
            left -= static_cast<size_t>(w);
            size_t done = static_cast<size_t>(w);
            while (done > 0) {
                if (done >= pieces[first].iov_len) {
                    done -= pieces[first].iov_len;
                    ++first;
                } else {
                    pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
                    pieces[first].iov_len -= done;
                    done = 0;
                }
            }
        }
        sent += wire_bytes;
    }
    while (received.load() < sent) std::this_thread::yield();
    set_counters(state, wire_bytes, zav_bench::allocations() - allocations_before);
    // Shutdown and close give the drain thread end of stream, so the join returns.
    shutdown(writer, SHUT_RDWR);
    close(writer);
    drain.join();
    close(reader);
}

// Each iteration opens a new connection and reads one whole message. The header comes first, then
// as many bytes as its first part and payload sizes add up to. Then the connection is closed.
void connect_first_message_zav(benchmark::State& state) {
    quiet_owner owner;
    auto srv = make_server(owner);
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int fd = connect_loopback(srv->port());
        uint8_t wire[packet_header_size];
        if (fd < 0 || !read_exact(fd, wire, sizeof wire)) return state.SkipWithError("no version message");
        const packet_header h = packet_header::read(wire);
        // The rest of the message's size comes only from the header just read.
        std::vector<uint8_t> rest(h.first_part_size + h.payload_size);
        if (!read_exact(fd, rest.data(), rest.size())) return state.SkipWithError("short version message");
        // Overwritten each iteration. The counters assume that every version message has the size
        // of the last one.
        bytes = sizeof wire + rest.size();
        close(fd);
        // Connections end asynchronously; keep well below the server's limit.
        if (state.iterations() % 64 == 0) {
            while (srv->connection_count() > 32) std::this_thread::yield();
        }
    }
    set_counters(state, bytes, zav_bench::allocations() - allocations_before);
    srv->stop();
}

// The peer is an accepting thread. It writes 100 bytes of 0x33 to each connection and closes it.
// The timed loop connects and reads exactly those 100 bytes.
void connect_first_message_tcp_socket(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 128);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    // Set after the loop, so a connection accepted during teardown is closed without a write and
    // the thread exits.
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        const std::vector<uint8_t> hundred(100, 0x33);
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0 || stop.load()) {
                if (fd >= 0) close(fd);
                return;
            }
            // The bytes are sent before the close, so the client reads all 100 before it sees end
            // of stream.
            send(fd, hundred.data(), hundred.size(), MSG_NOSIGNAL);
            close(fd);
        }
    });
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        const int fd = connect_loopback(ntohs(a.sin_port));
        uint8_t bytes[100];
        if (fd < 0 || !read_exact(fd, bytes, sizeof bytes)) return state.SkipWithError("no bytes");
        close(fd);
    }
    set_counters(state, 100, zav_bench::allocations() - allocations_before);
    stop = true;
    // Shutting down the listening socket makes the blocked accept return, so the join can finish.
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

// A receiver's control text as the receiver writes it: scrambled, NUL-terminated.
bool send_control_text(int fd, const std::string& text, uint16_t header_version) {
    // Builds the message from the text, with header_version as given by the caller: 1 and 3 in
    // fanout_zav.
    packet_buffer* m = zav::reference::send::make_metadata_message(text, 0, header_version, false);
    if (m == nullptr) return false;
    // Runs before the copy below, so the bytes taken from wire_header() are the ones in place
    // after it.
    packet_header_prepare(*m, nullptr, {}, {});
    // Copies the wire header, the message's header data and part 0 into one buffer, which goes out
    // in a single send.
    std::vector<uint8_t> wire(m->wire_header(), m->wire_header() + packet_header_size);
    wire.insert(wire.end(), m->header_data(), m->header_data() + m->header_size());
    wire.insert(wire.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    m->release();
    // A short send counts as a failure just like an error.
    return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// Reads whole messages off one socket and counts the video ones.
struct message_reader {
    // The caller sets fd before start(). The thread reads only that socket until end of stream or
    // error.
    int fd = -1;
    std::atomic<uint64_t> video{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            // A 256 KiB buffer, reused. Longer bodies are read in chunks and thrown away.
            std::vector<uint8_t> body(1 << 18);
            for (;;) {
                uint8_t wire[packet_header_size];
                if (!read_exact(fd, wire, sizeof wire)) return;
                const packet_header h = packet_header::read(wire);
                // Summed in 64 bits, so two 32-bit sizes cannot overflow.
                uint64_t left = uint64_t{h.first_part_size} + h.payload_size;
                while (left > 0) {
                    const ssize_t r = recv(fd, body.data(), std::min<uint64_t>(left, body.size()), 0);
                    if (r <= 0) return;
                    left -= static_cast<uint64_t>(r);
                }
                // Counted only once the whole body has been consumed. A count of k means k video
                // messages have been read in full. The release pairs with the acquire loads in
                // fanout_zav.
                if (h.kind == packet_kind_video) video.fetch_add(1, std::memory_order_release);
            }
        });
    }
};

// Reads and counts bytes off one socket.
struct byte_reader {
    // Like message_reader, but it counts raw bytes and has no message framing.
    int fd = -1;
    std::atomic<uint64_t> bytes{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 18);
            for (;;) {
                const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
                if (r <= 0) return;
                // The release pairs with the acquire loads of the tcp_socket fan-out's window and
                // final wait.
                bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_release);
            }
        });
    }
};

// Spins with yield and has no time-out. It returns only once done() is true.
template <class Done>
void wait_until(Done done) {
    while (!done()) std::this_thread::yield();
}

// Starts N plain clients. Each sends two control texts, version and enabled streams, and then
// reads on its own thread. Sending begins only once every connection reports video enabled and
// ready. Each iteration hands the same one-frame pack to the server, paced by the slowest reader.
// The counters are set after every reader has received every frame.
void fanout_zav(benchmark::State& state, int receivers) {
    quiet_owner owner;
    auto srv = std::make_unique<server>(
        std::make_shared<Processing::ZAV::Config::logger>("bench", Processing::ZAV::Config::log_settings{}), &owner,
        false, "bench", "BENCH (bench)", nullptr, true);
    packet_buffer* frame = server::make_standby_picture(true);
    if (frame == nullptr) return state.SkipWithError("no 1080p picture");
    // The size of one frame on the wire: the packet header, the header data and the payload size
    // from the frame's header.
    const uint64_t frame_bytes = packet_header_size + frame->header_size() + frame->header().payload_size;
    std::vector<std::unique_ptr<message_reader>> readers;
    for (int i = 0; i < receivers; ++i) {
        auto r = std::make_unique<message_reader>();
        r->fd = connect_loopback(srv->port());
        if (r->fd < 0 || !send_control_text(r->fd, "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1) ||
            !send_control_text(r->fd, "<zav_enabled_streams video=\"true\" tvk_skip_block=\"true\"/>", 3)) {
            // The frame is released on this early exit too.
            frame->release();
            return state.SkipWithError("connect");
        }
        r->start();
        readers.push_back(std::move(r));
    }
    // Counts connections whose snapshot shows video both enabled and ready. It waits until that
    // count equals receivers.
    wait_until([&] {
        size_t ready = 0;
        srv->for_each_connection([&](connection& c) {
            const auto st = c.state_snapshot();
            ready += st.video_enabled && st.video_ready ? 1 : 0;
        });
        return ready == static_cast<size_t>(receivers);
    });
    zav::reference::buffer_pack pack;
    // The frame sits only in the full-quality slot, so each send distributes that one picture.
    pack.slots[zav::reference::buffer_pack::full_key] = frame;
    pack.owns = 0;
    uint64_t sent = 0;
    // At most two frames ahead of the slowest reader: the connections thin video queued deeper.
    auto wait_window = [&] {
        // Before each send, every reader must have finished at least sent - 1 frames. For example,
        // at sent = 4 a reader at 2 gives 3 < 4, so the wait goes on.
        wait_until([&] {
            for (const auto& r : readers) {
                if (r->video.load(std::memory_order_acquire) + 1 < sent) return false;
            }
            return true;
        });
    };
    // Four paced sends run before the allocation baseline and the timed loop.
    for (int i = 0; i < 4; ++i) {
        wait_window();
        srv->send(pack, nullptr);
        ++sent;
    }
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        wait_window();
        srv->send(pack, nullptr);
        ++sent;
    }
    wait_until([&] {
        for (const auto& r : readers) {
            if (r->video.load(std::memory_order_acquire) < sent) return false;
        }
        return true;
    });
    // Bytes per iteration cover every receiver. For example, at x10 one iteration counts ten
    // frames' worth.
    set_counters(state, frame_bytes * static_cast<uint64_t>(receivers), zav_bench::allocations() - allocations_before);
    // Every socket is shut down before any join, so no reader thread stays blocked while another
    // is awaited.
    for (auto& r : readers) shutdown(r->fd, SHUT_RDWR);
    for (auto& r : readers) {
        r->thread.join();
        close(r->fd);
    }
    // The server stops before the frame is released.
    srv->stop();
    frame->release();
}

// Copies the same stand-by frame into plain bytes. The head is the wire header plus the header
// data, and the payload is every non-null part joined in order. The timed loop writes them with
// writev to N socket pairs, each drained by a byte counter. Unlike fanout_zav, it has no warm-up
// sends before the baseline.
void fanout_tcp_socket(benchmark::State& state, int receivers) {
    packet_buffer* frame = server::make_standby_picture(true);
    if (frame == nullptr) return state.SkipWithError("no 1080p picture");
    std::vector<uint8_t> head(frame->wire_header(), frame->wire_header() + packet_header_size);
    head.insert(head.end(), frame->header_data(), frame->header_data() + frame->header_size());
    std::vector<uint8_t> payload_bytes;
    for (uint32_t i = 0; i < frame->part_count(); ++i) {
        if (frame->part_data(i) != nullptr)
            payload_bytes.insert(payload_bytes.end(), frame->part_data(i), frame->part_data(i) + frame->part_size(i));
    }
    const uint8_t* payload = payload_bytes.data();
    const size_t payload_size = payload_bytes.size();
    // Computed from the copied bytes rather than from the header's payload size.
    const uint64_t frame_bytes = head.size() + payload_size;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 128);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    std::vector<int> writers;
    std::vector<std::unique_ptr<byte_reader>> readers;
    const int one = 1;
    // Each connect is followed by its accept, so writer i and reader i are the two ends of one
    // connection.
    for (int i = 0; i < receivers; ++i) {
        writers.push_back(connect_loopback(ntohs(a.sin_port)));
        setsockopt(writers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto r = std::make_unique<byte_reader>();
        r->fd = accept(listener, nullptr, nullptr);
        r->start();
        readers.push_back(std::move(r));
    }
    close(listener);
    uint64_t sent = 0;
    // Writes the whole frame to each writer in turn. On a write error the lambda returns before
    // ++sent, so that frame is not counted.
    auto write_frame = [&] {
        for (const int fd : writers) {
            iovec pieces[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(payload), payload_size}};
            int first = 0;
            // Repeats until both pieces are out, with the same partial-write bookkeeping as the
            // control-connection peer. The first < 2 guard keeps a completed write from indexing
            // past the two iovecs.
            while (first < 2) {
                const ssize_t w = writev(fd, pieces + first, 2 - first);
                if (w <= 0) return;
                size_t done = static_cast<size_t>(w);
                while (done > 0 && first < 2) {
                    if (done >= pieces[first].iov_len) {
                        done -= pieces[first].iov_len;
                        ++first;
                    } else {
                        pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
                        pieces[first].iov_len -= done;
                        done = 0;
                    }
                }
            }
        }
        ++sent;
    };
    // Before each write, every reader must be within one frame's bytes of all frames sent so far.
    auto wait_window = [&] {
        wait_until([&] {
            for (const auto& r : readers) {
                if (r->bytes.load(std::memory_order_acquire) + frame_bytes < sent * frame_bytes) return false;
            }
            return true;
        });
    };
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        wait_window();
        write_frame();
    }
    wait_until([&] {
        for (const auto& r : readers) {
            if (r->bytes.load(std::memory_order_acquire) < sent * frame_bytes) return false;
        }
        return true;
    });
    set_counters(state, frame_bytes * static_cast<uint64_t>(receivers), zav_bench::allocations() - allocations_before);
    // Shutting down and closing each writer gives its reader end of stream, so the joins below
    // return.
    for (const int fd : writers) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (auto& r : readers) {
        r->thread.join();
        close(r->fd);
    }
    frame->release();
}

}  // namespace

// One receiver's copy of a video message: item, stamp at version 5, stream word and quality
// timestamp, scrambling of the 12-byte header and the 57-byte first part.
void stamp_video_header_zav(benchmark::State& state) {
    // A 64-byte video message whose header data is filled with 7. The loop never changes it, so
    // every iteration starts from the same bytes.
    packet_buffer* m = packet_buffer::create(packet_kind_video, 0, 0, 64, 0);
    m->resize_payload(64);
    std::memset(m->header_data(), 7, m->header_size());
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        buffer_item* item = buffer_item::create(m);
        connection::stamp_item(*item, 5);
        // Little-endian stores into the item's own copy of the first part, at offsets 28 (4 bytes)
        // and 32 (8 bytes), both inside its 57 bytes.
        zav_le::store32(item->first_part_copy.data() + 28, 0);
        zav_le::store64(item->first_part_copy.data() + 32, 12345);
        // Keeps prepare_item's result alive, so the call cannot be dropped.
        benchmark::DoNotOptimize(connection::prepare_item(*item));
        // Each item created in an iteration is finished in that same iteration.
        buffer_item::finish(item);
    }
    set_counters(state, packet_header_size + 57, zav_bench::allocations() - allocations_before);
    m->release();
}

void stamp_video_header_memcpy(benchmark::State& state) {
    // Zeroed source. The destination needs no initial value because each copy overwrites all of
    // it.
    uint8_t source[packet_header_size + 57] = {};
    uint8_t destination[packet_header_size + 57];
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        // The source may have changed and the destination is read: the copy cannot be dropped or
        // hoisted out of the loop.
        benchmark::DoNotOptimize(source);
        std::memcpy(destination, source, sizeof destination);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
    set_counters(state, sizeof destination, zav_bench::allocations() - allocations_before);
}

BENCHMARK(stamp_video_header_zav)->Name("stamp_video_header/zav");
BENCHMARK(stamp_video_header_memcpy)->Name("stamp_video_header/memcpy");
// Real time, because the work happens on other threads: drain, readers and the server's own.
// MinTime(1.0) gives each case at least one second.
BENCHMARK(control_connection_zav)->Name("control_connection_1mib/zav")->UseRealTime()->MinTime(1.0);
BENCHMARK(control_connection_tcp_socket)->Name("control_connection_1mib/tcp_socket")->UseRealTime()->MinTime(1.0);
BENCHMARK(connect_first_message_zav)->Name("connect_first_message/zav")->UseRealTime()->MinTime(1.0);
BENCHMARK(connect_first_message_tcp_socket)->Name("connect_first_message/tcp_socket")->UseRealTime()->MinTime(1.0);

namespace {

// Each fan-out size next to its peer.
const bool fanout_registered = [] {
    // Registers zav and tcp_socket for 1, 10 and 50 receivers, as "fanout_1080p_xN/zav" and
    // "/tcp_socket". N is passed to each function as its receivers argument.
    for (const int receivers : {1, 10, 50}) {
        const std::string name = "fanout_1080p_x" + std::to_string(receivers);
        benchmark::RegisterBenchmark((name + "/zav").c_str(), fanout_zav, receivers)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark((name + "/tcp_socket").c_str(), fanout_tcp_socket, receivers)
            ->UseRealTime()
            ->MinTime(1.0);
    }
    // The value itself goes unused. The lambda runs during this file's dynamic initialization,
    // like the BENCHMARK lines above.
    return true;
}();

}  // namespace
