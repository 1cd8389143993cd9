// The library's own sender behind the send handle's narrow interface.
#include "api/send_context_sender.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "send/frame_records.h"
#include "send/sender.h"

namespace zav::api {

namespace {

namespace snd = zav::reference::send;

// Copies the handle's picture record field for field into the sender's. The parts keep the
// caller's pointers and sizes, so only the descriptions are copied. data_size fits the 32-bit
// field because the road refuses compressed data above the largest stream message.
snd::video_frame to_sender(const sender_video_frame& f) {
    snd::video_frame out;
    out.parts.reserve(f.parts.size());
    for (const auto& p : f.parts) out.parts.push_back({p.data, p.size});
    out.data_size = static_cast<int32_t>(f.data_size);  // at most the largest stream message
    out.width = f.width;
    out.height = f.height;
    out.frame_rate_n = f.rate_num;
    out.frame_rate_d = f.rate_den;
    out.frame_format = f.field_mode;
    out.aspect = f.aspect;
    out.timecode = f.timecode;
    out.timestamp = f.timestamp;
    return out;
}

// The record's size goes into stride_or_size. For planar float it is the channel stride; for
// compressed audio it is the packet's bytes.
snd::send_audio_frame to_sender(const sender_audio_frame& a) {
    snd::send_audio_frame out;
    out.data = a.data;
    out.stride_or_size = static_cast<int32_t>(a.size);
    out.samples = a.samples;
    out.channels = a.channels;
    out.sample_rate = a.sample_rate;
    out.timecode = a.timecode;
    out.timestamp = a.timestamp;
    return out;
}

// Packs four characters with the first in the lowest byte, so "TVK0" becomes 'T' | 'V' << 8 | 'K'
// << 16 | '0' << 24. code must point at four readable bytes.
uint32_t code_value(const char* code) {
    return uint32_t{static_cast<uint8_t>(code[0])} | uint32_t{static_cast<uint8_t>(code[1])} << 8 |
           uint32_t{static_cast<uint8_t>(code[2])} << 16 | uint32_t{static_cast<uint8_t>(code[3])} << 24;
}

// Owns the library's sender and passes each interface call straight to it, converting records and
// codes on the way. The destructor ends the sender through destroy.
class real_sender final : public send_context_sender {
public:
    explicit real_sender(std::unique_ptr<snd::sender> s) : sender_(std::move(s)) {}
    ~real_sender() override { destroy(); }

    std::string full_name() override { return sender_->full_name(); }
    int port() override { return sender_->port(); }
    std::vector<std::string> groups() override { return sender_->groups(); }
    void set_tally_state(bool program, bool preview) override { sender_->set_tally_state(program, preview); }
    void send_video(sender_video_frame& frame, int32_t colorspace, const char* metadata) override {
        snd::video_frame f = to_sender(frame);
        sender_->send_video(f, static_cast<zav::reference::colorspace_type>(colorspace), metadata);
    }
    void send_video_compressed(const char* code, const sender_video_frame* full, const sender_video_frame* proxy,
                               sender_keep_alive keep_alive, bool zero_copy_allowed, const char* metadata) override {
        snd::video_frame f, p;
        if (full) f = to_sender(*full);
        if (proxy) p = to_sender(*proxy);
        // The keep-alive is made writable for the sender's shared_ptr<void>, and the parameter's
        // share is dropped. This call then holds one share, which ends when it returns. After that
        // only the sender's copies keep the caller's blocks, and the handle hears of it when the
        // last one goes.
        std::shared_ptr<void> owner = std::const_pointer_cast<void>(keep_alive);
        keep_alive.reset();
        // Only the stream that was given gets the record and the owner; the other stream is passed
        // as null.
        sender_->send_video_compressed(code_value(code), full ? &f : nullptr, full ? owner : nullptr,
                                       proxy ? &p : nullptr, proxy ? owner : nullptr, zero_copy_allowed, metadata);
    }
    void send_audio(const sender_audio_frame& frame, const char* metadata) override {
        sender_->send_audio(to_sender(frame), metadata);
    }
    void send_compressed_audio(uint32_t fourcc, const sender_audio_frame& frame, sender_keep_alive keep_alive,
                               const char* metadata) override {
        sender_->send_compressed_audio(fourcc, to_sender(frame), std::const_pointer_cast<void>(keep_alive), metadata);
    }
    void send_metadata(const char* text, int64_t timecode) override { sender_->send_metadata(text, timecode); }
    void add_connection_metadata(const char* text, int64_t timecode) override {
        sender_->add_connection_metadata(text, timecode, false);
    }
    void replace_connection_metadata(const char* text, int64_t timecode) override {
        sender_->replace_connection_metadata(text, timecode);
    }
    void clear_connection_metadata() override { sender_->clear_connection_metadata(); }
    void set_failover(const char* name, const char* address) override { sender_->set_failover(name, address); }
    void set_slow_quality_change(bool slow) override { sender_->set_slow_quality_change(slow); }
    void destroy() override {
        if (sender_) sender_->destroy();
    }

private:
    std::unique_ptr<snd::sender> sender_;
};

}  // namespace

sender_factory default_sender_factory() {
    // A request without a configuration is refused, and a failed create becomes null, so
    // make_sender's callers see one failure value.
    return [](const sender_create_args& args) -> std::unique_ptr<send_context_sender> {
        if (!args.configuration) return nullptr;
        // Hold frames: the server keeps the last key frames to answer requests; no web control.
        std::unique_ptr<snd::sender> s = snd::sender::create(*args.configuration, args.log, args.source_name.c_str(),
                                                             args.owner, args.source_list_port, args.groups, true,
                                                             args.routing, nullptr, args.application_compressed);
        if (!s) return nullptr;
        // The sender moves into the adapter, which owns it from then on.
        return std::make_unique<real_sender>(std::move(s));
    };
}

}  // namespace zav::api
