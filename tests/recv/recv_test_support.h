// Shared pieces of the receiver tests: a recording owner, codec doubles (a pattern video holder, a
// ramp audio holder, a key-frame gate), message builders and a wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/little_endian.h"
#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "recv/codec_framework.h"
#include "recv/codec_seam.h"
#include "recv/fourcc.h"
#include "recv/frame_allocators.h"
#include "recv/receiver_owner.h"
#include "tests/support/emulation.h"

namespace zav::testing {

namespace rcv = zav::reference::recv;

// Polls a condition until it holds or the (scaled) margin passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds margin = std::chrono::milliseconds(5000)) {
    // The deadline is fixed once from the scaled margin, and the condition is tested before the
    // deadline, so a condition that already holds returns true at once even with a zero margin;
    // otherwise it is re-checked about every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + scaled(margin);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An owner that records what the pieces tell it.
class test_owner : public rcv::receiver_owner {
public:
    // A copy taken while the packet is alive, so tests can inspect it later; present is false when
    // the owner was handed a null packet, and header and byte vectors then stay empty.
    struct packet_record {
        int transport;
        bool present;
        packet_header header;
        std::vector<uint8_t> first_part;
        std::vector<uint8_t> payload;
    };

    // Copies the header, the first part and part 0 under the lock, wakes waiters, and only then
    // calls forward, outside the lock, so a forward callback may call packets() or other getters
    // without blocking on the non-recursive mutex.
    void on_packet(packet_buffer* packet, int transport) override {
        packet_record r{transport, packet != nullptr, {}, {}, {}};
        if (packet != nullptr) {
            r.header = packet->header();
            r.first_part.assign(packet->header_data(), packet->header_data() + packet->header_size());
            const uint8_t* p = packet->part_data(0);
            // Part 0 may be absent; the payload is then left empty rather than read.
            if (p != nullptr) r.payload.assign(p, p + packet->part_size(0));
        }
        {
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(r));
        }
        // Notified after the lock is released; wait_packets re-checks the count itself, so a
        // spurious or early wake-up is harmless.
        changed_.notify_all();
        if (forward) forward(packet, transport);
    }
    struct oversized_record {
        uint16_t kind;
        uint64_t payload_bytes;
        uint64_t limit;
        int transport;
    };
    // Records each report cumulatively and wakes wait_oversized through the same condition
    // variable that packets use.
    void on_oversized(uint16_t kind, uint64_t payload_bytes, uint64_t limit, int transport) override {
        {
            std::lock_guard lock(mutex_);
            oversized_.push_back({kind, payload_bytes, limit, transport});
        }
        changed_.notify_all();
    }
    // Returns a copy, so a test can read the records while receiver threads keep appending.
    std::vector<oversized_record> oversized() {
        std::lock_guard lock(mutex_);
        return oversized_;
    }
    // Counts are totals since construction, not new arrivals: after three reports,
    // wait_oversized(2) returns true immediately, and it returns false only if fewer than n exist
    // when the scaled margin runs out.
    bool wait_oversized(size_t n, std::chrono::milliseconds margin = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(margin), [&] { return oversized_.size() >= n; });
    }
    // Tests may flip routed from any thread; the atomic load gives the pieces the current value.
    bool is_routed() override { return routed.load(); }
    // Only the text is kept; the timecode and flag are ignored, and sending is always reported as
    // successful.
    bool route_metadata(const char* text, int64_t, bool) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(text);
        return true;
    }
    // Stored as "name|address" with the numeric arguments dropped, so tests assert with plain
    // string comparisons.
    void set_route_target(const std::string& name, const std::string& address, uint32_t, uint16_t) override {
        std::lock_guard lock(mutex_);
        route_.push_back(name + "|" + address);
    }
    void set_failover_target(const std::string& name, const std::string& address) override {
        std::lock_guard lock(mutex_);
        failover_.push_back(name + "|" + address);
    }
    // Only the number of calls is recorded; the targets themselves are not inspected.
    void set_stream_targets(const rcv::multicast_target (&targets)[rcv::multicast_stream_count]) override {
        std::lock_guard lock(mutex_);
        ++stream_target_calls_;
        (void)targets;
    }
    // The pieces allocate frames from these members, so frames come from the owner's own
    // allocators.
    rcv::video_frame_allocator& video_allocator() override { return video_; }
    rcv::audio_frame_allocator& audio_allocator() override { return audio_; }
    std::shared_ptr<Processing::ZAV::Config::logger> get_logger() override {
        return Processing::ZAV::Config::logger::get("recv-test");
    }
    // Returns a reference into config_; set_configuration replaces and frees that object, so a
    // reference taken before the replacement must not be used afterwards.
    const Processing::ZAV::Config::config& configuration() override { return *config_; }
    std::string get_source_name() override { return "TEST (source)"; }
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> get_local_interfaces() override {
        std::lock_guard lock(mutex_);
        return interfaces_;
    }

    void set_interfaces(std::vector<Processing::ZAV::Plugins::Lib::interface_entry> list) {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(list);
    }
    // Replaces config_ without taking the lock, so it belongs in test setup before other threads
    // read configuration().
    void set_configuration(const char* json) { config_ = std::make_unique<Processing::ZAV::Config::config>(json); }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> routes() {
        std::lock_guard lock(mutex_);
        return route_;
    }
    std::vector<std::string> failovers() {
        std::lock_guard lock(mutex_);
        return failover_;
    }
    int stream_target_calls() {
        std::lock_guard lock(mutex_);
        return stream_target_calls_;
    }
    std::vector<packet_record> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    // Same rule as wait_oversized: true once the total number of recorded packets, null ones
    // included, reaches n.
    bool wait_packets(size_t n, std::chrono::milliseconds margin = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(margin), [&] { return packets_.size() >= n; });
    }

    std::atomic<bool> routed{false};
    // When set, forward is called for every packet, including null, after it is recorded.
    std::function<void(packet_buffer*, int)> forward;

private:
    // One mutex guards every recorded vector and counter; changed_ signals both packet and
    // oversized arrivals.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_, route_, failover_;
    int stream_target_calls_ = 0;
    std::vector<packet_record> packets_;
    std::vector<oversized_record> oversized_;
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> interfaces_;
    // Starts with a configuration built from a null text until set_configuration supplies JSON.
    std::unique_ptr<Processing::ZAV::Config::config> config_ =
        std::make_unique<Processing::ZAV::Config::config>(nullptr);
    // Declared last: destroyed first (audio, then video), after everything above that may hold frames.
    rcv::video_frame_allocator video_;
    rcv::audio_frame_allocator audio_;
};

// A video holder double: accepts the listed FourCCs ("fail" the payload's first byte 0xEE), reports
// the input's size and times, and writes each line y of a picture as bytes (seed + y) where the
// seed is the payload's first byte; the second plane of "UYVA" / "P216" / "PA16" gets (seed + 100 + y).
class pattern_video_holder : public rcv::video_holder {
public:
    // The accepted list decides which input FourCCs make has_codec() true.
    explicit pattern_video_holder(std::vector<uint32_t> accepted) : accepted_(std::move(accepted)) {}
    bool process(rcv::codec_video_format& output, const rcv::codec_video_format& input, const uint8_t* payload,
                 uint32_t size) override {
        // has_codec_ reflects only the FourCC match, so with accepted {TVK2}, a TVK2 input whose
        // payload starts with 0xEE leaves has_codec() true while process returns false.
        has_codec_ = false;
        for (uint32_t c : accepted_)
            if (c == input.fourcc) has_codec_ = true;
        if (!has_codec_ || size == 0 || payload[0] == 0xEE) return false;
        // The output copies the input's size and timing, with the FourCC replaced by UYVY.
        output = input;
        output.fourcc = rcv::fourcc_UYVY;
        seed_ = payload[0];
        return true;
    }
    bool get_frame(rcv::codec_video_format& pending, const rcv::codec_video_format& wanted, uint8_t* buffer,
                   int32_t stride) override {
        // Two bytes per pixel by default and four for the four RGB-family formats: width 16 in
        // BGRA fills 64 bytes per line.
        int64_t bpp = 2;
        if (wanted.fourcc == rcv::fourcc_BGRA || wanted.fourcc == rcv::fourcc_BGRX ||
            wanted.fourcc == rcv::fourcc_RGBA || wanted.fourcc == rcv::fourcc_RGBX)
            bpp = 4;
        const int32_t h = pending.height;
        for (int32_t y = 0; y < h; ++y) std::memset(buffer + int64_t{y} * stride, seed_ + y, bpp * pending.width);
        int planes = 0;
        int64_t plane_stride = stride;
        int64_t plane_bytes = bpp * pending.width;
        if (wanted.fourcc == rcv::fourcc_UYVA) {
            planes = 1;
            plane_stride = stride / 2;
            plane_bytes = pending.width;
        } else if (wanted.fourcc == rcv::fourcc_P216) {
            planes = 1;
        } else if (wanted.fourcc == rcv::fourcc_PA16) {
            planes = 2;
        }
        // Planes after the first follow the picture as laid out by the caller's stride.
        uint8_t* plane = buffer + int64_t{h} * stride;
        for (int p = 0; p < planes; ++p) {
            for (int32_t y = 0; y < h; ++y)
                std::memset(plane + y * plane_stride, seed_ + 100 + y, static_cast<size_t>(plane_bytes));
            // Each further plane starts h * stride later, not h * plane_stride, so the second PA16
            // plane begins at 2 * h * stride.
            plane += int64_t{h} * stride;
        }
        // Zeroing the pending size marks the picture as consumed; gets counts completed calls for
        // tests to check.
        pending.width = pending.height = 0;
        ++gets;
        return true;
    }
    bool has_codec() const override { return has_codec_; }
    // Clears has_codec_ only; the seed from the last accepted payload remains.
    void reset() override { has_codec_ = false; }
    int gets = 0;

private:
    std::vector<uint32_t> accepted_;
    bool has_codec_ = false;
    uint8_t seed_ = 0;
};

// An audio double: a ramp 0, 1, 2 ... per channel over the header's sample count.
class ramp_audio_holder : public rcv::audio_holder {
public:
    // The payload is ignored: the output is always the input relabelled as planar float, and
    // process never fails.
    bool process(rcv::codec_audio_format& output, const rcv::codec_audio_format& input, const uint8_t*,
                 uint32_t) override {
        output = input;
        output.fourcc = rcv::fourcc_FLTp;
        return true;
    }
    // Channel c starts at c * stride; with 2 channels and 4 samples each channel holds 0, 1, 2, 3.
    // The sample count is then zeroed to mark the audio as consumed.
    bool get_planar_float(rcv::codec_audio_format& pending, uint8_t* buffer, int32_t stride) override {
        for (int32_t c = 0; c < pending.channels; ++c) {
            auto* samples = reinterpret_cast<float*>(buffer + int64_t{c} * stride);
            for (int32_t i = 0; i < pending.samples; ++i) samples[i] = static_cast<float>(i);
        }
        pending.samples = 0;
        return true;
    }
};

// Passes everything but a non-key gated compressed frame after a change of format.
class key_gate : public rcv::frame_gate {
public:
    // Non-gated formats always pass. A gated frame passes if it matches the last accepted format
    // in FourCC, width and height; otherwise only a key frame passes, and it becomes the new
    // reference. A non-key frame in a new format is therefore rejected until a key frame of that
    // format arrives.
    bool accept(const rcv::codec_video_format& f, const uint8_t* payload, uint32_t size) override {
        if (!rcv::is_gated_compressed(f.fourcc)) return true;
        const bool same = f.fourcc == last_.fourcc && f.width == last_.width && f.height == last_.height;
        if (same) return true;
        if (!rcv::compressed_payload_is_key(payload, size)) return false;
        last_ = f;
        return true;
    }

private:
    rcv::codec_video_format last_{};
};

// Each factory lambda holds its own copy of the FourCC list, and every holder it makes receives a
// copy; the uint64_t argument is ignored.
inline rcv::codec_services double_services(std::vector<uint32_t> video_fourccs = {rcv::fourcc_TVK2, rcv::fourcc_TVK7,
                                                                                  rcv::fourcc_H264}) {
    rcv::codec_services s;
    s.make_video_holder = [video_fourccs](uint64_t) { return std::make_unique<pattern_video_holder>(video_fourccs); };
    s.make_audio_holder = [](uint64_t) { return std::make_unique<ramp_audio_holder>(); };
    s.make_frame_gate = [] { return std::make_unique<key_gate>(); };
    return s;
}

struct video_message_desc {
    uint32_t fourcc = rcv::fourcc_TVK2;
    int32_t width = 16;
    int32_t height = 8;
    int32_t structure = 0;
    int32_t stream = 1;
    int64_t timecode = 5;
    int64_t timestamp = 1000;
    uint16_t version = 6;
    std::string metadata;
    std::vector<uint8_t> payload = {1};
    int32_t rate_num = 30000;
    int32_t rate_den = 1001;
};

inline packet_buffer* make_video_message(const video_message_desc& s) {
    // From version 3, the first part is 57 bytes plus the metadata, which starts at offset 56;
    // "abc" gives 60. Earlier versions use 48 bytes, carry no timestamp and drop the metadata.
    // Bytes 32 to 39 are not written here.
    const uint32_t first = s.version >= 3 ? 57 + static_cast<uint32_t>(s.metadata.size()) : 48;
    packet_buffer* m =
        packet_buffer::create(packet_kind_video, s.version, first, static_cast<uint32_t>(s.payload.size()), 32);
    uint8_t* h = m->header_data();
    zav_le::store32(h, s.fourcc);
    zav_le::store32(h + 4, static_cast<uint32_t>(s.width));
    zav_le::store32(h + 8, static_cast<uint32_t>(s.height));
    zav_le::store32(h + 12, static_cast<uint32_t>(s.rate_num));
    zav_le::store32(h + 16, static_cast<uint32_t>(s.rate_den));
    // The aspect ratio is stored as the float's bit pattern, copied with memcpy into an integer
    // before the little-endian store.
    const float aspect = 2.0f;
    uint32_t bits;
    std::memcpy(&bits, &aspect, 4);
    zav_le::store32(h + 20, bits);
    zav_le::store32(h + 24, static_cast<uint32_t>(s.structure));
    zav_le::store32(h + 28, static_cast<uint32_t>(s.stream));
    zav_le::store64(h + 40, static_cast<uint64_t>(s.timecode));
    if (s.version >= 3) {
        zav_le::store64(h + 48, static_cast<uint64_t>(s.timestamp));
        std::memcpy(h + 56, s.metadata.data(), s.metadata.size());
    }
    // An empty payload adds no part at all.
    if (!s.payload.empty()) m->append_payload_copy(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    return m;
}

struct audio_message_desc {
    uint32_t fourcc = rcv::fourcc_fowt;
    int32_t samples = 4;
    int32_t channels = 2;
    int32_t rate = 48000;
    int64_t timecode = 7;
    int64_t timestamp = 2000;
    uint16_t version = 4;
    std::string metadata;
    std::vector<uint8_t> payload = {9, 9, 9};
};

inline packet_buffer* make_audio_message(const audio_message_desc& s) {
    // From version 2, the first part is 33 bytes plus the metadata at offset 32; earlier versions
    // use 24 bytes and omit the timestamp and metadata.
    const uint32_t first = s.version >= 2 ? 33 + static_cast<uint32_t>(s.metadata.size()) : 24;
    packet_buffer* m =
        packet_buffer::create(packet_kind_audio, s.version, first, static_cast<uint32_t>(s.payload.size()), 0);
    uint8_t* h = m->header_data();
    zav_le::store32(h, s.fourcc);
    zav_le::store32(h + 4, static_cast<uint32_t>(s.samples));
    zav_le::store32(h + 8, static_cast<uint32_t>(s.channels));
    zav_le::store32(h + 12, static_cast<uint32_t>(s.rate));
    zav_le::store64(h + 16, static_cast<uint64_t>(s.timecode));
    if (s.version >= 2) {
        zav_le::store64(h + 24, static_cast<uint64_t>(s.timestamp));
        std::memcpy(h + 32, s.metadata.data(), s.metadata.size());
    }
    if (!s.payload.empty()) m->append_payload_copy(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    return m;
}

inline packet_buffer* make_metadata_message(const std::string& text, int64_t timecode = 3) {
    // The payload includes the terminating NUL, so "hi" is sent as 3 bytes; the timecode is
    // written at the start of the header data.
    packet_buffer* m = packet_buffer::create(packet_kind_metadata, 3, 0, static_cast<uint32_t>(text.size() + 1), 0);
    zav_le::store64(m->header_data(), static_cast<uint64_t>(timecode));
    m->append_payload_copy(text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return m;
}

// A 44-byte compressed header in front of `extra` bytes, key or not.
inline std::vector<uint8_t> compressed_payload(bool key, size_t extra = 4) {
    // Unwritten bytes keep the 0x11 filler (offsets 8 to 23 and all extra bytes); key true with 4
    // extra bytes yields 48 bytes.
    std::vector<uint8_t> p(44 + extra, 0x11);
    zav_le::store32(p.data(), 44);
    zav_le::store32(p.data() + 4, rcv::fourcc_H264);
    zav_le::store64(p.data() + 24, 0);
    zav_le::store32(p.data() + 32, key ? 1 : 0);
    zav_le::store32(p.data() + 36, static_cast<uint32_t>(extra));  // coded data: the bytes after the header
    zav_le::store32(p.data() + 40, 0);
    return p;
}

}  // namespace zav::testing
