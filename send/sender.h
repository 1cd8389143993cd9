// The object behind every sending handle. Its owner (the library's send context) creates it with
// sender::create, hands it video, audio and metadata, and ends it with destroy (or by destroying it).
//
// Creation reads the send-side configuration once, draws random multicast groups for its three
// multicast streams, starts the "zavs:lowQ" job thread (which builds and compresses the reduced proxy
// picture while the caller's thread compresses the full one), starts the send server and publishes the
// source: one announcement per distinct configured discovery server or, when none is configured, an
// mDNS service; never both. Shutdown runs in the reverse order.
//
// Uncompressed pictures are converted into the working form (UYVY with optional alpha, or 16-bit
// P216 with optional alpha), cut to even sizes, compressed with Tervik and sent with their proxy.
// Pictures that cannot be read safely (missing planes, short strides, sizes beyond the message limit)
// are dropped, never read. Compressed pictures are wrapped, referenced without copying when the owner
// allows it and they are larger than zav.embedded.send.max_copy_size (the send handle never allows it: a
// transport may read a message until its receiver acknowledges it).
//
// Its messages may outlive it: the QUIC library keeps what a receiver has not acknowledged until it
// lets go of it, possibly after destroy. So their payload blocks come from heap pools that go with
// their last block (foundation/buffer_pool.h), and nothing else in a message points into the sender;
// a picture referenced without copying lives as long as the owner's keep-alive says.
//
// Threads: the owner never runs two send_video calls of one sender at once; audio, metadata and
// compressed video may come from other threads. The server's threads call back through
// sender_callbacks from the moment the server exists until it is stopped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "foundation/buffer_pool.h"
#include "foundation/color_info.h"
#include "foundation/job_thread.h"
#include "foundation/local_interfaces.h"
#include "foundation/logger.h"
#include "foundation/net_address.h"
#include "send/callbacks.h"
#include "send/frame_records.h"
#include "send/publication.h"
#include "send/server.h"
#include "send/video_compressor.h"

namespace Processing::ZAV::Config {
class config;
}

namespace zav::reference::send {

// The send-side configuration, read once by create.
struct sender_settings {
    std::string machine_name;  // "zav.machinename" as configured (may be empty)
    std::string metadata;      // "zav.send.metadata", announced to discovery servers
    bool tcp_enable = false;
    bool tcp_congestion_control = false;
    bool unicast_enable = false;
    bool unicast_congestion_control = false;
    bool rudp_enable = false;
    bool multicast_enable = false;
    bool multicast_congestion_control = false;
    int32_t multicast_ttl = 1;
    // Always usable: IPv4, prefix inside 224.0.0.0/4 and masked to its network, contiguous mask with
    // at least three host addresses.
    asio::ip::address multicast_prefix = asio::ip::make_address_v4("239.255.0.0");
    asio::ip::address multicast_mask = asio::ip::make_address_v4("255.255.0.0");
    // Ascending: IPv4 before IPv6, then address, scope and port.
    std::vector<asio::ip::tcp::endpoint> discovery_servers;
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> allowed_adapters;
    // The server's guard against strangers: "zav.send.connections_per_host",
    // "zav.send.first_message_timeout_ms" and "zav.send.message_stall_timeout_ms" (negative values read
    // as 0, no limit).
    uint32_t connections_per_host = 32;
    uint32_t first_message_timeout_ms = 5000;
    uint32_t message_stall_timeout_ms = 5000;
};

struct copy_settings {
    bool always_copy = false;
    int32_t max_copy_size = 0;  // never negative
    bool application_compressed = false;
};

// What a test replaces; the defaults are the network's.
struct sender_environment {
    publication_service* publication = nullptr;
    server_options server;
};

// Reads the configuration into the two records (creation steps 1-10 without the groups text).
void read_sender_settings(const Processing::ZAV::Config::config& configuration, bool routing,
                          bool application_compressed, sender_settings& settings, copy_settings& copies,
                          tvk_codec_settings& codec);

class sender {
public:
    // The sender's answers to its server; slots 0-4 go to the owner unchanged.
    class sender_callbacks final : public server::callbacks {
    public:
        void on_metadata(const uint8_t* timecode, const char* text) override;
        void on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) override;
        void on_tally(bool on_program, bool on_preview) override;
        void on_connection_count(uint32_t count) override;
        void on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) override;
        void on_keyframe_request(int32_t stream) override;
        void on_versions(int32_t video, int32_t audio, int32_t metadata) override;
        void on_feature_support(bool skip_blocks, bool short_dc) override;
        void on_maintenance() override;
        uint32_t maintenance_period_ms() override { return 300000; }
        bool tcp_enabled() override;
        bool tcp_congestion_control() override;
        bool unicast_enabled() override;
        bool unicast_congestion_control() override;
        bool quic_enabled() override;
        bool multicast_enabled() override;
        bool multicast_congestion_control() override;
        const Processing::ZAV::Plugins::Lib::net_address* video_multicast_stream(int32_t stream, int32_t* ttl) override;
        const Processing::ZAV::Plugins::Lib::net_address* audio_multicast_stream(int32_t* ttl) override;
        const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>* allowed_adapters() override;

    private:
        friend class sender;
        sender* sender_ = nullptr;
        send::callbacks* owner_ = nullptr;
    };

    // Reads the configuration and starts a sender; null when its server cannot listen (after an
    // orderly shutdown). groups null or empty: "zav.groups.send". source_name is already unique on
    // this machine; web_control may be null.
    static std::unique_ptr<sender> create(const Processing::ZAV::Config::config& configuration,
                                          std::shared_ptr<Processing::ZAV::Config::logger> logger,
                                          const char* source_name, send::callbacks* owner, uint16_t source_list_port,
                                          const char* groups, bool hold_frames, bool routing, const char* web_control,
                                          bool application_compressed, const sender_environment& environment = {});

    // Starts everything; test is_running afterwards. Null records mean all transports off, no copy
    // settings and default codec settings.
    sender(std::shared_ptr<Processing::ZAV::Config::logger> logger, const char* source_name, uint16_t source_list_port,
           send::callbacks* owner, const char* groups, bool hold_frames, bool routing, const char* web_control,
           const sender_settings* settings, const copy_settings* copies, const tvk_codec_settings* codec,
           const sender_environment& environment = {});
    ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    // Withdraws the publication, stops the server and the proxy thread and ends the pools (each goes
    // once the last of its blocks is back). Idempotent; afterwards the entry points build messages but
    // send nothing.
    void destroy();

    bool is_running();
    // "MACHINE (source)".
    const std::string& full_name() const { return full_name_; }
    // The listening port, or -1 without a server.
    int port() const;
    const std::vector<std::string>& groups() const { return groups_; }

    // Video. send_video may round the picture's size and replace its parts.
    void send_video(video_frame& picture, colorspace_type type, const char* metadata);
    // fourcc as stored in the frame header (first character in the low byte). keep-alives may be
    // empty; zero_copy_allowed says the owner learns of their release.
    void send_video_compressed(uint32_t fourcc, const video_frame* full, std::shared_ptr<void> full_keep_alive,
                               const video_frame* proxy, std::shared_ptr<void> proxy_keep_alive, bool zero_copy_allowed,
                               const char* metadata);
    // Compress one working-form picture (form 0 or 8) as stream 1 (full) or 0 (proxy); null when it
    // cannot.
    packet_buffer* compress_video(const video_frame& picture, int32_t stream, int32_t form,
                                  const Processing::ZAV::Plugins::Lib::color_info& colour, const std::string& metadata);
    void compress_with_proxy(const video_frame& picture, int32_t form,
                             const Processing::ZAV::Plugins::Lib::color_info& colour, const std::string& metadata);
    // The compressed proxy, or null when none is needed or possible. Runs on "zavs:lowQ".
    packet_buffer* make_proxy(const video_frame& picture, int32_t form,
                              const Processing::ZAV::Plugins::Lib::color_info& colour, const std::string& metadata);
    packet_buffer* make_compressed_message(const video_frame& picture, uint32_t fourcc, int32_t stream,
                                           std::shared_ptr<void> keep_alive, bool zero_copy_allowed,
                                           const std::string& metadata, bool pass_through, bool keyframe, bool hdr);
    void on_video_versions(int32_t video);
    void on_feature_permissions(bool skip_blocks, bool short_dc);

    // Audio and metadata.
    void send_audio(const send_audio_frame& audio, const char* metadata);
    void send_compressed_audio(uint32_t fourcc, const send_audio_frame& audio, std::shared_ptr<void> keep_alive,
                               const char* metadata);
    void send_metadata(const char* text, int64_t timecode);
    // The messages the three calls above send (one reference, the caller's), or null when the input is
    // dropped. The metadata text is well-formed XML of the given length, not capabilities.
    packet_buffer* make_audio_message(const send_audio_frame& audio, const char* metadata);
    packet_buffer* make_compressed_audio_message(uint32_t fourcc, const send_audio_frame& audio,
                                                 std::shared_ptr<void> keep_alive, const char* metadata);
    packet_buffer* make_metadata_message(const char* text, size_t length, int64_t timecode);
    void add_connection_metadata(const char* text, int64_t timecode, bool is_capabilities);
    void replace_connection_metadata(const char* text, int64_t timecode);
    void clear_connection_metadata();
    void set_failover(const char* name, const char* address);
    void set_tally_state(bool on_program, bool on_preview);
    void set_slow_quality_change(bool slow);
    void drain_pools();

    // What the server asks through; also for tests.
    sender_callbacks& server_callbacks() { return callbacks_; }
    server* send_server() { return server_.get(); }
    int32_t min_video_version();
    const copy_settings& copies() const { return copies_; }
    const tvk_codec_settings& codec_settings() const { return codec_settings_; }
    video_compressor& full_compressor() { return full_compressor_; }
    video_compressor& proxy_compressor() { return proxy_compressor_; }

private:
    friend class sender_callbacks;
    void choose_multicast_streams(const sender_settings& settings, const std::string& machine, const char* source_name);
    void publish(const sender_settings* settings, uint16_t source_list_port, const char* groups, bool routing);
    // Drops a picture that rounds to nothing, warning once per geometry.
    void warn_unsendable(int32_t width, int32_t height);
    void send_pack(zav::reference::buffer_pack& pack);
    // An owning pack of one audio or metadata message to every connection.
    void send_one(uint16_t kind, packet_buffer* message);
    static void proxy_job(job_thread* self, void* first, void* second);

    sender_callbacks callbacks_;
    std::shared_ptr<Processing::ZAV::Config::logger> logger_;
    std::unique_ptr<server> server_;
    std::string full_name_;
    std::vector<std::string> groups_;
    // Withdrawn in reverse order: announcements, then the mDNS service.
    std::unique_ptr<publication> mdns_;
    std::vector<std::unique_ptr<publication>> announcers_;
    int32_t min_video_version_ = 2;  // both compressor locks
    video_compressor full_compressor_;
    video_compressor proxy_compressor_;
    tvk_codec_settings codec_settings_;
    std::shared_mutex tally_lock_;
    bool tally_program_ = false;
    bool tally_preview_ = false;
    std::vector<uint8_t> conversion_buffer_;
    std::vector<uint8_t> proxy_buffer_;
    // The payload blocks of the messages it builds. Heap pools: a block the QUIC library still holds
    // after this sender's end comes back to its pool then, which goes with its last block. Null after
    // destroy (messages built then own their bytes).
    struct pool_end {
        void operator()(buffer_pool* pool) const { buffer_pool_destroy(pool); }
    };
    using owned_pool = std::unique_ptr<buffer_pool, pool_end>;
    owned_pool proxy_pool_{buffer_pool_create()};
    owned_pool full_pool_{buffer_pool_create()};
    owned_pool audio_pool_{buffer_pool_create()};
    job_thread* proxy_thread_ = nullptr;
    bool tcp_enable_ = false;
    bool tcp_congestion_control_ = false;
    bool unicast_enable_ = false;
    bool unicast_congestion_control_ = false;
    bool rudp_enable_ = false;
    bool multicast_enable_ = false;
    bool multicast_congestion_control_ = false;
    int32_t multicast_ttl_ = 0;
    // Proxy video, full-quality video, audio.
    std::array<Processing::ZAV::Plugins::Lib::net_address, 3> multicast_streams_;
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> allowed_adapters_;
    copy_settings copies_;
    bool destroyed_ = false;
    std::mutex warn_mutex_;
    int64_t warned_geometry_ = -1;
    publication_service* publication_service_;
};

}  // namespace zav::reference::send
