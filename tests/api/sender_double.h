// A stand-in for the sender behind a send handle: records every call, can hold the owners of
// caller-compressed frames until the test releases them, and hands the test the handle's callbacks so
// it can report tally, connections, receiver counts, key-frame requests and metadata as a sender would.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/send_context_sender.h"
#include "send/callbacks.h"

namespace zav::testing {

// Every recording field below is guarded by the one mutex, but only video and audio recordings
// notify changed, so a wait on tally, metadata, failover or slow reports is re-checked only when a
// frame is recorded or the wait times out.
class sender_double : public zav::api::send_context_sender {
public:
    // One entry per send_video or send_video_compressed call: colorspace stays -1 for compressed
    // calls, and code stays empty for uncompressed ones.
    struct video_call {
        zav::api::sender_video_frame frame;
        int32_t colorspace = -1;
        std::string code;  // compressed only
        bool full = false;
        bool zero_copy = false;
        std::string metadata;
        std::vector<uint8_t> first_block;  // compressed: a copy of the first block as sent
    };
    struct audio_call {
        uint32_t fourcc = 0;  // 0: planar float
        zav::api::sender_audio_frame frame;
        std::vector<uint8_t> bytes;  // planar float: the channels' samples end to end
        std::string metadata;
    };

    explicit sender_double(zav::reference::send::callbacks* owner) : owner(owner) {}

    // Reads name without the lock, so name must be set before the handle can ask for it; for
    // example, name "cam" gives "TEST (cam)".
    std::string full_name() override { return "TEST (" + name + ")"; }
    int port() override { return 5961; }
    std::vector<std::string> groups() override { return {"public"}; }

    void set_tally_state(bool program, bool preview) override {
        std::lock_guard<std::mutex> l(mutex);
        // Overwritten on each call, while tally_calls counts every call, including ones that
        // repeat the current state.
        tally = {program, preview};
        ++tally_calls;
    }
    void send_video(zav::api::sender_video_frame& frame, int32_t colorspace, const char* metadata) override {
        std::lock_guard<std::mutex> l(mutex);
        video_call c;
        c.frame = frame;
        c.colorspace = colorspace;
        // A null metadata pointer is stored as the text "(null)", so a test can tell it apart from
        // empty metadata.
        c.metadata = metadata ? metadata : "(null)";
        videos.push_back(std::move(c));
        changed.notify_all();
    }
    void send_video_compressed(const char* code, const zav::api::sender_video_frame* full,
                               const zav::api::sender_video_frame* proxy, zav::api::sender_keep_alive keep_alive,
                               bool zero_copy_allowed, const char* metadata) override {
        std::lock_guard<std::mutex> l(mutex);
        video_call c;
        // The full frame is recorded when one is given, otherwise the proxy, and c.full records
        // which of the two was used.
        const zav::api::sender_video_frame* f = full ? full : proxy;
        c.frame = *f;
        c.code = code;
        c.full = full != nullptr;
        c.zero_copy = zero_copy_allowed;
        c.metadata = metadata ? metadata : "(null)";
        // Only the first part's bytes are copied, and a frame with no parts leaves first_block
        // empty.
        if (!f->parts.empty()) c.first_block.assign(f->parts[0].data, f->parts[0].data + f->parts[0].size);
        videos.push_back(std::move(c));
        // Without hold_owners, keep_alive is dropped once this call ends, so the caller's frame is
        // released at once; with it, the owner stays in held until release_held or destroy.
        if (hold_owners) held.push_back(std::move(keep_alive));
        changed.notify_all();
    }
    void send_audio(const zav::api::sender_audio_frame& frame, const char* metadata) override {
        record_audio(0, frame, metadata);
    }
    // The unnamed owner is never held: it goes as soon as the call ends, and the frame's bytes are
    // copied in record_audio.
    void send_compressed_audio(uint32_t fourcc, const zav::api::sender_audio_frame& frame, zav::api::sender_keep_alive,
                               const char* metadata) override {
        record_audio(fourcc, frame, metadata);
    }
    void send_metadata(const char* text, int64_t timecode) override {
        std::lock_guard<std::mutex> l(mutex);
        metadata_sent.emplace_back(text, timecode);
    }
    void add_connection_metadata(const char* text, int64_t timecode) override {
        std::lock_guard<std::mutex> l(mutex);
        connection_metadata.emplace_back(text, timecode);
    }
    void replace_connection_metadata(const char* text, int64_t timecode) override {
        std::lock_guard<std::mutex> l(mutex);
        // Leaves exactly one entry, whatever was there before.
        connection_metadata.assign(1, {text, timecode});
    }
    void clear_connection_metadata() override {
        std::lock_guard<std::mutex> l(mutex);
        connection_metadata.clear();
    }
    void set_failover(const char* n, const char* a) override {
        std::lock_guard<std::mutex> l(mutex);
        failover = {n, a};
    }
    void set_slow_quality_change(bool slow) override {
        std::lock_guard<std::mutex> l(mutex);
        slow_reports.push_back(slow);
    }
    void destroy() override {
        // The hook runs before the lock is taken, so it may lock the double or read its counts.
        if (on_destroy) on_destroy(*this);
        std::vector<zav::api::sender_keep_alive> drop;
        {
            std::lock_guard<std::mutex> l(mutex);
            destroyed = true;
            // The owners move into drop, which is destroyed after the lock's scope closes, so
            // their release never runs under the mutex.
            drop.swap(held);
        }
    }

    // Drops the held owners (outside the lock: their release runs the handle's code).
    void release_held() {
        std::vector<zav::api::sender_keep_alive> drop;
        {
            std::lock_guard<std::mutex> l(mutex);
            drop.swap(held);
        }
    }
    // Waits until the predicate over the double holds (bounded, for a failing test to end).
    bool wait_for(const std::function<bool()>& done, double seconds = 20) {
        std::unique_lock<std::mutex> l(mutex);
        // The predicate runs with the mutex held, so it should read the members directly and not
        // call video_count or held_count, which lock the same non-recursive mutex. The result is
        // false only if the time ran out with the predicate still false.
        return changed.wait_for(l, std::chrono::duration<double>(seconds), done);
    }
    size_t video_count() {
        std::lock_guard<std::mutex> l(mutex);
        return videos.size();
    }
    size_t held_count() {
        std::lock_guard<std::mutex> l(mutex);
        return held.size();
    }

    zav::reference::send::callbacks* owner;
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    // Read under the lock on each compressed video send, so setting it affects only the sends that
    // come after it.
    bool hold_owners = false;
    std::vector<zav::api::sender_keep_alive> held;
    std::vector<video_call> videos;
    std::vector<audio_call> audios;
    std::vector<std::pair<std::string, int64_t>> metadata_sent;
    std::vector<std::pair<std::string, int64_t>> connection_metadata;
    std::pair<std::string, std::string> failover;
    std::pair<bool, bool> tally{false, false};
    int tally_calls = 0;
    std::vector<bool> slow_reports;
    bool destroyed = false;
    std::function<void(sender_double&)> on_destroy;

private:
    void record_audio(uint32_t fourcc, const zav::api::sender_audio_frame& frame, const char* metadata) {
        std::lock_guard<std::mutex> l(mutex);
        audio_call c;
        c.fourcc = fourcc;
        c.frame = frame;
        // For fourcc 0, frame.size is the channel stride in bytes, at 4 bytes per sample: 2
        // channels, 480 samples and a stride of 2048 copy bytes 0 to 1919 and 2048 to 3967, 3840
        // bytes in all. A null data pointer leaves bytes empty.
        if (frame.data && fourcc == 0) {
            // Planar float: each channel's samples, a stride apart, as the real sender reads them.
            for (int32_t ch = 0; ch < frame.channels; ++ch) {
                // The channel index is widened to 64 bits before the multiplication, so the offset
                // is computed in 64 bits.
                const uint8_t* from = frame.data + int64_t{ch} * frame.size;
                c.bytes.insert(c.bytes.end(), from, from + int64_t{4} * frame.samples);
            }
        } else if (frame.data) {
            c.bytes.assign(frame.data, frame.data + frame.size);
        }
        c.metadata = metadata ? metadata : "(null)";
        audios.push_back(std::move(c));
        changed.notify_all();
    }
};

}  // namespace zav::testing
