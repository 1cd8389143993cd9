/*
 * Reads the metadata texts a source sends: "<zav_" elements update capabilities, multicast
 * targets, the sender version and the routing and failover targets, "<orv_record" elements update
 * the recording state, and each text that is neither consumed nor routed is copied out as a frame
 * for the application. The receiver then polls the state: test_status_change for capability and
 * recording changes, the changed flags with the take calls for new targets, and the get calls for
 * malloc'd copies of stored strings. mutex_ guards the stored strings and the multicast slots.
 */
#include "recv/source_metadata_state.h"

#include <rapidxml/rapidxml.hpp>

#include <strings.h>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <type_traits>

#include "foundation/little_endian.h"
#include "foundation/metadata_tags.h"
#include "foundation/packet_buffer.h"
#include "foundation/xml_text.h"
#include "recv/frame_building.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// substr clamps to the text, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The root element of a text, parsed into `parsed` (its nodes point into the copy there); null when the
// text does not parse or has no element.
rapidxml::xml_node<>* parse_root(std::string_view text, lib::parsed_xml& parsed) {
    if (!lib::guarded_xml_parse(text, parsed)) return nullptr;
    return parsed.document.first_node();
}

// Compares the whole name, so a root named zav_identify_x fails although its text starts with
// "<zav_identify".
bool root_is(const rapidxml::xml_node<>* root, std::string_view name) {
    return root != nullptr && std::string_view(root->name(), root->name_size()) == name;
}

// The attribute's decoded value; empty when absent.
std::string attribute(const rapidxml::xml_node<>* node, const char* name) {
    const rapidxml::xml_attribute<>* a = node->first_attribute(name);
    return a == nullptr ? std::string() : std::string(a->value(), a->value_size());
}

bool attribute_is_true(const rapidxml::xml_node<>* node, const char* name) {
    const std::string value = attribute(node, name);
    // Only the four letters "true", in any case, count: "TRUE" is true; "1", "yes" or " true" are
    // false.
    return value.size() == 4 && strncasecmp(value.c_str(), "true", 4) == 0;
}

// A whole decimal text (optional sign for signed types); false for anything else or out of range.
template <class T>
bool parse_decimal(const std::string& text, T& value) {
    // value changes only on success. std::from_chars takes no '+', so it is skipped for signed
    // types; for unsigned ones a sign makes parsing fail. For int32_t: "+42" gives 42, "42x" fails
    // on the leftover, "3000000000" fails as out of range.
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+' && std::is_signed_v<T>) ++first;
    T parsed{};
    const auto result = std::from_chars(first, last, parsed, 10);
    if (result.ec != std::errc() || result.ptr != last) return false;
    value = parsed;
    return true;
}

// A recording time: absent gives 0, a text that is not decimal keeps the previous value.
void read_time(const rapidxml::xml_node<>* node, const char* name, std::atomic<int64_t>& target) {
    const rapidxml::xml_attribute<>* a = node->first_attribute(name);
    if (a == nullptr) {
        target.store(0, std::memory_order_relaxed);
        return;
    }
    int64_t value = 0;
    if (parse_decimal(std::string(a->value(), a->value_size()), value)) target.store(value, std::memory_order_relaxed);
}

}  // namespace

// name is cleared first, so it is empty on every false return. The prefix test skips parsing texts
// that cannot match; an identify element without a name attribute still returns true with an empty
// name.
bool read_identify_name(std::string_view payload, std::string& name) {
    name.clear();
    const std::string_view text = payload.substr(0, payload.find('\0'));
    if (!starts_with(text, "<zav_identify")) return false;
    lib::parsed_xml parsed;
    const rapidxml::xml_node<>* root = parse_root(text, parsed);
    if (!root_is(root, "zav_identify")) return false;
    name = attribute(root, "name");
    return true;
}

source_metadata_state::source_metadata_state(int32_t nesting_depth, address_resolver resolver)
    : nesting_depth_(nesting_depth), resolver_(resolver != nullptr ? resolver : &lib::resolve_address) {}

bool source_metadata_state::parse(const packet_buffer& message, ZAVlib_metadata_frame_t& frame, bool routed) {
    // Without an 8-byte header the timecode stays INT64_MAX; otherwise it is the header's first 8
    // bytes read little-endian.
    int64_t timecode = INT64_MAX;
    if (message.header_size() >= 8) timecode = static_cast<int64_t>(zav_le::load64(message.header_data()));
    const uint8_t* payload = message.part_data(0);
    const uint32_t size = message.part_size(0);
    const std::string_view text(payload == nullptr ? "" : reinterpret_cast<const char*>(payload),
                                payload == nullptr ? 0 : size);
    return parse_text(text, timecode, frame, routed);
}

bool source_metadata_state::parse_text(std::string_view payload, int64_t timecode, ZAVlib_metadata_frame_t& frame,
                                       bool routed) {
    // Only the text before the first NUL counts, both for classifying it and for the copy.
    const size_t end = payload.find('\0');
    const std::string_view text = end == std::string_view::npos ? payload : payload.substr(0, end);

    bool consumed = false;
    bool capabilities = false;
    // Shorter texts cannot hold any of the prefixes and go straight to the copy.
    if (text.size() >= 5) {
        if (starts_with(text, "<zav_")) {
            consumed = parse_zav(text);
            // parse_zav sets capabilities_read_ only after storing a parsed zav_capabilities
            // element, and returns false for it, so capabilities is true only for such a text; the
            // reset after every "<zav_" text keeps the flag from carrying over.
            capabilities = !consumed && starts_with(text, "<zav_capabilities") && capabilities_read_;
            capabilities_read_ = false;
        } else if (starts_with(text, "<orv_record")) {
            // Recording elements update the state but are not consumed; whether the application
            // sees them depends on the internal-metadata check below.
            parse_orv_record(text);
        }
    }
    // Routed texts still update the state above but give no frame.
    if (consumed || routed) return false;
    // The one copy made of the text is the application's.
    char* copy = copy_frame_text(text);
    if (copy == nullptr) return false;
    // A parsed capabilities text skips this check and reaches the application; other internal
    // texts are dropped and their copy freed.
    if (!capabilities && lib::is_internal_metadata_received(copy)) {
        free_frame_text(copy);
        return false;
    }
    frame.text = copy;
    // text_bytes counts the terminating NUL: a 4-character text gives 5.
    frame.text_bytes = static_cast<int32_t>(text.size() + 1);
    frame.timecode = timecode;
    return true;
}

// True means consumed, never handed to the application. Capabilities return false on purpose, as
// does any "<zav_" text whose root fails to parse or has another name, and any prefix not tested
// here.
bool source_metadata_state::parse_zav(std::string_view text) {
    lib::parsed_xml parsed;
    if (starts_with(text, "<zav_capabilities")) {
        const rapidxml::xml_node<>* root = parse_root(text, parsed);
        if (!root_is(root, "zav_capabilities")) return false;
        std::lock_guard lock(mutex_);
        recording_supported_.store(attribute_is_true(root, "orv_record"), std::memory_order_relaxed);
        ptz_.store(attribute_is_true(root, "orv_ptz"), std::memory_order_relaxed);
        kvm_.store(attribute_is_true(root, "orv_kvm"), std::memory_order_relaxed);
        web_control_ = attribute(root, "web_control");
        status_change_.store(true, std::memory_order_release);
        capabilities_read_ = true;
        return false;
    }
    // Consumed on the prefix alone, without parsing.
    if (starts_with(text, "<zav_close")) return true;
    if (starts_with(text, "<zav_multicast_v2")) {
        const rapidxml::xml_node<>* root = parse_root(text, parsed);
        if (!root_is(root, "zav_multicast_v2")) return false;
        read_multicast(root);
        return true;
    }
    if (starts_with(text, "<zav_version")) {
        const rapidxml::xml_node<>* root = parse_root(text, parsed);
        if (!root_is(root, "zav_version")) return false;
        // A sender ends the connection on version 0 and a negative one would set the scrambled bit:
        // only a positive 32-bit value replaces the previous one.
        int32_t version = 0;
        if (parse_decimal(attribute(root, "text"), version) && version > 0) {
            std::lock_guard lock(mutex_);
            sender_version_.store(version, std::memory_order_relaxed);
        }
        return true;
    }
    if (starts_with(text, "<zav_routing")) {
        // With no nesting depth left the element is consumed but leaves the route unchanged.
        if (nesting_depth_ > 0) read_routing(text);
        return true;
    }
    if (starts_with(text, "<zav_failover")) {
        if (nesting_depth_ > 0) read_failover(text);
        return true;
    }
    return false;
}

// A stream without type, address or id, with a type other than vmclq, vmchq or amc
// (case-insensitive), with a non-decimal id or with an address lib::parse_address rejects is
// skipped. Slots the element does not name keep their target; a later stream of the same type
// replaces an earlier one.
void source_metadata_state::read_multicast(const rapidxml::xml_node<>* root) {
    std::lock_guard lock(mutex_);
    for (const rapidxml::xml_node<>* s = root->first_node("stream"); s != nullptr; s = s->next_sibling("stream")) {
        const std::string type = attribute(s, "type");
        const std::string address = attribute(s, "address");
        const std::string id = attribute(s, "id");
        if (type.empty() || address.empty() || id.empty()) continue;
        int slot = -1;
        if (strcasecmp(type.c_str(), "vmclq") == 0)
            slot = multicast_video_low;
        else if (strcasecmp(type.c_str(), "vmchq") == 0)
            slot = multicast_video_high;
        else if (strcasecmp(type.c_str(), "amc") == 0)
            slot = multicast_audio;
        if (slot < 0) continue;
        uint32_t stream_id = 0;
        if (!parse_decimal(id, stream_id)) continue;
        multicast_target target;
        if (!lib::parse_address(address, stream_id, target)) continue;
        target.endpoint_text = address;
        target.id_text = id;
        // The flag rises only when a slot really differs, so a resent identical element reports
        // nothing.
        if (!same_multicast_target(target, multicast_[slot])) {
            multicast_[slot] = std::move(target);
            multicast_changed_ = true;
        }
    }
}

// The root's name is not checked. carries_target tells whether name or ip was present at all, even
// empty, which lets read_failover tell a withdrawal from an element that says nothing.
bool source_metadata_state::read_target(std::string_view text, std::string& name, std::string& address,
                                        bool* carries_target) {
    lib::parsed_xml parsed;
    const rapidxml::xml_node<>* root = parse_root(text, parsed);
    if (root == nullptr) return false;
    name = attribute(root, "name");
    address = attribute(root, "ip");
    if (carries_target != nullptr)
        *carries_target = root->first_attribute("name") != nullptr || root->first_attribute("ip") != nullptr;
    return true;
}

void source_metadata_state::read_routing(std::string_view text) {
    std::string name;
    std::string address;
    // An element that does not parse or names neither target clears the route; the flag rises only
    // if there was a route to clear.
    if (!read_target(text, name, address) || (name.empty() && address.empty())) {
        if (!route_name_.empty() || !route_address_.empty() || route_ipv4_ != 0 || route_port_ != 0) {
            route_name_.clear();
            route_address_.clear();
            route_ipv4_ = 0;
            route_port_ = 0;
            route_changed_ = true;
        }
        return;
    }
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    // An address the resolver rejects keeps its text, with ipv4 and port 0.
    if (!address.empty() && !resolver_(address, ipv4, port)) {
        ipv4 = 0;
        port = 0;
    }
    // A matching name or a matching address counts as the same route: with route name "A", an
    // element name="A" ip="h:1" changes nothing even if the address is new.
    if (!name.empty() && name == route_name_) return;
    if (!address.empty() && address == route_address_) return;
    route_name_ = std::move(name);
    route_address_ = std::move(address);
    route_ipv4_ = ipv4;
    route_port_ = port;
    route_changed_ = true;
}

void source_metadata_state::read_failover(std::string_view text) {
    std::string name;
    std::string address;
    bool carries_target = false;
    // Unlike routing, an element that does not parse leaves the failover target as it is.
    if (!read_target(text, name, address, &carries_target)) return;
    if (name.empty() && address.empty()) {
        // A sender withdraws its failover source with empty values (it always writes both attributes); an
        // element without either says nothing and must not drop the source a receiver would fail over to.
        if (!carries_target) return;
        if (!failover_name_.empty() || !failover_address_.empty()) {
            failover_name_.clear();
            failover_address_.clear();
            failover_changed_ = true;
        }
        return;
    }
    if (!name.empty() && name == failover_name_) return;
    if (!address.empty() && address == failover_address_) return;
    failover_name_ = std::move(name);
    failover_address_ = std::move(address);
    failover_changed_ = true;
}

void source_metadata_state::parse_orv_record(std::string_view text) {
    lib::parsed_xml parsed;
    const rapidxml::xml_node<>* root = parse_root(text, parsed);
    if (root == nullptr) return;
    std::lock_guard lock(mutex_);
    // Started, stopped and error raise the status flag; orv_recording only updates the times;
    // other roots are ignored. A stop keeps the last filename.
    if (root_is(root, "orv_record_started")) {
        recording_.store(true, std::memory_order_relaxed);
        filename_ = attribute(root, "filename");
        status_change_.store(true, std::memory_order_release);
    } else if (root_is(root, "orv_record_stopped")) {
        recording_.store(false, std::memory_order_relaxed);
        status_change_.store(true, std::memory_order_release);
    } else if (root_is(root, "orv_recording")) {
        read_time(root, "start_timecode", start_timecode_);
        read_time(root, "last_timecode", last_timecode_);
        read_time(root, "num_frames", frame_count_);
    } else if (root_is(root, "orv_record_error")) {
        error_ = attribute(root, "error");
        status_change_.store(true, std::memory_order_release);
    }
}

bool source_metadata_state::test_status_change(bool clear) {
    // exchange reads and clears in one step, so a clearing caller sees each change once.
    if (clear) return status_change_.exchange(false, std::memory_order_acq_rel);
    return status_change_.load(std::memory_order_acquire);
}

bool source_metadata_state::multicast_changed() const {
    std::lock_guard lock(mutex_);
    return multicast_changed_;
}

void source_metadata_state::take_route_target(std::string& name, std::string& address, uint32_t& ipv4, uint16_t& port) {
    name = route_name_;
    address = route_address_;
    ipv4 = route_ipv4_;
    port = route_port_;
    // Only the flag is cleared; the target stays, so a later take returns it again.
    route_changed_ = false;
}

void source_metadata_state::take_failover_target(std::string& name, std::string& address) {
    name = failover_name_;
    address = failover_address_;
    failover_changed_ = false;
}

void source_metadata_state::take_multicast_targets(multicast_target (&targets)[multicast_stream_count]) {
    // Copying and clearing under one lock keeps a multicast element read in between from losing
    // its change flag.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < multicast_stream_count; ++i) targets[i] = multicast_[i];
    multicast_changed_ = false;
}

void source_metadata_state::reset_sender_protocol_version() {
    std::lock_guard lock(mutex_);
    // The flag is cleared rather than raised, so emptying the targets is not reported as a change.
    sender_version_.store(1, std::memory_order_relaxed);
    for (auto& target : multicast_) target = multicast_target{};
    multicast_changed_ = false;
}

char* source_metadata_state::copy_text(const std::string& text) const {
    // An empty string gives null instead of an empty copy, as does a failed malloc; the caller
    // owns the malloc'd copy.
    if (text.empty()) return nullptr;
    char* heap = static_cast<char*>(std::malloc(text.size() + 1));
    if (heap != nullptr) std::memcpy(heap, text.c_str(), text.size() + 1);
    return heap;
}

char* source_metadata_state::get_web_control() const {
    std::lock_guard lock(mutex_);
    return copy_text(web_control_);
}

char* source_metadata_state::recording_get_filename() const {
    std::lock_guard lock(mutex_);
    return copy_text(filename_);
}

char* source_metadata_state::recording_get_error() const {
    std::lock_guard lock(mutex_);
    return copy_text(error_);
}

bool source_metadata_state::recording_get_times(ZAVlib_recv_recording_time_t* times) const {
    // A null output gives false; otherwise each counter is loaded on its own.
    if (times == nullptr) return false;
    times->frame_count = frame_count_.load(std::memory_order_relaxed);
    times->start_timecode = start_timecode_.load(std::memory_order_relaxed);
    times->last_timecode = last_timecode_.load(std::memory_order_relaxed);
    return true;
}

}  // namespace zav::reference::recv
