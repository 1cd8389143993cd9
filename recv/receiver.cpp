#include "recv/receiver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"
#include "foundation/thread_utils.h"
#include "foundation/url_parser.h"
#include "foundation/xml_text.h"
#include "recv/connection.h"
#include "recv/connection_endings.h"
#include "recv/control_messages.h"
#include "recv/receiver_wrapper.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;
namespace cfg = Processing::ZAV::Config;

namespace {

constexpr uint32_t loopback_ipv4 = 0x7f000001;

std::string format_ipv4(uint32_t ipv4_network, uint16_t port) {
    return lib::format_address(asio::ip::address_v4(ntohl(ipv4_network)), port);
}

// A port text that is a decimal number in 1..65535 (a sign is allowed, as any signed 32-bit number).
bool read_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 11) return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool read_video_codec_flags(const char* text, uint64_t& flags) {
    lib::parsed_xml xml;
    if (!lib::guarded_xml_parse(text, xml)) return false;
    const auto* node = xml.document.first_node();
    const auto* type = node != nullptr ? node->first_attribute("type") : nullptr;
    if (type == nullptr) return false;
    const std::string value(type->value(), type->value_size());
    flags = 4;
    if (value.find("software") != std::string::npos) flags += 2;
    if (value.find("hardware") != std::string::npos) flags += 1;
    return true;
}

source_address parse_source_address_text(const std::string& text, const std::vector<lib::interface_entry>& local,
                                         host_port_resolver resolver) {
    if (resolver == nullptr) resolver = &lib::resolve_address;
    source_address result;
    bool known = false;
    if (text.find("://") != std::string::npos) {
        try {
            lib::URL::parser url(text);
            url.parse();
            uint16_t port = 0;
            if (url.host_kind() == lib::URL::parser::ipv4 && read_port(url.port(), port)) {
                asio::error_code error;
                const auto host = asio::ip::make_address_v4(url.host(), error);
                if (!error) {
                    result.ipv4 = htonl(host.to_uint());
                    result.port = port;
                    known = true;
                }
            }
        } catch (const std::exception&) {
            // Read as host and port below.
        }
    }
    if (!known) {
        uint32_t address = 0;
        uint16_t port = 0;
        if (resolver(text, address, port) && address != 0 && port != 0) {
            result.ipv4 = address;
            result.port = port;
            known = true;
        }
    }
    if (!known) return source_address{};
    if (lib::is_local_ipv4_address(result.ipv4, local)) result.ipv4 = htonl(loopback_ipv4);
    result.text = format_ipv4(result.ipv4, result.port);
    return result;
}

// ---- construction and destruction --------------------------------------------------------------------

receiver::receiver(const std::string& source_name, const std::string& address_text, const capture_settings& capture,
                   const std::string& receiver_name, receiver* parent, int32_t nesting_depth,
                   const std::string& failover_name, const std::string& failover_url, shared_receive_settings& shared,
                   const enabled_streams& triple, const initial_connection_state& state)
    : shared_(shared),
      source_name_(source_name),
      original_address_(address_text),
      receiver_name_(receiver_name),
      capture_(capture),
      parent_(parent),
      nesting_depth_(nesting_depth < 9 ? nesting_depth : max_nesting_depth),
      failover_name_(failover_name),
      failover_url_(failover_url) {
    const cfg::config& configuration = this->configuration();
    udp_enabled_ = configuration.get_bool("zav.unicast.recv.enable");
    udp_loopback_ = configuration.get_bool("zav.unicast.recv.loopback");
    tcp_enabled_ = configuration.get_bool("zav.tcp.recv.enable");
    tcp_loopback_ = configuration.get_bool("zav.tcp.recv.loopback");
    quic_enabled_ =
        configuration.get_bool("zav.rudp.recv.enable") && cfg::is_config_key_supported("zav.rudp.recv.enable");
    quic_loopback_ = configuration.get_bool("zav.rudp.recv.loopback");

    version_text_ = version_message_text;

    input_settings settings;
    settings.video.video_format = capture.video_format;
    settings.video.video_format_alpha = capture.video_format_alpha;
    settings.video.natural_depth = capture.natural_depth;
    settings.video.keep_fields = capture.keep_fields;
    settings.video.compressed_video_level = capture.compressed_video_level;
    settings.fields_disallowed = capture.fields_disallowed;
    settings.compressed_audio_level = capture.compressed_audio_level;
    settings.nesting_depth = nesting_depth_;
    input_ = std::make_unique<input>(*this, settings, shared_.codecs);

    if (!capture.metadata_only && !capture.audio_only)
        quality_text_ = capture.lowest_bandwidth ? video_quality_low_text : video_quality_high_text;

    std::random_device device;
    uint32_t seed = device() % 2147483647u;
    if (seed == 0) seed = 1;
    lib::address_random engine(seed);
    const receiver* self = this;
    auto make_id = [&](int medium) {
        stream_id_type id;
        id.value = lib::hash_endpoint_identity(engine, source_name_, receiver_name_, static_cast<uint16_t>(medium), 2,
                                               &self, sizeof(self));
        id.text = std::to_string(id.value);
        return id;
    };
    if (udp_enabled_) {
        udp_ids_[0] = make_id(0);
        udp_ids_[1] = make_id(1);
    }
    if (quic_enabled_) {
        quic_ids_[0] = make_id(0);
        quic_ids_[1] = make_id(1);
    }

    adapters_ =
        lib::filter_to_local_interfaces(lib::parse_subnet_list(configuration.get_string("zav.adapters.allowed")));
    parse_source_addresses(address_text);
    set_tally(state.on_program, state.on_preview);
    for (const std::string& text : state.metadata) add_connection_metadata(text.c_str());
    update_enabled_streams(&triple, false, false);
    thread_ = std::thread([this] { reconnect_thread(); });
}

receiver::~receiver() {
    {
        // Nothing more is queued and nothing opens from now on; what is queued stays, as the reconnection
        // thread sends it at the end.
        std::lock_guard lock(queue_mutex_);
        stop_.store(true, std::memory_order_release);
        queue_condition_.notify_all();
    }
    {
        // A host that does not answer holds nobody: the connect (or the wait for the sender's name) ends.
        std::lock_guard lock(attempt_mutex_);
        if (attempt_ != nullptr) attempt_->abort_attempt();
    }
    // It closes every stream, then closes the control connection or hands it over, let go of this
    // receiver: nothing delivers into the input after this.
    if (thread_.joinable()) thread_.join();
    // The input's threads reach it through input_ (metadata handling, routing): end them first. What they
    // still handle opens nothing now.
    if (input_ != nullptr) input_->shut_down();
    input_.reset();
    std::unique_ptr<receiver_wrapper> nested;
    {
        std::unique_lock lock(route_lock_);
        nested = std::move(nested_);
        routed_.store(false, std::memory_order_release);
    }
    nested.reset();
    std::lock_guard lock(queue_mutex_);
    drain_outgoing();
}

const cfg::config& receiver::configuration() {
    if (shared_.configuration != nullptr) return *shared_.configuration;
    return cfg::config::global();
}

void receiver::log_info(const char* format, const std::string& a, const std::string& b) {
    if (shared_.logger) shared_.logger->printf(cfg::log_info, format, a.c_str(), b.c_str());
}

receiver* receiver::outermost() {
    receiver* r = this;
    while (r->parent_ != nullptr) r = r->parent_;
    return r;
}

bool receiver::has_streams() {
    std::lock_guard lock(slots_.mutex());
    for (int medium : {stream_slots::medium_video, stream_slots::medium_audio})
        for (int t : {transport_udp_unicast, transport_udp_multicast, transport_multi_tcp, transport_quic})
            if (slots_.holds(medium, t)) return true;
    return false;
}

uint32_t receiver::stream_id(int transport, int medium) const {
    if (medium < 0 || medium > 1) return 0;
    if (transport == transport_udp_unicast) return udp_ids_[medium].value;
    if (transport == transport_quic) return quic_ids_[medium].value;
    return 0;
}

std::string receiver::address_text() {
    std::lock_guard lock(address_mutex_);
    return address_.text;
}

// ---- outgoing messages ---------------------------------------------------------------------------------

bool receiver::enqueue(packet_buffer* message, text_origin origin) {
    {
        std::lock_guard lock(queue_mutex_);
        const bool admitted = connected_.load(std::memory_order_acquire) ||
                              opening_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
        if (admitted && !stop_.load(std::memory_order_acquire) && queue_.size() < max_outgoing_messages) {
            queue_.push_back({message, origin});
            queue_condition_.notify_all();
            return true;
        }
    }
    message->release();
    return false;
}

bool receiver::send_metadata_text(const char* text, int64_t timecode, bool version_1, text_origin origin) {
    if (text == nullptr || text[0] == '\0' || stop_.load(std::memory_order_acquire)) return false;
    if (!connected_.load(std::memory_order_acquire) &&
        opening_thread_.load(std::memory_order_acquire) != std::this_thread::get_id())
        return false;
    if (std::string_view(text).starts_with(video_codec_prefix)) {
        // The application's choice of decoder: taken here, never sent.
        uint64_t flags = 0;
        if (read_video_codec_flags(text, flags)) input_->set_video_codec_flags(flags);
        return true;
    }
    // A sender ends the connection on a larger message; as connection metadata it would do so on every
    // connect.
    if (strnlen(text, max_metadata_payload_bytes) + 1 > max_metadata_payload_bytes) return false;
    const uint16_t version = control_message_version(input_->sender_protocol_version(), version_1);
    packet_buffer* message = build_control_message(text, timecode, version);
    if (message == nullptr) return false;
    return enqueue(message, origin);
}

bool receiver::route_text(const char* text, int64_t timecode, bool version_1, text_origin origin) {
    if (text == nullptr || text[0] == '\0') return false;
    std::shared_lock lock(route_lock_);
    if (nested_ != nullptr) return nested_->send_metadata(text, timecode, version_1, origin);
    if (metadata_blocked_.load(std::memory_order_acquire)) return false;
    return send_metadata_text(text, timecode, version_1, origin);
}

bool receiver::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(tally_mutex_);
    if (tally_text_.empty() || on_program != on_program_.load() || on_preview != on_preview_.load()) {
        tally_text_ = tally_text(on_program, on_preview);
        route_text(tally_text_.c_str(), 0, false, text_origin::application);
    }
    on_program_.store(on_program);
    on_preview_.store(on_preview);
    return true;
}

void receiver::add_connection_metadata(const char* text) {
    if (text == nullptr || std::string_view(text).starts_with(video_prefix) ||
        std::string_view(text).starts_with(enabled_streams_prefix))
        return;
    route_text(text, 0, false, text_origin::application);
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.emplace_back(text);
}

void receiver::clear_connection_metadata() {
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.clear();
}

void receiver::resend_connection_state(bool send) {
    receiver* top = outermost();
    if (!send) return;
    {
        std::lock_guard lock(top->tally_mutex_);
        top->route_metadata(top->tally_text_.c_str(), 0, false);
    }
    std::lock_guard lock(top->connection_metadata_mutex_);
    for (const std::string& text : top->connection_metadata_) top->route_metadata(text.c_str(), 0, false);
}

bool receiver::send_identity() {
    const bool result = send_metadata_text(version_text_.c_str(), 0, true);
    const std::string& name = outermost()->receiver_name_;
    if (!name.empty()) send_metadata_text(identify_text(name).c_str(), 0, false);
    return result;
}

void receiver::wake_reconnect() {
    std::lock_guard lock(queue_mutex_);
    drain_outgoing();
    queue_.push_back({nullptr, text_origin::own});
    queue_condition_.notify_all();
}

void receiver::drain_outgoing() {
    for (const outgoing& item : queue_)
        if (item.message != nullptr) item.message->release();
    queue_.clear();
}

// ---- negotiation ---------------------------------------------------------------------------------------

void receiver::offer_medium(int medium, bool wanted, bool changed, std::string& element,
                            std::vector<std::unique_ptr<tcp_udp_stream>>& closed) {
    static constexpr int unicast[] = {transport_udp_unicast, transport_multi_tcp, transport_quic};
    const char* prefix = medium == stream_slots::medium_video ? "video_" : "audio_";
    if (!wanted) {
        for (int t : unicast)
            if (auto s = slots_.take(medium, t)) closed.push_back(std::move(s));
        multicast_offered_[medium] = multicast_reoffer_[medium] = false;
        return;
    }
    // An ending receiver opens nothing: whatever it opened now would outlive the streams' close.
    if (!changed || stop_.load(std::memory_order_acquire)) return;
    // This offer replaces the earlier one.
    multicast_offered_[medium] = multicast_reoffer_[medium] = false;
    bool local = false;
    asio::ip::address sender;
    {
        std::lock_guard lock(address_mutex_);
        local = address_.ipv4 == htonl(loopback_ipv4);
        if (address_.ipv4 != 0) sender = asio::ip::address_v4(ntohl(address_.ipv4));
    }
    const uint32_t headroom = medium == stream_slots::medium_video ? 32 : 0;
    if (multicast_allowed_ && !multicast_refused_[medium]) {
        // Told this, the sender sends the medium to its group only. The group may have been announced
        // before multicast was allowed (the sender announces it first thing on a connection) or while the
        // medium was off: it is joined now, or nothing would arrive until the next connection; one that
        // cannot be joined is not asked for.
        open_stream_targets(medium == stream_slots::medium_video, medium == stream_slots::medium_audio);
        if (!multicast_refused_[medium]) {
            element += std::string(" ") + prefix + "multicast_v2=\"true\"";
            multicast_offered_[medium] = true;
        }
    }
    for (int t : unicast) {
        bool enabled = false;
        bool loopback = false;
        if (t == transport_udp_unicast) enabled = udp_enabled_, loopback = udp_loopback_;
        if (t == transport_multi_tcp) enabled = tcp_enabled_, loopback = tcp_loopback_;
        if (t == transport_quic) enabled = quic_enabled_, loopback = quic_loopback_;
        const bool offered = enabled && (!local || loopback);
        if (!offered) {
            if (auto s = slots_.take(medium, t)) closed.push_back(std::move(s));
            continue;
        }
        // A stream offered again stays seated: taken out even for a moment, what it delivers meanwhile
        // would be refused.
        tcp_udp_stream* stream = slots_.get(medium, t);
        if (stream == nullptr) {
            std::unique_ptr<tcp_udp_stream> created;
            if (t == transport_udp_unicast)
                created = tcp_udp_stream::create(t, *this, udp_ids_[medium].text, adapters_, headroom);
            else if (t == transport_multi_tcp)
                created = tcp_udp_stream::create_without_id(t, *this, adapters_, headroom, sender);
            else
                created = tcp_udp_stream::create(t, *this, quic_ids_[medium].text, adapters_, headroom);
            if (created == nullptr) continue;
            if (!created->is_open()) {
                closed.push_back(std::move(created));
                continue;
            }
            stream = created.get();
            slots_.put(medium, t, std::move(created));
        }
        const std::string port = std::to_string(static_cast<int>(stream->port()));
        if (t == transport_udp_unicast)
            element += std::string(" ") + prefix + "unicast_port_v2=\"" + port + "\" " + prefix + "unicast_id_v2=\"" +
                       udp_ids_[medium].text + "\"";
        else if (t == transport_multi_tcp)
            element += std::string(" ") + prefix + "tcp_port_v1=\"" + port + "\"";
        else
            element += std::string(" ") + prefix + "quic_port_v1=\"" + port + "\" " + prefix + "quic_id_v1=\"" +
                       quic_ids_[medium].text + "\"";
    }
}

bool receiver::update_enabled_streams(const enabled_streams* triple, bool send, bool lock_held) {
    std::unique_lock<std::shared_mutex> lock(route_lock_, std::defer_lock);
    if (!lock_held) lock.lock();
    bool video_changed = true;
    bool audio_changed = true;
    if (triple != nullptr) {
        if (nested_ != nullptr) return nested_->enabled_streams_changed(*triple);
        enabled_streams wanted = *triple;
        if (capture_.metadata_only) wanted[0] = wanted[1] = 0;
        if (capture_.audio_only) wanted[0] = 0;
        video_changed = wanted[0] != triple_[0];
        audio_changed = wanted[1] != triple_[1];
        const bool changed = video_changed || audio_changed || wanted[2] != triple_[2];
        if (!changed && !enabled_streams_text_.empty()) return false;
        enabled_streams_text_.clear();
        triple_ = wanted;
        if (!send || !connected_.load(std::memory_order_acquire)) return changed;
    }
    enabled_streams_text_.clear();
    std::string element = "<zav_enabled_streams";
    element += std::string(" video=\"") + (triple_[0] ? "true" : "false") + "\"";
    element += std::string(" audio=\"") + (triple_[1] ? "true" : "false") + "\"";
    element += std::string(" text=\"") + (triple_[2] ? "true" : "false") + "\"";
    if (!input_->passes_compressed_video()) element += " tvk_skip_block=\"true\" tvk_short_dc=\"true\"";
    std::vector<std::unique_ptr<tcp_udp_stream>> closed;
    {
        std::lock_guard streams(slots_.mutex());
        offer_medium(stream_slots::medium_video, triple_[0] != 0, video_changed, element, closed);
        offer_medium(stream_slots::medium_audio, triple_[1] != 0, audio_changed, element, closed);
    }
    element += "/>";
    enabled_streams_text_ = element;
    sent_triple_ = triple_;
    send_metadata_text(element.c_str(), 0, false);
    if (!closed.empty()) {
        // A stream's transport thread may be waiting for the route lock inside on_packet.
        if (lock_held)
            route_lock_.unlock();
        else
            lock.unlock();
        closed.clear();
        if (lock_held)
            route_lock_.lock();
        else
            lock.lock();
    }
    return true;
}

void receiver::set_stream_targets(const multicast_target (&targets)[multicast_stream_count]) {
    enabled_streams triple;
    {
        std::shared_lock lock(route_lock_);
        triple = triple_;
    }
    std::vector<std::unique_ptr<tcp_udp_stream>> closed;
    bool reoffer = false;
    {
        std::lock_guard streams(slots_.mutex());
        const multicast_target& video =
            capture_.lowest_bandwidth ? targets[multicast_video_low] : targets[multicast_video_high];
        if (!same_multicast_target(video, video_target_)) {
            video_target_ = video;
            if (auto s = slots_.take(stream_slots::medium_video, transport_udp_multicast))
                closed.push_back(std::move(s));
        }
        if (!same_multicast_target(targets[multicast_audio], audio_target_)) {
            audio_target_ = targets[multicast_audio];
            if (auto s = slots_.take(stream_slots::medium_audio, transport_udp_multicast))
                closed.push_back(std::move(s));
        }
        open_stream_targets(triple[0] != 0, triple[1] != 0);
        reoffer = multicast_reoffer_[0] || multicast_reoffer_[1];
    }
    closed.clear();
    if (reoffer) reoffer_without_multicast();
}

void receiver::open_stream_targets(bool video, bool audio) {
    if (!multicast_allowed_ || stop_.load(std::memory_order_acquire)) return;
    auto open = [&](int medium, const multicast_target& target, uint32_t headroom) {
        if (multicast_refused_[medium] || slots_.holds(medium, transport_udp_multicast) ||
            target.address.is_unspecified())
            return;
        std::error_code error;
        if (auto s =
                tcp_udp_stream::create_multicast(*this, target.id_text, target, headroom, multicast_interface_, &error))
            slots_.put(medium, transport_udp_multicast, std::move(s));
        else if (error)
            refuse_multicast(medium, target, error);
    };
    if (video) open(stream_slots::medium_video, video_target_, 32);
    if (audio) open(stream_slots::medium_audio, audio_target_, 0);
}

void receiver::refuse_multicast(int medium, const multicast_target& target, const std::error_code& error) {
    multicast_refused_[medium] = true;
    // The sender sends the medium to the group only once asked for multicast: that offer is made again.
    if (multicast_offered_[medium]) multicast_reoffer_[medium] = true;
    if (!shared_.logger) return;
    std::string why = error.message();
    if (error == std::errc::no_buffer_space)
        why += "; net.ipv4.igmp_max_memberships limits the groups this host joins";
    else if (error == std::errc::address_family_not_supported)
        why += "; IPv6 groups are not received";
    const char* name = medium == stream_slots::medium_video ? "video" : "audio";
    shared_.logger->printf(
        cfg::log_warning,
        "%s: cannot join the %s multicast group %s (%s): %s is taken by another transport on this connection",
        get_source_name().c_str(), name, target.endpoint_text.c_str(), why.c_str(), name);
}

void receiver::reoffer_without_multicast() {
    // A capture forwarded to a nested handle holds the route lock while it waits.
    if (routed_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(route_lock_);
    // Routed, the receiver's own media are off; the offer on its return leaves multicast out.
    if (nested_ != nullptr) return;
    // During the opening messages the reconnection thread comes here once they are queued.
    if (!connected_.load(std::memory_order_acquire) &&
        opening_thread_.load(std::memory_order_acquire) != std::this_thread::get_id())
        return;
    bool again[2] = {false, false};
    {
        std::lock_guard streams(slots_.mutex());
        for (int m : {stream_slots::medium_video, stream_slots::medium_audio}) {
            // A medium switched off since needs no offer; switched on again, it was offered anew.
            again[m] = multicast_reoffer_[m] && triple_[m] != 0;
            multicast_reoffer_[m] = multicast_reoffer_[m] && again[m];
        }
    }
    if (!again[0] && !again[1]) return;
    // A sender reads a medium's transports only when the medium is switched on: off, then on again.
    auto flags = [&](bool video, bool audio) {
        std::string text = std::string(" video=\"") + (video ? "true" : "false") + "\" audio=\"" +
                           (audio ? "true" : "false") + "\" text=\"" + (triple_[2] ? "true" : "false") + "\"";
        if (!input_->passes_compressed_video()) text += " tvk_skip_block=\"true\" tvk_short_dc=\"true\"";
        return text;
    };
    const std::string off =
        "<zav_enabled_streams" + flags(triple_[0] != 0 && !again[0], triple_[1] != 0 && !again[1]) + "/>";
    std::string on = "<zav_enabled_streams" + flags(triple_[0] != 0, triple_[1] != 0);
    std::vector<std::unique_ptr<tcp_udp_stream>> closed;
    {
        std::lock_guard streams(slots_.mutex());
        offer_medium(stream_slots::medium_video, triple_[0] != 0, again[0], on, closed);
        offer_medium(stream_slots::medium_audio, triple_[1] != 0, again[1], on, closed);
    }
    on += "/>";
    send_metadata_text(off.c_str(), 0, false);
    send_metadata_text(on.c_str(), 0, false);
    enabled_streams_text_ = on;
    lock.unlock();
    closed.clear();
}

void receiver::close_streams() {
    std::vector<std::unique_ptr<tcp_udp_stream>> closed;
    for (int t : {transport_udp_unicast, transport_multi_tcp, transport_quic})
        for (int medium : {stream_slots::medium_video, stream_slots::medium_audio})
            if (auto s = slots_.take(medium, t)) closed.push_back(std::move(s));
    // Delivering threads take the streams mutex only with a try-lock: destroying here cannot wait on them.
    for (auto& s : closed) s->begin_close();
    closed.clear();
}

void receiver::clear_stream_targets() {
    slots_.take(stream_slots::medium_video, transport_udp_multicast).reset();
    slots_.take(stream_slots::medium_audio, transport_udp_multicast).reset();
    video_target_ = multicast_target{};
    audio_target_ = multicast_target{};
    multicast_allowed_ = false;
    multicast_interface_ = asio::ip::address();
    for (int m : {stream_slots::medium_video, stream_slots::medium_audio})
        multicast_offered_[m] = multicast_refused_[m] = multicast_reoffer_[m] = false;
}

// ---- routing and failover ------------------------------------------------------------------------------

bool receiver::create_nested(const std::string& name, const std::string& url, const enabled_streams& triple) {
    // Route lock held. An ending receiver opens no other source: the destructor takes the nested handle
    // out under this lock after stop_ is set.
    if (stop_.load(std::memory_order_acquire)) return false;
    nested_ =
        receiver_wrapper::receiver_wrapper_for_receiver(name, url, capture_, this, nesting_depth_ - 1, shared_, triple);
    routed_.store(true, std::memory_order_release);
    return true;
}

void receiver::set_route_target(const std::string& name, const std::string& address, uint32_t, uint16_t) {
    {
        std::lock_guard lock(busy_mutex_);
        busy_ = true;
    }
    wake_capture();
    std::unique_lock lock(route_lock_);
    enabled_streams restore = triple_;
    if (nested_ != nullptr) {
        restore = nested_->get_enabled_streams();
        std::unique_ptr<receiver_wrapper> old = std::move(nested_);
        routed_.store(false, std::memory_order_release);
        metadata_blocked_.store(true, std::memory_order_release);
        lock.unlock();
        old.reset();
        lock.lock();
        metadata_blocked_.store(false, std::memory_order_release);
    }
    const enabled_streams none = {0, 0, 0};
    if (!name.empty() || !address.empty()) {
        update_enabled_streams(&none, true, true);
        create_nested(name, address, restore);
    } else {
        update_enabled_streams(&none, true, true);
        update_enabled_streams(&restore, true, true);
    }
    {
        std::lock_guard busy(busy_mutex_);
        busy_ = false;
    }
    busy_condition_.notify_all();
}

void receiver::set_failover_target(const std::string& name, const std::string& address) {
    std::lock_guard lock(failover_mutex_);
    failover_name_ = name;
    failover_url_ = address;
}

bool receiver::open_failover_receiver() {
    if (failover_active_.load(std::memory_order_acquire)) return true;
    if (nesting_depth_ <= 0) return false;
    std::string name;
    std::string url;
    {
        std::lock_guard lock(failover_mutex_);
        name = failover_name_;
        url = failover_url_;
    }
    if (name.empty() && url.empty()) return false;
    if (!url.empty()) {
        // Compared as connect addresses, so a local address matches its loopback form, and against the
        // given address too, which a receiver with a finder forgets between passes.
        const auto interfaces = get_local_interfaces();
        const source_address target = parse_source_address_text(url, interfaces);
        const source_address given = parse_source_address_text(original_address_, interfaces);
        source_address current;
        {
            std::lock_guard lock(address_mutex_);
            current = address_;
        }
        auto same = [&](const source_address& a) {
            return a.port != 0 && a.ipv4 == target.ipv4 && a.port == target.port;
        };
        if (target.port != 0 && (same(current) || same(given))) return false;
    }
    if (!name.empty() && strcasecmp(name.c_str(), source_name_.c_str()) == 0) return false;
    std::unique_lock lock(route_lock_);
    if (nested_ != nullptr) return failover_active_.load();
    if (!create_nested(name, url, triple_)) return false;
    failover_active_.store(true, std::memory_order_release);
    return true;
}

void receiver::clear_failover_receiver() {
    if (!failover_active_.load(std::memory_order_acquire)) return;
    set_route_target(std::string(), std::string(), 0, 0);
    failover_active_.store(false, std::memory_order_release);
}

bool receiver::is_routed() { return routed_.load(std::memory_order_acquire); }

bool receiver::wait_while_busy() {
    std::unique_lock lock(busy_mutex_);
    if (!busy_) return false;
    busy_condition_.wait(lock, [&] { return !busy_; });
    return true;
}

void receiver::wake_capture() {
    std::shared_lock lock(route_lock_);
    if (nested_ != nullptr)
        nested_->wake_capture();
    else
        input_->wake_capture();
}

int receiver::get_no_connections() {
    if (connected_.load(std::memory_order_acquire)) return 1;
    std::shared_lock lock(route_lock_);
    if (nested_ != nullptr) return nested_->get_no_connections();
    return 0;
}

// ---- delivery --------------------------------------------------------------------------------------------

void receiver::on_packet(packet_buffer* packet, int transport) {
    auto taken = slots_.on_packet(packet, transport, *this);
    if (!input_->push_packet(packet)) wake_reconnect();
    taken.clear();
}

void receiver::on_stream_packet(packet_buffer* packet, int transport, stream_seat& seat) {
    // The streams a delivery takes are out before its message is queued: nothing of theirs follows it.
    auto taken = slots_.on_packet(packet, transport, *this, &seat);
    input_->push_packet(packet, &seat);
    taken.clear();
}

// ---- forwarding ------------------------------------------------------------------------------------------

#define ZAV_FORWARD(call)                         \
    std::shared_lock lock(route_lock_);           \
    if (nested_ != nullptr) return nested_->call; \
    return input_->call

bool receiver::ptz_is_supported() { ZAV_FORWARD(ptz_is_supported()); }
bool receiver::kvm_is_supported() { ZAV_FORWARD(kvm_is_supported()); }
bool receiver::recording_is_supported() { ZAV_FORWARD(recording_is_supported()); }
bool receiver::recording_is_recording() { ZAV_FORWARD(recording_is_recording()); }
char* receiver::get_web_control() { ZAV_FORWARD(get_web_control()); }
char* receiver::recording_get_filename() { ZAV_FORWARD(recording_get_filename()); }
char* receiver::recording_get_error() { ZAV_FORWARD(recording_get_error()); }
bool receiver::recording_get_times(ZAVlib_recv_recording_time_t* times) { ZAV_FORWARD(recording_get_times(times)); }
void receiver::free_string(const char* text) { ZAV_FORWARD(free_string(text)); }
void receiver::get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) {
    ZAV_FORWARD(get_performance(total, dropped));
}
void receiver::get_queue(ZAVlib_recv_queue_t* queue) { ZAV_FORWARD(get_queue(queue)); }
#undef ZAV_FORWARD

int receiver::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                         ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    std::shared_lock lock(route_lock_);
    if (nested_ != nullptr) return nested_->capture_v2(video, audio, metadata, timeout_ms);
    lock.unlock();
    return input_->capture_v2(video, audio, metadata, timeout_ms);
}

int receiver::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                         ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    std::shared_lock lock(route_lock_);
    if (nested_ != nullptr) return nested_->capture_v3(video, audio, metadata, timeout_ms);
    lock.unlock();
    return input_->capture_v3(video, audio, metadata, timeout_ms);
}

// ---- addresses and interfaces ----------------------------------------------------------------------------

std::vector<lib::interface_entry> receiver::get_local_interfaces() {
    std::lock_guard lock(interface_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!interfaces_time_ || now - *interfaces_time_ >= interface_cache_life) {
        interfaces_ = lib::enumerate_local_interfaces(false);
        interfaces_time_ = now;
    }
    return interfaces_;
}

void receiver::parse_source_addresses(const std::string& text) {
    {
        std::lock_guard streams(slots_.mutex());
        video_target_ = multicast_target{};
        audio_target_ = multicast_target{};
    }
    source_address parsed = parse_source_address_text(text, get_local_interfaces());
    std::lock_guard lock(address_mutex_);
    address_ = std::move(parsed);
}

// ---- reconnection ----------------------------------------------------------------------------------------

bool receiver::pause(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(queue_mutex_);
    queue_condition_.wait_until(lock, until, [&] { return stop_.load(std::memory_order_acquire); });
    return !stop_.load(std::memory_order_acquire);
}

void receiver::reconnect_thread() {
    lib::set_thread_name("zavr:reconn");
    std::unique_ptr<connection> control;
    std::optional<std::chrono::steady_clock::time_point> last_pass;
    const bool by_name = shared_.finder != nullptr && !source_name_.empty();
    auto forget_address = [&] {
        std::lock_guard lock(address_mutex_);
        address_ = source_address{};
    };
    auto close_all_streams = [&] {
        std::lock_guard streams(slots_.mutex());
        close_streams();
        clear_stream_targets();
    };

    while (!stop_.load(std::memory_order_acquire)) {
        if (control != nullptr && control->is_connected()) {
            outgoing item{};
            {
                std::unique_lock lock(queue_mutex_);
                queue_condition_.wait(lock, [&] { return !queue_.empty() || stop_.load(std::memory_order_acquire); });
                if (queue_.empty()) continue;
                item = queue_.front();
                queue_.pop_front();
            }
            if (item.message == nullptr) continue;
            control->send_packet(*item.message, item.origin == text_origin::application);
            item.message->release();
            continue;
        }

        // A stopped sender must not make the receiver spin: passes start at least min_pass_gap apart.
        if (last_pass && !pause(*last_pass + min_pass_gap)) break;
        last_pass = std::chrono::steady_clock::now();
        if (shared_.reconnect_pass_hook) shared_.reconnect_pass_hook(*last_pass);

        {
            std::lock_guard lock(queue_mutex_);
            connected_.store(false, std::memory_order_release);
            drain_outgoing();
        }
        // Frames that reached this receiver before its sender went away are the sender's last ones, not
        // stale ones: they stay for the application to capture, and the streams bring in what is still on
        // the way before they close. A return through a failover receiver empties the queues instead.
        // A source that turned out to be another one is not waited for.
        const bool refused = control != nullptr && control->source_refused();
        if (control != nullptr && !refused) settle_streams();
        input_->reset_sender_protocol_version();
        close_all_streams();
        if (control != nullptr) {
            if (refused) {
                log_other_source(*control);
            } else {
                log_info("disconnected from %s", get_source_name());
                if (identified_name_.empty()) identified_name_ = control->source_identity();
            }
            if (by_name) forget_address();
            control->close();
            control.reset();
            // The named source is gone as much as when its address does not answer; paced like an
            // unknown address, as the other source would otherwise be asked again at once.
            if (refused) {
                open_failover_receiver();
                if (!pause(std::chrono::steady_clock::now() + shared_.unknown_address_pause)) break;
            }
        }
        {
            std::lock_guard lock(queue_mutex_);
            drain_outgoing();
        }

        bool listed = false;
        if (by_name) {
            finder_source found;
            listed = shared_.finder->find_source(source_name_, found);
            if (listed)
                parse_source_addresses(found.url);
            else if (address_text().empty())
                // A source the finder does not list is still tried at the address it was opened with.
                parse_source_addresses(original_address_);
        }

        source_address target;
        {
            std::lock_guard lock(address_mutex_);
            target = address_;
        }
        bool long_pause = true;
        bool other_source = false;
        if (target.ipv4 != 0 && target.port != 0) {
            lib::interface_entry adapter = lib::wildcard_interface_entry();  // no adapter: any
            if (!adapters_.empty()) {
                const auto& chosen = adapters_[static_cast<size_t>(std::rand()) % adapters_.size()];
                adapter.address = chosen.address;
                adapter.netmask = chosen.mask;
            }
            control = std::make_unique<connection>(*this, target.ipv4, target.port, adapter);
            control->expect_source_names(expected_source_names(listed));
            // Frames kept from before a failover are older than everything the application took since;
            // emptied before the connect, so that nothing the new connection brings is lost with them.
            const bool standing = failover_active_.load(std::memory_order_acquire);
            if (standing) {
                input_->flush();
                control->hold_after_identity();
            }
            {
                // A reader of the previous connection may still have recorded groups after its streams
                // closed; only what this connection announces is joined.
                std::lock_guard streams(slots_.mutex());
                clear_stream_targets();
            }
            control->set_keep_alive(shared_.keep_alive);
            {
                // Listed before the stop is looked at: destruction either finds the attempt and ends it,
                // or has set the stop by now, and the connect fails at once.
                std::lock_guard lock(attempt_mutex_);
                attempt_ = control.get();
                if (stop_.load(std::memory_order_acquire)) control->abort_attempt();
            }
            bool timed_out = false;
            const bool connected = control->connect(&timed_out, shared_.connect_wait);
            // A failover standing in gives way only to the named source, not to another one that took
            // its address.
            bool named = !connected || !standing;
            if (!named) named = control->wait_identity(shared_.identity_wait, stop_);
            {
                std::lock_guard lock(attempt_mutex_);
                attempt_ = nullptr;
            }
            if (connected && named) {
                clear_failover_receiver();
                control->release_after_identity();
                if (shared_.connected_hook) shared_.connected_hook();
                {
                    std::lock_guard streams(slots_.mutex());
                    multicast_allowed_ = control->read_multicast_settings(configuration());
                    multicast_interface_ = control->local_address();
                }
                log_info("connected to %s @ %s", get_source_name(), target.text);
                // The opening messages go first: other callers are admitted only once they are queued.
                opening_thread_.store(std::this_thread::get_id(), std::memory_order_release);
                send_identity();
                if (!quality_text_.empty()) send_metadata_text(quality_text_.c_str(), 0, false);
                update_enabled_streams(nullptr, true, false);
                resend_connection_state(true);
                {
                    std::lock_guard lock(queue_mutex_);
                    connected_.store(true, std::memory_order_release);
                    opening_thread_.store(std::thread::id(), std::memory_order_release);
                }
                resend_changed_streams();
                // A group that turned out not to be joinable while the opening messages were queued.
                reoffer_without_multicast();
                continue;
            }
            if (control->source_refused()) log_other_source(*control);
            long_pause = timed_out || !named;
            other_source = connected && !named;
        }

        if (by_name) forget_address();
        if (control != nullptr) {
            control->close();
            control.reset();
        }
        const bool failover = open_failover_receiver();
        if (long_pause && !stop_.load(std::memory_order_acquire))
            pause(std::chrono::steady_clock::now() +
                  (failover && !other_source ? failover_pause : shared_.unknown_address_pause));
    }

    // The end. Nothing opens any more (stop_ is set, and every opener looks at it under the streams
    // mutex), so the streams closed here stay closed, ended before the input they feed goes.
    bool open = false;
    {
        std::lock_guard lock(queue_mutex_);
        open = control != nullptr && control->is_connected() && connected_.load(std::memory_order_acquire);
        connected_.store(false, std::memory_order_release);
    }
    close_all_streams();
    if (shared_.ending_hook) shared_.ending_hook(*this);
    if (control == nullptr) return;
    // What the send calls took goes out first. While the sender may not have read all that was written,
    // the connection ends behind it away from the caller, and closes once the sender has ended its side:
    // closed with bytes still unread here, it would reset, and the reset can discard at the sender what it
    // has not read yet. With nothing of the kind it closes at once, and a sender that stopped answering
    // holds nobody.
    const auto until = std::chrono::steady_clock::now() + shared_.ending_limit;
    if (open) send_remaining(*control, until);
    const bool unread =
        open && control->is_connected() &&
        control->may_be_unread(lib::clock_ns(), std::chrono::nanoseconds(shared_.unread_window).count());
    if (unread) {
        control->let_go_of_owner();
        connection_endings::instance().adopt(std::move(control), until);
        return;
    }
    control->close();
    control.reset();
}

void receiver::send_remaining(connection& control, std::chrono::steady_clock::time_point until) {
    for (;;) {
        outgoing item{};
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            item = queue_.front();
            queue_.pop_front();
        }
        if (item.message == nullptr) continue;
        const bool sent = control.send_packet(*item.message, until, item.origin == text_origin::application);
        item.message->release();
        if (!sent) break;
    }
    std::lock_guard lock(queue_mutex_);
    drain_outgoing();
}

void receiver::log_other_source(const connection& control) {
    if (shared_.logger)
        shared_.logger->printf(cfg::log_warning, "%s: the sender at %s is \"%s\"; looking again", source_name_.c_str(),
                               address_text().c_str(), control.source_identity().c_str());
}

std::vector<std::string> receiver::expected_source_names(bool listed) const {
    // Opened by address alone: whatever answers there is the source.
    if (source_name_.empty()) return {};
    // The name an application gives with an address may be a label only: the first source reached there
    // names the source from then on. A finder's entry is the name itself.
    if (identified_name_.empty() && !listed) return {};
    std::vector<std::string> names{source_name_};
    if (!identified_name_.empty()) names.push_back(identified_name_);
    return names;
}

void receiver::settle_streams() {
    // The sender ends its media connections just after the control connection. Bounded, for a sender
    // that cannot be reached rather than gone.
    const auto until = std::chrono::steady_clock::now() + stream_settle_limit;
    for (;;) {
        {
            std::lock_guard streams(slots_.mutex());
            if (slots_.settled()) return;
        }
        const auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
        if (!pause(next) || next >= until) return;
    }
}

void receiver::resend_changed_streams() {
    // A choice the application made while the opening messages were queued was recorded, not sent.
    std::unique_lock lock(route_lock_);
    if (nested_ != nullptr || !enabled_streams_text_.empty()) return;
    const enabled_streams now = triple_;
    triple_ = sent_triple_;
    lock.unlock();
    update_enabled_streams(&now, true, false);
}

}  // namespace zav::reference::recv
