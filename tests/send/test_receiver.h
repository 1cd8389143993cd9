// A receiver's end of one control connection, for sender tests: connects over loopback, writes
// control texts scrambled as a receiver does, and reads, unscrambles and keeps everything the sender
// writes. It can also open the media inputs it offers (multi-TCP, UDP unicast, QUIC) and collect what
// arrives on them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/packet_header.h"
#include "tests/support/packet_sinks.h"
#include "tests/support/quic_sink.h"
#include "transport/quic/quic_receiver.h"
#include "transport/tcp/tcp_receive.h"
#include "transport/udp/udp_receiver.h"

namespace zav::testing {

struct received_message {
    packet_header header;  // as received (scrambled bit included)
    std::vector<uint8_t> first_part;
    std::vector<uint8_t> payload;
    // The payload up to its NUL.
    std::string text() const;
};

class test_receiver {
public:
    test_receiver() = default;
    ~test_receiver();
    test_receiver(const test_receiver&) = delete;
    test_receiver& operator=(const test_receiver&) = delete;

    // Connects to 127.0.0.1:port (or the address set_sender gave) and starts reading; from another
    // loopback address (another host to the sender) when from is given.
    bool connect(uint16_t port, const char* from = nullptr);
    // The sender's IPv4 address for the next connect, for a sender on another host.
    void set_sender(const std::string& address) { sender_ = address; }
    // The socket's receive buffer for the next connect (0: the system's), so a receiver that does not
    // read holds the sender's writes up soon.
    void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }
    // Connects without reading (a receiver that never reads).
    bool connect_without_reading(uint16_t port, const char* from = nullptr);
    // A control text as a receiver sends it: metadata, scrambled, NUL-terminated. header_version 1 for
    // zav_version, 3 otherwise.
    bool send_text(const std::string& text, uint16_t header_version = 3);
    // Raw bytes on the control connection.
    bool send_raw(const void* bytes, size_t n);
    // The opening texts of a receiver that takes the given media over the control connection.
    bool send_opening(bool video, bool audio);
    void close();

    // Waits until at least n messages arrived.
    bool wait_for_messages(size_t n, std::chrono::milliseconds limit);
    // Waits until a message whose text begins with prefix arrived; its index, or -1.
    int wait_for_text(const std::string& prefix, std::chrono::milliseconds limit, size_t from = 0);
    // Waits until the sender closed the connection.
    bool wait_for_close(std::chrono::milliseconds limit);
    bool closed_by_sender();
    std::vector<received_message> messages();
    size_t message_count();
    uint16_t local_port() const { return local_port_; }
    int socket() const { return fd_; }

private:
    void read_loop();
    bool read_exact(void* at, size_t n);

    int fd_ = -1;
    uint16_t local_port_ = 0;
    std::string sender_ = "127.0.0.1";
    int receive_buffer_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<received_message> messages_;
    bool ended_ = false;
};

// A receiver message on the wire: header (version, kind, sizes), first part, payload (the text, then
// zeros); scrambled when asked (then version must allow it).
std::vector<uint8_t> wire_message(const std::string& text, uint32_t first_part_size, uint32_t payload_size,
                                  uint16_t version, uint16_t kind, bool scramble);

// The transport a receiver offers for a medium.
enum class offer { control, tcp, udp, quic };
// The sender's video slot that an offer of tcp, udp or quic reaches.
int video_slot(offer kind);
// The offer as a suite parameter's name: "Control", "MultiTcp", "UdpUnicast", "Quic".
std::string offer_name(const ::testing::TestParamInfo<offer>& info);

// One medium's input at a receiver: listens on the transport it offers and collects what arrives.
struct media_input {
    assembling_sink sink;
    zav::testing::recording_sink quic_sink;
    std::unique_ptr<ZAV_tcp::receive> tcp;
    std::unique_ptr<ZAV_multicast::receive> udp;
    std::unique_ptr<ZAV_quic::receive_type> quic;
    uint32_t port = 0;
    uint32_t id = 0;

    // Opens the input (nothing for the control connection); false when it could not.
    bool open(offer kind, uint32_t stream_id);
    // The zav_enabled_streams attributes that offer it for "video" or "audio".
    std::string attributes(offer kind, const char* medium) const;
    // The first message's wire bytes (scrambled, as sent), when one arrived in time.
    bool wait_wire(offer kind, std::vector<uint8_t>& wire, std::chrono::milliseconds limit);
};

}  // namespace zav::testing
