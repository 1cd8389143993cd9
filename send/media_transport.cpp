/*
 * Wraps the transport library's UDP unicast, TCP and QUIC senders as media_sender objects, created
 * through the single network_factory that network_transports returns. The UDP and QUIC senders
 * send the message already packetized into the buffer item during distribution. The TCP sender
 * gathers the item's parts and packetizes them itself at send time. Once a send returns true, the
 * item is finished when the transport is done with it. A send returning false leaves the item with
 * the caller.
 */
#include "send/media_transport.h"

#include <arpa/inet.h>

#include <exception>

#include "foundation/buffer_item.h"
#include "foundation/packet_buffer.h"
#include "transport/quic/quic_sender.h"
#include "transport/tcp/tcp_send.h"
#include "transport/udp/udp_sender.h"

namespace zav::reference::send {

namespace {

// Addresses arrive in network byte order, while address_v4 takes host order.
asio::ip::address to_address(uint32_t network_order) { return asio::ip::address_v4(ntohl(network_order)); }

// A completion that finishes the item first: what UDP and multi-TCP report has left the item's pieces.
media_sender::completion_type finishing(buffer_item* item, media_sender::completion_type completion) {
    // An empty completion is allowed and simply skipped.
    return [item, completion = std::move(completion)](bool ok) {
        buffer_item::finish(item);
        if (completion) completion(ok);
    };
}

class udp_unicast_sender final : public media_sender {
public:
    explicit udp_unicast_sender(std::unique_ptr<ZAV_multicast::send> sender) : sender_(std::move(sender)) {}
    // The rate is unused: unicast UDP goes out unpaced with {0, 0}.
    bool send(buffer_item* item, uint64_t, completion_type completion) override {
        auto message = std::static_pointer_cast<ZAV_multicast::send::send_message_t>(item->udp_message);
        if (!message) return false;
        (*sender_)(std::move(message), {0, 0}, finishing(item, std::move(completion)));
        return true;
    }

private:
    std::unique_ptr<ZAV_multicast::send> sender_;
};

class tcp_sender final : public media_sender {
public:
    explicit tcp_sender(std::unique_ptr<ZAV_tcp::send> sender)
        : sender_(std::move(sender)), packetizer_(std::make_unique<ZAV_tcp::send::packetize>(*sender_)) {}
    // packetizer_ is built from *sender_ and is dropped before it.
    ~tcp_sender() override {
        packetizer_.reset();
        sender_.reset();
    }
    bool send(buffer_item* item, uint64_t rate, completion_type completion) override {
        std::shared_ptr<ZAV_tcp::send::send_message_t> message;
        try {
            // Gathering and packetizing can throw. That, or an empty part list, counts as a
            // refused send and leaves the item untouched.
            const std::vector<packet_part> parts = packet_buffer::gather_parts(*item);
            if (parts.empty()) return false;
            message = (*packetizer_)(parts);
        } catch (const std::exception&) {
            return false;
        }
        if (!message) return false;
        sender_->queue_message(std::move(message), rate, finishing(item, std::move(completion)));
        return true;
    }
    uint64_t unsent_bytes() override { return sender_->unsent_bytes(); }
    void cancel() override { sender_->cancel(); }

private:
    std::unique_ptr<ZAV_tcp::send> sender_;
    std::unique_ptr<ZAV_tcp::send::packetize> packetizer_;
};

class quic_sender final : public media_sender {
public:
    explicit quic_sender(std::unique_ptr<ZAV_quic::send_type> sender) : sender_(std::move(sender)) {}
    bool send(buffer_item* item, uint64_t rate, completion_type completion) override {
        auto message = std::static_pointer_cast<ZAV_quic::send_type::send_message_t>(item->quic_message);
        // The 64-bit rate goes to the library split into its low and high 32 bits, so
        // 0x0000000200000003 becomes {3, 2}.
        if (!message) return false;
        // The outcome may come before the QUIC library lets go of the pieces: the item goes only then.
        if (!(*sender_)(message, {static_cast<int>(rate & 0xFFFFFFFFu), static_cast<int>(rate >> 32)},
                        std::move(completion), [item] { buffer_item::finish(item); })) {
            // A refused message finishes the item at once, yet true is still returned, so the
            // caller treats the item as taken either way.
            buffer_item::finish(item);
        }
        return true;
    }
    void begin_close(std::chrono::steady_clock::time_point limit) override {
        // time_point::max() asks for the library's default close limit.
        sender_->begin_close(limit == std::chrono::steady_clock::time_point::max() ? orv_quic::default_close_limit
                                                                                   : limit);
    }

private:
    std::unique_ptr<ZAV_quic::send_type> sender_;
};

class network_factory final : public transport_factory {
public:
    // Any failure to build or open a sender, and any exception, gives null.
    std::unique_ptr<media_sender> create(media_transport kind, const media_sender_settings& s) override {
        try {
            switch (kind) {
                case media_transport::udp_unicast: {
                    auto sender =
                        ZAV_multicast::send::send_unicast(to_address(s.address), s.port, s.stream_id, s.adapters);
                    if (!sender || sender->open_failed()) return nullptr;
                    return std::make_unique<udp_unicast_sender>(std::move(sender));
                }
                case media_transport::tcp: {
                    ZAV_tcp::send::settings settings;
                    settings.destination = to_address(s.address);
                    settings.source = to_address(s.source);
                    settings.port = s.port;
                    // 2500000 µs is 2.5 s.
                    settings.connect_timeout_us = 2500000;
                    settings.allowed_adapters = s.adapters;
                    auto sender = std::make_unique<ZAV_tcp::send>(settings);
                    if (sender->is_closed()) return nullptr;
                    return std::make_unique<tcp_sender>(std::move(sender));
                }
                case media_transport::quic: {
                    ZAV_quic::send_type::config_unicast_type config;
                    config.address = to_address(s.address);
                    config.port = s.port;
                    // The QUIC prefix is derived from the stream id.
                    config.prefix = ZAV_quic::derive_id(s.stream_id);
                    config.allowed_subnets = s.adapters;
                    config.abandon = s.abandon;
                    auto sender = std::make_unique<ZAV_quic::send_type>(config);
                    if (sender->has_failed()) return nullptr;
                    return std::make_unique<quic_sender>(std::move(sender));
                }
            }
        } catch (const std::exception&) {}
        return nullptr;
    }
};

}  // namespace

transport_factory& network_transports() {
    // Created on the first call; C++ runs this initialization only once, even when first calls
    // happen concurrently.
    static network_factory factory;
    return factory;
}

}  // namespace zav::reference::send
