// Loopback throughput of the QUIC transport for 1 and 4 MiB messages on one stream, in the same comparison
// as the multi-TCP transport and a plain TCP socket pair (tcp_bench.cpp): sender and receiver in this
// process, at most 20 messages in flight (the sender's credit), every byte delivered to a sink.
// Both ends share the QUIC layer's one worker thread here; across two processes each end has its own.
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "counting_sink.h"
#include "transport/quic/quic_receiver.h"
#include "transport/quic/quic_sender.h"
#include "transport/quic/quic_stream_prefix.h"

namespace {

// Takes every byte and counts whole messages.
class counting_quic_sink : public ZAV_quic::receive_type::buffer_destination_type, public zav_bench::message_counter {
public:
    bool begin_message(uint32_t) override { return true; }
    uint32_t write(const uint8_t*, uint32_t count) override { return count; }
    void end_message(bool) override { add(); }
};

void loopback_zav_quic(benchmark::State& state, uint32_t quic_message_bytes) {
    std::vector<uint8_t> payload(quic_message_bytes - 12, 0x5A);
    std::vector<uint8_t> header(12, 0x01);
    counting_quic_sink sink;
    const ZAV_quic::stream_prefix prefix = ZAV_quic::derive_id(0xBE7C);
    ZAV_quic::receive_type receiver(prefix, sink);
    if (receiver.has_failed()) return state.SkipWithError("no QUIC receiver");
    ZAV_quic::send_type::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = static_cast<uint16_t>(receiver.port());
    config.prefix = prefix;
    auto sender = std::make_unique<ZAV_quic::send_type>(config);
    if (sender->has_failed()) return state.SkipWithError("no QUIC stream");

    // What the completions report; they capture only its address, so that handing one over allocates
    // nothing beyond what the transport itself does.
    struct tally {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t completed = 0;
        uint64_t issued = 0;
        bool failed = false;
    } t;
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(t.mutex);
        return "sender: issued " + std::to_string(t.issued) + ", completed " + std::to_string(t.completed) +
               (t.failed ? ", a send failed" : "");
    };
    std::vector<std::shared_ptr<ZAV_quic::send_type::send_message_t>> messages;
    messages.reserve(1);
    // False when no credit came back within the limit.
    auto send_one = [&] {
        {
            // Never more than the sender's credit in flight, so no send waits for one.
            std::unique_lock<std::mutex> lock(t.mutex);
            if (!t.changed.wait_for(lock, zav_bench::wait_limit,
                                    [&] { return t.issued - t.completed < ZAV_quic::quic_send_credits; })) {
                return false;
            }
            ++t.issued;
        }
        ZAV_quic::send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
            if (m > 0) return {nullptr, 0};
            if (p == 0) return {header.data(), 12};
            if (p == 1) return {payload.data(), static_cast<uint32_t>(payload.size())};
            return {nullptr, 0};
        });
        tally* const counts = &t;
        (*sender)(messages[0], {0, 0}, [counts](bool ok) {
            std::lock_guard<std::mutex> lock(counts->mutex);
            ++counts->completed;
            counts->failed = counts->failed || !ok;
            counts->changed.notify_all();
        });
        messages.clear();
        return true;
    };
    // The sender goes first on every way out: its completions use the locals above.
    struct sender_goes_first {
        std::unique_ptr<ZAV_quic::send_type>& sender;
        ~sender_goes_first() { sender.reset(); }
    } sender_guard{sender};
    auto no_credit = [&] {
        const std::string text = "no send credit came back within " + std::to_string(zav_bench::wait_limit.count()) +
                                 " s; " + seen() + "; received " + std::to_string(sink.messages());
        state.SkipWithError(text.c_str());
    };
    for (int i = 0; i < 16; ++i) {  // warm-up: handshake done, windows open
        if (!send_one()) return no_credit();
    }
    if (!zav_bench::wait_or_skip(state, sink, 16, "warm-up", seen)) return;
    zav_bench::stream_measure measure;
    bool stuck = false;
    for (auto _ : state) {
        if (!send_one()) {
            stuck = true;
            break;
        }
    }
    if (stuck) return no_credit();
    if (!zav_bench::wait_or_skip(state, sink, 16 + static_cast<uint64_t>(state.iterations()), "stream", seen)) return;
    measure.finish(state, quic_message_bytes, static_cast<uint64_t>(state.iterations()));
    {
        std::unique_lock<std::mutex> lock(t.mutex);
        if (!t.changed.wait_for(lock, zav_bench::wait_limit, [&] { return t.completed == t.issued; })) {
            lock.unlock();
            const std::string text =
                "completions missing after " + std::to_string(zav_bench::wait_limit.count()) + " s; " + seen();
            return state.SkipWithError(text.c_str());
        }
        if (t.failed) state.SkipWithError("a send failed");
    }
    sender.reset();
}

}  // namespace

BENCHMARK_CAPTURE(loopback_zav_quic, 1mb, uint32_t{1} << 20)
    ->Name("stream_1mb_loopback/zav_quic")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(loopback_zav_quic, 4mb, uint32_t{4} << 20)
    ->Name("stream_4mb_loopback/zav_quic")
    ->UseRealTime()
    ->MinTime(2.0);
