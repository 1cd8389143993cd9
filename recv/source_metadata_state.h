// What a receiver keeps from the metadata its sender sends: the sender's protocol version, its
// capabilities (recording, pan/tilt/zoom, KVM, a web-control address), the recording state and
// times, the multicast streams it offers, and routing and failover instructions; and which texts
// reach the application's metadata queue (protocol texts do not).
//
// Every text is outside input: it ends at its first NUL or at the payload's end, XML is read with
// guarded_xml_parse (bounded nesting, a private copy, parse errors caught), numbers that are not
// decimal or out of range leave the previous value, and nothing here throws.
//
// Threads: parse and the take operations run on "zavr:audio"; the queries on application threads
// (flags and times are atomic, texts copied under the state mutex); reset_sender_protocol_version on
// the reconnecting thread (under the state mutex, which the multicast parse takes too).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "recv/receiver_owner.h"
#include "zav/zav_records.h"

class packet_buffer;

namespace rapidxml {
template <class Ch>
class xml_node;
}

namespace zav::reference::recv {

// The name a sender gives in its identify text ("<zav_identify name=.../>"), read up to the payload's
// first NUL; false (name empty) when the text is not an identify text. The attribute may be absent or
// empty: a sender without a name.
bool read_identify_name(std::string_view payload, std::string& name);

class source_metadata_state {
public:
    // Turns a routing target's "host:port" into an IPv4 address (network order) and port.
    using address_resolver = bool (*)(const std::string& text, uint32_t& address, uint16_t& port);

    // nesting_depth: how many more routing or failover hops this receiver may follow. resolver: null
    // for the system's (which may ask the name service); tests and fuzzing pass a literal-only one.
    explicit source_metadata_state(int32_t nesting_depth, address_resolver resolver = nullptr);
    source_metadata_state(const source_metadata_state&) = delete;
    source_metadata_state& operator=(const source_metadata_state&) = delete;

    // Reads one metadata message. True when its text goes to the application: `frame` then holds a
    // NUL-terminated copy from copy_frame_text (frame_building.h; text_bytes its length + 1) and the
    // timecode of the first part.
    bool parse(const packet_buffer& message, ZAVlib_metadata_frame_t& frame, bool routed);
    // The same on a payload and timecode.
    bool parse_text(std::string_view payload, int64_t timecode, ZAVlib_metadata_frame_t& frame, bool routed);

    bool test_status_change(bool clear);

    bool route_changed() const { return route_changed_; }
    bool failover_changed() const { return failover_changed_; }
    bool multicast_changed() const;
    void take_route_target(std::string& name, std::string& address, uint32_t& ipv4, uint16_t& port);
    void take_failover_target(std::string& name, std::string& address);
    void take_multicast_targets(multicast_target (&targets)[multicast_stream_count]);

    int32_t sender_protocol_version() const { return sender_version_.load(std::memory_order_relaxed); }
    // After a lost connection: the sender's version is forgotten (1), and so are its multicast
    // streams, so that the same announcement on the next connection opens them again.
    void reset_sender_protocol_version();

    bool ptz_is_supported() const { return ptz_.load(std::memory_order_relaxed); }
    bool kvm_is_supported() const { return kvm_.load(std::memory_order_relaxed); }
    bool recording_is_supported() const { return recording_supported_.load(std::memory_order_relaxed); }
    bool recording_is_recording() const { return recording_.load(std::memory_order_relaxed); }
    // malloc'ed copies, null while empty; freed with free().
    char* get_web_control() const;
    char* recording_get_filename() const;
    char* recording_get_error() const;
    bool recording_get_times(ZAVlib_recv_recording_time_t* times) const;

private:
    bool parse_zav(std::string_view text);
    void parse_orv_record(std::string_view text);
    void read_multicast(const rapidxml::xml_node<char>* root);
    bool read_target(std::string_view text, std::string& name, std::string& address, bool* carries_target = nullptr);
    void read_routing(std::string_view text);
    void read_failover(std::string_view text);
    char* copy_text(const std::string& text) const;

    const int32_t nesting_depth_;
    const address_resolver resolver_;
    bool capabilities_read_ = false;  // the last parse_zav read a capabilities message

    bool route_changed_ = false;
    std::string route_name_;
    std::string route_address_;
    uint32_t route_ipv4_ = 0;
    uint16_t route_port_ = 0;

    bool failover_changed_ = false;
    std::string failover_name_;
    std::string failover_address_;

    std::atomic<bool> status_change_{true};
    std::atomic<int32_t> sender_version_{1};
    std::atomic<bool> ptz_{false};
    std::atomic<bool> recording_supported_{false};
    std::atomic<bool> recording_{false};
    std::atomic<bool> kvm_{false};

    mutable std::mutex mutex_;
    std::string filename_;
    std::string error_;
    std::string web_control_;
    std::atomic<int64_t> start_timecode_{0};
    std::atomic<int64_t> last_timecode_{0};
    std::atomic<int64_t> frame_count_{0};

    bool multicast_changed_ = false;  // under mutex_
    multicast_target multicast_[multicast_stream_count];
};

}  // namespace zav::reference::recv
