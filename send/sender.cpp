/*
 * Builds and runs a sender: read_sender_settings turns configuration into sender_settings,
 * copy_settings and codec settings, and create passes them to the constructor. The constructor
 * derives the machine and full names, draws the multicast streams, starts the proxy job thread and
 * the server, and, once the server listens, publishes the source to discovery servers or through
 * mDNS. The nested sender_callbacks object is what the server calls back: events go to the owner,
 * version and feature news and maintenance go to the sender, and transport questions read the
 * sender's switches. destroy undoes all of it once, whether create calls it on failure or the
 * destructor does.
 */
#include "send/sender.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <system_error>

#include "foundation/buffer_pack.h"
#include "foundation/config.h"
#include "foundation/host_name.h"
#include "foundation/ipv4_utils.h"
#include "foundation/string_utils.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_info;
using Processing::ZAV::Plugins::Lib::net_address;
using Processing::ZAV::Plugins::Lib::subnet_entry;

namespace {

// Names are cut to these byte counts: 63 for the machine part and 511 for the whole "MACHINE
// (source)" name.
constexpr size_t machine_name_limit = 63;
constexpr size_t full_name_limit = 511;
// Passed to resolve_endpoint as the default port for each discovery server entry.
constexpr uint16_t discovery_server_default_port = 5959;

// A multicast prefix and mask the group draw can use: IPv4, prefix within 224.0.0.0/4, mask non-zero,
// contiguous and leaving at least three host addresses (one group per stream).
bool usable_multicast_pair(const asio::ip::address& prefix, const asio::ip::address& mask) {
    if (!prefix.is_v4() || !mask.is_v4()) return false;
    const uint32_t p = prefix.to_v4().to_uint();
    const uint32_t m = mask.to_v4().to_uint();
    if ((p >> 28) != 0xE) return false;
    if (m == 0 || m == 0xFFFFFFFFu) return false;
    const uint32_t hosts_minus_one = ~m;
    if ((hosts_minus_one & (hosts_minus_one + 1)) != 0) return false;  // not contiguous
    return hosts_minus_one >= 2;
}

bool parse_ip(const std::string& text, asio::ip::address& out) {
    std::error_code error;
    // The error_code overload reports a bad text instead of throwing.
    out = asio::ip::make_address(text, error);
    return !error;
}

// Ports and IPv4 addresses are turned from network to host byte order; any other family yields the
// default endpoint, with an unspecified address and port 0, which read_sender_settings drops.
asio::ip::tcp::endpoint to_endpoint(const Processing::ZAV::Plugins::Lib::socket_address& a) {
    if (a.base.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(a.v6.sin6_addr.s6_addr), std::end(a.v6.sin6_addr.s6_addr), bytes.begin());
        return {asio::ip::address_v6(bytes, a.v6.sin6_scope_id), ntohs(a.v6.sin6_port)};
    }
    if (a.base.sa_family == AF_INET) {
        return {asio::ip::address_v4(ntohl(a.v4.sin_addr.s_addr)), ntohs(a.v4.sin_port)};
    }
    return {};
}

std::string cut(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

}  // namespace

void read_sender_settings(const Processing::ZAV::Config::config& configuration, bool routing,
                          bool application_compressed, sender_settings& settings, copy_settings& copies,
                          tvk_codec_settings& codec) {
    settings.machine_name = configuration.get_string("zav.machinename");
    // A routing sender leaves every transport switch as the settings object already holds it.
    if (!routing) {
        settings.tcp_enable = configuration.get_bool("zav.tcp.send.enable");
        settings.unicast_enable = configuration.get_bool("zav.unicast.send.enable");
        // rudp, which quic_enabled reports, needs both the switch and a configuration that
        // supports the key.
        settings.rudp_enable = configuration.get_bool("zav.rudp.send.enable") &&
                               Processing::ZAV::Config::is_config_key_supported("zav.rudp.send.enable");
        settings.multicast_enable = configuration.get_bool("zav.multicast.send.enable");
    }
    settings.metadata = configuration.get_string("zav.send.metadata");
    // Negative values are clamped to 0 before the unsigned cast, so -5 becomes 0 rather than about
    // 4.29e9.
    settings.connections_per_host =
        static_cast<uint32_t>(std::max(0, configuration.get_int("zav.send.connections_per_host")));
    settings.first_message_timeout_ms =
        static_cast<uint32_t>(std::max(0, configuration.get_int("zav.send.first_message_timeout_ms")));
    settings.message_stall_timeout_ms =
        static_cast<uint32_t>(std::max(0, configuration.get_int("zav.send.message_stall_timeout_ms")));
    // A transport's congestion control is read only when that transport is enabled.
    if (settings.tcp_enable) {
        settings.tcp_congestion_control = configuration.get_bool("zav.tcp.send.congestion_control");
    }
    if (settings.unicast_enable) {
        settings.unicast_congestion_control = configuration.get_bool("zav.unicast.send.congestion_control");
    }
    if (settings.multicast_enable) {
        settings.multicast_congestion_control = configuration.get_bool("zav.multicast.send.congestion_control");
        asio::ip::address prefix;
        asio::ip::address mask;
        if (!parse_ip(configuration.get_string("zav.multicast.send.netprefix"), prefix) ||
            !parse_ip(configuration.get_string("zav.multicast.send.netmask"), mask) ||
            !usable_multicast_pair(prefix, mask)) {
            // Any unusable value, IPv6 included (the draw is IPv4 only), falls back to both defaults.
            parse_ip(configuration.get_default("zav.multicast.send.netprefix"), prefix);
            parse_ip(configuration.get_default("zav.multicast.send.netmask"), mask);
            if (!usable_multicast_pair(prefix, mask)) {
                prefix = asio::ip::make_address_v4("239.255.0.0");
                mask = asio::ip::make_address_v4("255.255.0.0");
            }
        }
        settings.multicast_prefix = asio::ip::address_v4(prefix.to_v4().to_uint() & mask.to_v4().to_uint());
        settings.multicast_mask = mask;
        settings.multicast_ttl = configuration.get_int("zav.multicast.send.ttl");
    }
    // The list is cleared first so it holds only this configuration's servers; the sort below puts
    // duplicates side by side for publish to skip.
    settings.discovery_servers.clear();
    const std::string servers = configuration.get_string("zav.networks.discovery");
    if (!servers.empty()) {
        for (const std::string& item : Processing::ZAV::Plugins::Lib::split_quoted_list(servers)) {
            const asio::ip::tcp::endpoint e =
                to_endpoint(Processing::ZAV::Plugins::Lib::resolve_endpoint(item, discovery_server_default_port));
            // Entries that do not resolve to an address and a non-zero port are dropped.
            if (!e.address().is_unspecified() && e.port() != 0) settings.discovery_servers.push_back(e);
        }
        // asio orders IPv4 before IPv6, then by address bytes, scope id and port.
        std::sort(settings.discovery_servers.begin(), settings.discovery_servers.end());
    }
    settings.allowed_adapters = Processing::ZAV::Plugins::Lib::filter_to_local_interfaces(
        Processing::ZAV::Plugins::Lib::parse_subnet_list(configuration.get_string("zav.adapters.allowed")));
    // max_copy_size is clamped to 0 or more.
    copies.max_copy_size = std::max(0, configuration.get_int("zav.embedded.send.max_copy_size"));
    copies.always_copy = configuration.get_bool("zav.embedded.send.always_copy");
    copies.application_compressed = application_compressed;
    // codec is reset to its defaults before the read, so values from an earlier call cannot
    // remain.
    codec = tvk_codec_settings{};
    read_tvk_codec_settings(codec, configuration);
}

std::unique_ptr<sender> sender::create(const Processing::ZAV::Config::config& configuration,
                                       std::shared_ptr<Processing::ZAV::Config::logger> logger, const char* source_name,
                                       send::callbacks* owner, uint16_t source_list_port, const char* groups,
                                       bool hold_frames, bool routing, const char* web_control,
                                       bool application_compressed, const sender_environment& environment) {
    std::string groups_text;
    const std::string configured_groups = configuration.get_string("zav.groups.send");
    // A null or empty groups argument falls back to the configured groups; groups_text outlives
    // the constructor, which also uses its text when publishing.
    groups_text = (groups == nullptr || *groups == '\0') ? configured_groups : std::string(groups);
    sender_settings settings;
    copy_settings copies;
    tvk_codec_settings codec;
    read_sender_settings(configuration, routing, application_compressed, settings, copies, codec);
    auto s = std::make_unique<sender>(std::move(logger), source_name, source_list_port, owner, groups_text.c_str(),
                                      hold_frames, routing, web_control, &settings, &copies, &codec, environment);
    // A server that is not listening makes the sender unusable: destroy runs here, and the
    // destructor's second call returns at once.
    if (!s->is_running()) {
        s->destroy();
        return nullptr;
    }
    return s;
}

sender::sender(std::shared_ptr<Processing::ZAV::Config::logger> logger, const char* source_name,
               uint16_t source_list_port, send::callbacks* owner, const char* groups, bool hold_frames, bool routing,
               const char* web_control, const sender_settings* settings, const copy_settings* copies,
               const tvk_codec_settings* codec, const sender_environment& environment)
    : logger_(std::move(logger)),
      publication_service_(environment.publication != nullptr ? environment.publication : &network_publication()) {
    // A function-local static owner with the callbacks' own behaviour stands in for a null owner,
    // so callbacks_ never forwards through a null pointer.
    struct silent : send::callbacks {};
    static silent silent_owner;
    callbacks_.sender_ = this;
    callbacks_.owner_ = owner != nullptr ? owner : &silent_owner;
    if (source_name == nullptr) source_name = "";

    // Without settings, the switches, the TTL and the adapters keep their member defaults.
    if (settings != nullptr) {
        tcp_enable_ = settings->tcp_enable;
        tcp_congestion_control_ = settings->tcp_congestion_control;
        unicast_enable_ = settings->unicast_enable;
        unicast_congestion_control_ = settings->unicast_congestion_control;
        rudp_enable_ = settings->rudp_enable;
        multicast_enable_ = settings->multicast_enable;
        multicast_congestion_control_ = settings->multicast_congestion_control;
        multicast_ttl_ = settings->multicast_ttl;
        allowed_adapters_ = settings->allowed_adapters;
    }
    if (copies != nullptr) {
        copies_ = *copies;
        // Clamped again because copies may come straight from the caller rather than from
        // read_sender_settings.
        copies_.max_copy_size = std::max(0, copies_.max_copy_size);
    }
    if (codec != nullptr) codec_settings_ = *codec;

    // The configured name is cut before its parentheses go, like the host name.
    std::string machine;
    if (settings != nullptr && !settings->machine_name.empty()) {
        // A configured name is upper-cased, e.g. "studio-a" becomes "STUDIO-A"; the host name is
        // used as given.
        machine = cut(settings->machine_name, machine_name_limit);
        for (char& c : machine) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
        machine = cut(Processing::ZAV::Config::host_machine_name(), machine_name_limit);
    }
    // Removing parentheses after the cut can leave fewer than 63 bytes; afterwards the first '('
    // of full_name_ is the one added below, e.g. "STUDIO-A (Cam 1)".
    machine.erase(std::remove_if(machine.begin(), machine.end(), [](char c) { return c == '(' || c == ')'; }),
                  machine.end());
    full_name_ = cut(machine + " (" + source_name + ")", full_name_limit);
    groups_ = Processing::ZAV::Plugins::Lib::split_string_list(groups != nullptr ? groups : "", "public");

    // Streams are drawn only when multicast is enabled and settings are given; the callbacks
    // report no stream while multicast is off.
    if (multicast_enable_ && settings != nullptr) choose_multicast_streams(*settings, machine, source_name);

    // The proxy job thread is created whether or not the server starts; destroy tears it down
    // after the server is gone.
    proxy_thread_ = job_thread_create(0, "zavs:lowQ");
    job_thread_start(proxy_thread_);

    // The environment's options are the base; settings override the per-host limit and both
    // message timeouts.
    server_options options = environment.server;
    if (settings != nullptr) {
        options.max_connections_per_host = settings->connections_per_host;
        options.first_message_timeout_ms = settings->first_message_timeout_ms;
        options.message_stall_timeout_ms = settings->message_stall_timeout_ms;
    }
    server_ = std::make_unique<server>(logger_, &callbacks_, hold_frames, source_name, full_name_, web_control,
                                       copies_.application_compressed, options);
    // Nothing is published for a server that did not start listening.
    if (!server_->is_listening()) return;

    publish(settings, source_list_port, groups, routing);
    logger_->printf(log_info, "\"%s\" running on port %d", full_name_.c_str(), port());
}

sender::~sender() { destroy(); }

void sender::choose_multicast_streams(const sender_settings& settings, const std::string& machine,
                                      const char* source_name) {
    std::random_device device;
    // Two 32-bit draws are reduced modulo 2^31 - 1 and a 0 becomes 1, so the seed lies in
    // 1..2147483646.
    uint64_t seed = (static_cast<uint64_t>(device()) << 32 | device()) % 2147483647u;
    if (seed == 0) seed = 1;
    Processing::ZAV::Plugins::Lib::address_random engine(static_cast<uint32_t>(seed));
    const auto addresses = Processing::ZAV::Plugins::Lib::pick_random_ipv4_addresses(
        engine, multicast_streams_.size(), settings.multicast_prefix, settings.multicast_mask);
    const auto ports = Processing::ZAV::Plugins::Lib::pick_random_ports(engine, multicast_streams_.size());
    // Identity arguments per slot: slots 0 and 1 are video streams 0 and 1 and slot 2 is audio,
    // matching video_multicast_stream and audio_multicast_stream.
    static constexpr std::array<std::pair<uint16_t, uint32_t>, 3> identity{{{0, 0}, {0, 1}, {1, 2}}};
    // The loop stops at the shortest of the stream, address and port lists, so a short draw leaves
    // the later slots untouched.
    for (size_t i = 0; i < multicast_streams_.size() && i < addresses.size() && i < ports.size(); ++i) {
        net_address& stream = multicast_streams_[i];
        stream.address = addresses[i];
        stream.port = ports[i];
        stream.stream_id = Processing::ZAV::Plugins::Lib::hash_endpoint_identity(engine, machine, source_name,
                                                                                 identity[i].first, identity[i].second);
        // The text forms of the id and endpoint are kept ready beside the numbers.
        stream.id_text = std::to_string(stream.stream_id);
        stream.endpoint_text = Processing::ZAV::Plugins::Lib::format_address(stream.address, stream.port);
    }
}

void sender::publish(const sender_settings* settings, uint16_t source_list_port, const char* groups, bool routing) {
    const uint16_t listening = server_->port();
    // Configured discovery servers replace mDNS entirely: the function returns after announcing.
    if (settings != nullptr && !settings->discovery_servers.empty()) {
        tdns_source source;
        source.name = full_name_;
        source.port = listening;
        source.groups = groups_;
        source.metadata = settings->metadata;
        const asio::ip::tcp::endpoint* previous = nullptr;
        for (const auto& endpoint : settings->discovery_servers) {
            // The list is sorted, so comparing with the previous entry skips every duplicate; an
            // announcement that returns nothing is not kept.
            if (previous == nullptr || endpoint != *previous) {
                if (auto a = publication_service_->announce(endpoint, source)) announcers_.push_back(std::move(a));
            }
            previous = &endpoint;
        }
        return;
    }
    // mDNS gets the raw groups text, while the discovery announcements get the parsed groups_.
    mdns_ = publication_service_->publish_mdns(full_name_, "_zav._tcp", listening, source_list_port,
                                               groups != nullptr ? groups : "", routing);
}

void sender::destroy() {
    // destroyed_ turns a second call, such as create's failure path followed by the destructor,
    // into a no-op.
    if (destroyed_) return;
    destroyed_ = true;
    logger_->printf(log_info, "\"%s\" shutting down", full_name_.c_str());
    while (!announcers_.empty()) announcers_.pop_back();
    mdns_.reset();
    // stop runs while server_ still holds the server; the move below then empties server_ before
    // the server is destroyed, so is_running reports false, port reports -1 and send_pack sends
    // nothing.
    if (server_) server_->stop();
    {
        // The entry points find no server from here on.
        std::unique_ptr<server> gone = std::move(server_);
    }
    // The proxy thread is destroyed only once the server is gone.
    job_thread_destroy(proxy_thread_);
    proxy_thread_ = nullptr;
    allowed_adapters_.clear();
    multicast_streams_ = {};
    audio_pool_.reset();
    full_pool_.reset();
    proxy_pool_.reset();
    // Swapping with empty vectors releases their capacity, which clear would keep.
    std::vector<uint8_t>().swap(conversion_buffer_);
    std::vector<uint8_t>().swap(proxy_buffer_);
}

// True only while a server exists and listens; always false after destroy.
bool sender::is_running() { return server_ != nullptr && server_->is_listening(); }

int sender::port() const { return server_ != nullptr ? static_cast<int>(server_->port()) : -1; }

int32_t sender::min_video_version() {
    // scoped_lock takes both compressor locks together without a lock-order deadlock, and the
    // version is read under both.
    std::scoped_lock lock(full_compressor_.lock, proxy_compressor_.lock);
    return min_video_version_;
}

// --- answers to the server ---

void sender::sender_callbacks::on_metadata(const uint8_t* timecode, const char* text) {
    owner_->on_metadata(timecode, text);
}
void sender::sender_callbacks::on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) {
    owner_->on_received_metadata(timecode, std::move(text));
}
void sender::sender_callbacks::on_tally(bool on_program, bool on_preview) { owner_->on_tally(on_program, on_preview); }
void sender::sender_callbacks::on_connection_count(uint32_t count) { owner_->on_connection_count(count); }
void sender::sender_callbacks::on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) {
    owner_->on_receiver_counts(proxy_video, full_video, audio);
}
void sender::sender_callbacks::on_keyframe_request(int32_t stream) { owner_->on_keyframe_request(stream); }
// Only the video version reaches the sender; the audio and metadata versions are dropped.
void sender::sender_callbacks::on_versions(int32_t video, int32_t, int32_t) { sender_->on_video_versions(video); }
void sender::sender_callbacks::on_feature_support(bool skip_blocks, bool short_dc) {
    sender_->on_feature_permissions(skip_blocks, short_dc);
}
// The server's maintenance call drains the sender's buffer pools.
void sender::sender_callbacks::on_maintenance() { sender_->drain_pools(); }
// These transport questions read the switches the constructor copied from settings.
bool sender::sender_callbacks::tcp_enabled() { return sender_->tcp_enable_; }
bool sender::sender_callbacks::tcp_congestion_control() { return sender_->tcp_congestion_control_; }
bool sender::sender_callbacks::unicast_enabled() { return sender_->unicast_enable_; }
bool sender::sender_callbacks::unicast_congestion_control() { return sender_->unicast_congestion_control_; }
bool sender::sender_callbacks::quic_enabled() { return sender_->rudp_enable_; }
bool sender::sender_callbacks::multicast_enabled() { return sender_->multicast_enable_; }
bool sender::sender_callbacks::multicast_congestion_control() { return sender_->multicast_congestion_control_; }

const net_address* sender::sender_callbacks::video_multicast_stream(int32_t stream, int32_t* ttl) {
    if (!sender_->multicast_enable_) return nullptr;
    // ttl is written only when multicast is enabled and a pointer is given.
    if (ttl != nullptr) *ttl = sender_->multicast_ttl_;
    if (stream == 0) return &sender_->multicast_streams_[0];
    if (stream == 1) return &sender_->multicast_streams_[1];
    // Any stream other than 0 or 1 has no group.
    return nullptr;
}

const net_address* sender::sender_callbacks::audio_multicast_stream(int32_t* ttl) {
    if (!sender_->multicast_enable_) return nullptr;
    if (ttl != nullptr) *ttl = sender_->multicast_ttl_;
    // Audio uses slot 2 whenever multicast is enabled.
    return &sender_->multicast_streams_[2];
}

const std::vector<subnet_entry>* sender::sender_callbacks::allowed_adapters() { return &sender_->allowed_adapters_; }

void sender::drain_pools() {
    for (buffer_pool* pool : {proxy_pool_.get(), full_pool_.get(), audio_pool_.get()}) {
        // Pools that do not exist are skipped.
        if (pool != nullptr) pool->drain();
    }
}

void sender::send_pack(zav::reference::buffer_pack& pack) {
    if (server_ != nullptr) server_->send(pack, nullptr);
    // The pack is released whether or not a server remains to send it.
    pack.release();
}

}  // namespace zav::reference::send
