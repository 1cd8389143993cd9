// The narrow interface through which a send handle reaches its sender: the few calls the handle makes
// on the sender, and the records it hands over. The handle never sees the sender's own types, so tests
// put a double here that reports through the handle's callbacks and holds and releases the owners of
// compressed frames; the library's real sender sits behind an adapter of the same shape.
//
// Who creates the sender is a process-wide factory: the library's own sender by default
// (send_context_real_sender.cpp), or whatever set_sender_factory installed. Without a sender in the
// build the default is empty and creating a send handle fails: there is nothing to send through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Processing::ZAV::Config {
class config;
class logger;
}  // namespace Processing::ZAV::Config

namespace zav::reference::send {
class callbacks;
}

namespace zav::api {

// One picture as the handle describes it to the sender.
struct sender_video_frame {
    struct part {
        const uint8_t* data;
        uint32_t size;  // uncompressed: the plane's line stride; compressed: the block's bytes
    };
    std::vector<part> parts;
    uint32_t data_size = 0;  // compressed: the blocks' total; 0 otherwise
    int32_t width = 0;
    int32_t height = 0;  // of one field for the single-field modes
    int32_t rate_num = 0;
    int32_t rate_den = 0;
    int32_t field_mode = 0;  // 0 progressive, 1 field 0, 2 field 1, 3 interleaved
    float aspect = 0.0f;
    int64_t timecode = 0;
    int64_t timestamp = 0;
};

// The sender's pixel formats; the compressed ones (9-15) never go to send_video.
enum sender_colorspace : int32_t {
    colorspace_uyvy = 0,  // "UYVY", or "UYVA" with a second part
    colorspace_bgra = 1,
    colorspace_bgrx = 2,
    colorspace_rgba = 3,
    colorspace_rgbx = 4,
    colorspace_i420 = 5,
    colorspace_yv12 = 6,
    colorspace_nv12 = 7,
    colorspace_p216 = 8,  // "P216", or "PA16" with a third part
    colorspace_tvk0 = 9,
    colorspace_tvk2 = 10,
    colorspace_tvk7 = 11,
    colorspace_h264 = 12,
    colorspace_hevc = 13,
    colorspace_a264 = 14,
    colorspace_aevc = 15,
};

struct sender_audio_frame {
    const uint8_t* data = nullptr;
    uint32_t size = 0;  // planar float: bytes from one channel to the next; compressed: packet bytes
    int32_t samples = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
};

// Keeps a caller's compressed blocks alive; when the sender drops its last share the handle learns
// that the caller's memory is free again.
using sender_keep_alive = std::shared_ptr<const void>;

class send_context_sender {
public:
    virtual ~send_context_sender() = default;

    // Read right after creation to register the source with this process's source-list server.
    virtual std::string full_name() = 0;
    virtual int port() = 0;
    virtual std::vector<std::string> groups() = 0;

    // The application's own tally of its source.
    virtual void set_tally_state(bool program, bool preview) = 0;
    // Converts and compresses the picture; the planes are not read after it returns.
    virtual void send_video(sender_video_frame& frame, int32_t colorspace, const char* metadata) = 0;
    // code is the upper-case four characters of the compressed kind; one of full and proxy is given.
    // zero_copy_allowed: the blocks may be kept (through keep_alive) rather than copied.
    virtual void send_video_compressed(const char* code, const sender_video_frame* full,
                                       const sender_video_frame* proxy, sender_keep_alive keep_alive,
                                       bool zero_copy_allowed, const char* metadata) = 0;
    // Planar float; frame.size is the channel stride.
    virtual void send_audio(const sender_audio_frame& frame, const char* metadata) = 0;
    // fourcc is "Opus" or 255 (AAC).
    virtual void send_compressed_audio(uint32_t fourcc, const sender_audio_frame& frame, sender_keep_alive keep_alive,
                                       const char* metadata) = 0;
    virtual void send_metadata(const char* text, int64_t timecode) = 0;
    virtual void add_connection_metadata(const char* text, int64_t timecode) = 0;
    virtual void replace_connection_metadata(const char* text, int64_t timecode) = 0;
    virtual void clear_connection_metadata() = 0;
    virtual void set_failover(const char* name, const char* address) = 0;
    // The receivers learn that key frames of caller-compressed video answer requests slowly.
    virtual void set_slow_quality_change(bool slow) = 0;
    // Stops the sender's threads and drops every keep-alive it still holds; nothing is called back after.
    virtual void destroy() = 0;
};

struct sender_create_args {
    const Processing::ZAV::Config::config* configuration = nullptr;
    std::shared_ptr<Processing::ZAV::Config::logger> log;
    std::string source_name;  // already claimed on this machine
    zav::reference::send::callbacks* owner = nullptr;
    uint16_t source_list_port = 0;  // 0 without a source-list server
    const char* groups = nullptr;
    bool routing = false;
    bool application_compressed = true;  // keyframe requests come as metadata text
};

using sender_factory = std::function<std::unique_ptr<send_context_sender>(const sender_create_args&)>;

// The library's own sender, or an empty factory when the build has none.
sender_factory default_sender_factory();

// Installs the factory every later create call uses (an empty one: creation fails); returns the previous.
sender_factory set_sender_factory(sender_factory factory);
// Creates through the installed factory; null when there is none or it fails.
std::unique_ptr<send_context_sender> make_sender(const sender_create_args& args);

// Whether create calls register their source with this process's source-list server (on by default;
// tests that run no network turn it off). Returns the previous setting.
bool set_source_list_registration(bool on);
bool source_list_registration();

}  // namespace zav::api
