// A fake sender owner that records every report, and fake media transports, for send-server tests.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/little_endian.h"
#include "foundation/net_address.h"
#include "foundation/packet_buffer.h"
#include "foundation/received_payload.h"
#include "send/media_transport.h"
#include "send/server.h"

namespace zav::testing {

class fake_owner : public zav::reference::send::server::callbacks {
public:
    // Switches the connections ask about.
    bool tcp = true;
    bool unicast = true;
    bool quic = true;
    bool multicast = false;
    uint32_t period_ms = 300000;  // read once when the server starts

    struct metadata_call {
        uint64_t timecode;
        std::string text;
    };

    void on_metadata(const uint8_t* timecode, const char* text) override {
        record([&] { metadata.push_back({zav_le::load64(timecode), text}); });
    }
    // Receivers' texts as handed on (kept when keep_received is set), then recorded as above.
    void on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) override {
        if (keep_received) record([&] { received.push_back(text); });
        callbacks::on_received_metadata(timecode, std::move(text));
    }
    void on_tally(bool program, bool preview) override {
        record([&] { tally.push_back({program, preview}); });
    }
    void on_connection_count(uint32_t count) override {
        record([&] { counts.push_back(count); });
    }
    void on_receiver_counts(int32_t proxy, int32_t full, int32_t audio) override {
        record([&] {
            receivers = {proxy, full, audio};
            ++receiver_count_reports;
        });
    }
    void on_keyframe_request(int32_t stream) override {
        record([&] { keyframe_requests.push_back(stream); });
    }
    void on_versions(int32_t video, int32_t audio, int32_t metadata_version) override {
        record([&] { versions.push_back({video, audio, metadata_version}); });
    }
    void on_feature_support(bool skip, bool short_dc) override {
        record([&] { features.push_back({skip, short_dc}); });
    }
    void on_maintenance() override {
        record([&] { ++maintenance_calls; });
    }
    uint32_t maintenance_period_ms() override { return period_ms; }
    bool tcp_enabled() override { return tcp; }
    bool tcp_congestion_control() override { return false; }
    bool unicast_enabled() override { return unicast; }
    bool unicast_congestion_control() override { return false; }
    bool quic_enabled() override { return quic; }
    bool multicast_enabled() override { return multicast; }
    bool multicast_congestion_control() override { return false; }
    // The multicast destinations (proxy, full quality, audio) while has_multicast_streams is set.
    const Processing::ZAV::Plugins::Lib::net_address* video_multicast_stream(int32_t stream, int32_t* ttl) override {
        return multicast_stream(stream == 1 ? 1 : 0, ttl);
    }
    const Processing::ZAV::Plugins::Lib::net_address* audio_multicast_stream(int32_t* ttl) override {
        return multicast_stream(2, ttl);
    }
    const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>* allowed_adapters() override { return &adapters; }

    // Waits until pred (called under the owner's lock) holds.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<metadata_call> metadata;
    bool keep_received = false;  // set before the server starts
    std::vector<std::shared_ptr<received_payload>> received;
    std::vector<std::pair<bool, bool>> tally;
    std::vector<uint32_t> counts;
    std::array<int32_t, 3> receivers{};
    int receiver_count_reports = 0;
    std::vector<int32_t> keyframe_requests;
    std::vector<std::array<int32_t, 3>> versions;
    std::vector<std::pair<bool, bool>> features;
    int maintenance_calls = 0;
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> adapters;
    // Set before the server starts; read by its threads.
    bool has_multicast_streams = false;
    std::array<Processing::ZAV::Plugins::Lib::net_address, 3> multicast_streams;
    std::array<int32_t, 3> multicast_ttls{1, 1, 1};

    // Destinations on group_prefix.1-3 (ports port..port+2, ids id..id+2).
    void set_multicast_streams(const std::string& group_prefix, uint16_t port, uint32_t id) {
        for (int i = 0; i < 3; ++i) {
            auto& d = multicast_streams[i];
            d.address = asio::ip::make_address(group_prefix + "." + std::to_string(i + 1));
            d.port = port + i;
            d.stream_id = id + i;
            d.endpoint_text = Processing::ZAV::Plugins::Lib::format_address(d.address, static_cast<int>(d.port));
            d.id_text = std::to_string(d.stream_id);
        }
        has_multicast_streams = true;
    }

private:
    const Processing::ZAV::Plugins::Lib::net_address* multicast_stream(int i, int32_t* ttl) {
        if (!has_multicast_streams) return nullptr;
        if (ttl != nullptr) *ttl = multicast_ttls[i];
        return &multicast_streams[i];
    }
    template <class F>
    void record(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

// Media senders that record what they are given and complete at once with the factory's verdict.
class fake_transports : public zav::reference::send::transport_factory {
public:
    using media_transport = zav::reference::send::media_transport;

    struct sent {
        media_transport kind;
        uint16_t packet_kind;
        uint32_t stream;
        std::vector<uint8_t> header;
        bool udp_form = false;  // the item came with its UDP packetized form
        bool quic_form = false;
    };

    class sender : public zav::reference::send::media_sender {
    public:
        sender(fake_transports& owner, media_transport kind) : owner_(owner), kind_(kind) {}
        // Held completions end as a real transport's do when it is destroyed: unsent.
        ~sender() override {
            for (auto& c : held_) c(false);
            owner_.note([&] { ++owner_.destroyed; });
        }
        bool send(zav::reference::buffer_item* item, uint64_t, completion_type completion) override {
            bool ok = true;
            bool hold = false;
            {
                // Recorded and gated in one step: a gate closed after the record is seen does not
                // catch this send.
                std::unique_lock<std::mutex> lock(owner_.mutex);
                owner_.sends.push_back({kind_, item->packet->header().kind, item->stream, item->header_copy,
                                        item->udp_message != nullptr, item->quic_message != nullptr});
                if (owner_.gate_kind == static_cast<int>(kind_)) {
                    // The calling thread (a connection's send thread) waits here while its kind is gated.
                    ++owner_.gated;
                    owner_.changed.notify_all();
                    owner_.changed.wait(lock,
                                        [&] { return owner_.gate_kind != static_cast<int>(kind_) || cancelled_; });
                    --owner_.gated;
                }
                ok = owner_.complete_ok;
                hold = owner_.hold_completions;
            }
            owner_.changed.notify_all();
            zav::reference::buffer_item::finish(item);  // recorded: nothing reads it any more
            if (hold) {
                held_.push_back(std::move(completion));
            } else {
                completion(ok);
            }
            return true;
        }
        void cancel() override {
            owner_.note([&] {
                cancelled_ = true;
                ++owner_.cancels;
            });
        }

    private:
        fake_transports& owner_;
        media_transport kind_;
        std::vector<completion_type> held_;
        bool cancelled_ = false;  // owner's mutex
    };

    std::unique_ptr<zav::reference::send::media_sender> create(
        media_transport kind, const zav::reference::send::media_sender_settings& settings) override {
        std::unique_lock<std::mutex> lock(mutex);
        creates.push_back({kind, settings.port, settings.stream_id});
        changed.notify_all();
        if (block_kind == static_cast<int>(kind)) {
            blocking = true;
            changed.notify_all();
            changed.wait(lock, [&] { return block_kind != static_cast<int>(kind); });
            blocking = false;
        }
        if (fail_kind == static_cast<int>(kind)) return nullptr;
        lock.unlock();
        return std::make_unique<sender>(*this, kind);
    }

    // Sends of that kind wait in send() until open_gate() (or the connection gives the receiver up).
    void close_gate(media_transport kind) {
        note([&] { gate_kind = static_cast<int>(kind); });
    }
    void open_gate() {
        note([&] { gate_kind = -1; });
    }

    void release_block() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            block_kind = -1;
        }
        changed.notify_all();
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }

    struct creation {
        media_transport kind;
        uint16_t port;
        uint32_t id;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<creation> creates;
    std::vector<sent> sends;
    int destroyed = 0;
    bool complete_ok = true;
    bool hold_completions = false;  // completions wait for the sender's destruction
    int fail_kind = -1;             // creations of this kind fail
    int block_kind = -1;            // creations of this kind wait for release_block()
    bool blocking = false;
    int gate_kind = -1;  // sends of this kind wait in send() while it is set
    int gated = 0;       // sends waiting there
    int cancels = 0;     // connections giving their receiver up (each sender counts)
};

// A metadata, video or audio message with a payload of n bytes of pattern.
inline packet_buffer* make_media_message(uint16_t kind, uint32_t n, uint8_t seed = 1) {
    packet_buffer* m = packet_buffer::create(kind, 0, 0, n, 0);
    uint8_t* p = m->resize_payload(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    for (size_t i = 0; i < m->header_size(); ++i) m->header_data()[i] = static_cast<uint8_t>(i + seed);
    m->rate_pair() = {1001, 60000};
    return m;
}

}  // namespace zav::testing
