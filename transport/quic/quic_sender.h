// The sending end of a QUIC media stream: picks a local address, gets a stream to the receiver's QUIC
// server from the connection manager, writes the 16-byte prefix first and then each message as a
// u32 length and its parts. At most 20 sends are in flight; a send that finds no room within 16 ms
// fails, and so does the object from then on. Construction waits for the connection's handshake
// (up to the handshake idle time-out, or until the abandon signal of the configuration is raised);
// destruction closes the stream as orv_quic_connection.h says (a receiver still taking data gets it, up
// to the close's limit; one that stopped answering costs the close wait).
//
// A send has two ends. Its completion reports the outcome: done once the receiver acknowledged every
// byte, failed otherwise, at the latest when this object's destruction returns, so its owner never waits
// for a receiver that is gone. Its parts, though, stay in the QUIC library's hands until it lets go of
// them (it sends lost bytes again until the stream or connection ends), which for a receiver cut off can
// be long after: what keeps them alive (the message, and the owner the caller hands in) is released only
// then, on a QUIC library thread, possibly after the caller and whatever made the message have ended. So
// the parts must live on by themselves until that release, and the release must touch nothing that
// ends before it.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

#include "foundation/abandon_signal.h"
#include "foundation/local_interfaces.h"
#include "transport/quic/quic_device.h"
#include "transport/quic/quic_stream_prefix.h"
#include "transport/quic/wrapper/orv_quic_connection.h"

namespace ZAV_quic {

inline constexpr int32_t quic_send_credits = 20;
inline constexpr int quic_send_credit_wait_ms = 16;

class send_type {
public:
    struct config_unicast_type {
        asio::ip::address address;
        uint16_t port = 0;
        stream_prefix prefix{};
        std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> allowed_subnets;
        // Raised from another thread, it ends the wait for the connection's handshake (the object is
        // then failed). Optional.
        std::shared_ptr<Processing::ZAV::Plugins::Lib::abandon_signal> abandon;
    };

    class packetize_type {
    public:
        static constexpr uint32_t max_buffers = 8;  // the length and up to 7 parts

        struct send_message_t {
            uint32_t buffer_count = 0;
            std::array<uint32_t, max_buffers> buffer_lengths{};
            uint32_t length = 0;  // the body length, sent little-endian as the 4-byte header
            std::array<const uint8_t*, max_buffers> buffers{};
            std::function<void(bool)> completion;
            // More than 7 parts, or a body beyond the system's message limit: the send is refused.
            bool oversized = false;
            uint8_t header[4] = {};
        };

        // (message index, part index) -> (pointer, length); a null pointer ends the parts of a message,
        // and for part 0 the messages.
        using part_provider = std::function<std::pair<const uint8_t*, uint32_t>(size_t, size_t)>;

        void operator()(std::vector<std::shared_ptr<send_message_t>>& messages, const part_provider& provider) const;
    };
    using send_message_t = packetize_type::send_message_t;

    explicit send_type(const config_unicast_type& config);
    ~send_type();
    send_type(const send_type&) = delete;
    send_type& operator=(const send_type&) = delete;

    bool has_failed() const { return state_->failed.load(); }
    // Starts the send of one message; completion runs once with its outcome. False (after completing
    // with false) when the object has failed or no credit came in time. When true, release_parts
    // (optional) runs once the library no longer reads the message's parts, which may be after the
    // completion, after this object's end and after its caller's, on a QUIC library thread; until then
    // the parts (and the message) must stay valid. When false, it does not run: the parts are the
    // caller's at once.
    bool operator()(const std::shared_ptr<send_message_t>& message, std::pair<int, int> unused,
                    std::function<void(bool)> completion, std::function<void()> release_parts = nullptr);
    // Asks the stream's end once every send is delivered, not waiting: the destruction that follows waits
    // for a receiver that is gone only what is left of the close wait, so the streams of one receiver
    // closed together wait for it once, and for one still taking data until limit at most (by default
    // the close limit of orv_quic_connection.h). No send may follow.
    void begin_close(std::chrono::steady_clock::time_point limit = orv_quic::default_close_limit);

    // The local address chosen for a receiver address (0.0.0.0 when any will do).
    static asio::ip::address choose_local_address(
        const asio::ip::address& receiver, const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>& subnets,
        const std::vector<Processing::ZAV::Plugins::Lib::interface_entry>& interfaces);

private:
    bool take_credit();
    void give_credit();

    struct in_flight;
    // Shared with the library's completions, which may outlive this object.
    struct state {
        std::atomic<bool> failed{true};
        std::atomic<int32_t> credits{quic_send_credits};
        std::counting_semaphore<> semaphore{0};
        // The sends whose outcome is not reported yet (at most the credits and the prefix).
        std::mutex mutex;
        std::vector<in_flight*> unreported;
    };
    // Hands one send to the stream; its outcome is reported through finish or the destruction.
    void start(in_flight* flight, uint32_t count, const uint8_t* const* parts, const uint32_t* lengths);
    // The library let go of a send's parts: reports its outcome unless that was done, then releases it.
    static void finish(in_flight* flight, bool ok);

    std::shared_ptr<state> state_;
    std::shared_ptr<details::device_impl_type> device_;
    orv_quic::stream_type stream_;
    std::chrono::steady_clock::time_point close_limit_ = orv_quic::default_close_limit;
};

}  // namespace ZAV_quic
