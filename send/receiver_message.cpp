/*
 * Reads a receiver's metadata message, one XML element in a metadata packet, into that receiver's
 * negotiated_state. receiver_header_acceptable screens the packet header.
 * receiver_message_parser::parse checks the payload and keeps its first element. apply then
 * dispatches on the element name to the video, tally, enabled-streams or version handler. Handlers
 * change negotiated_state in place and report changes in receiver_message_outcome as signed
 * deltas, so the caller can adjust totals across receivers without recounting. apply does nothing
 * unless the last parse kept an element.
 */
#include "send/receiver_message.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/config.h"
#include "foundation/packet_header.h"
#include "foundation/xml_text.h"

namespace zav::reference::send {

namespace {

// Leading white space, optional sign, leading digits; false without a digit or beyond [low, high].
bool parse_leading_integer(const char* text, __int128 low, __int128 high, __int128& out) {
    // Accepts text like "  -12abc", which gives -12, and ignores whatever follows the digits.
    // Accumulation stops once the value passes the larger magnitude of low and high plus one, so
    // the 128-bit value cannot overflow. For the int64 range, -9223372036854775808 is still
    // accepted.
    if (text == nullptr) return false;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    __int128 value = 0;
    const __int128 bound = (high > -low ? high : -low) + 1;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > bound) return false;
    }
    if (negative) value = -value;
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// The system's own elements: the only ones whose attributes a receiver message is read for.
bool is_own_element(std::string_view name) { return name.substr(0, 4) == "zav_"; }

using xml_element = rapidxml::xml_node<>;
using xml_attribute = rapidxml::xml_attribute<>;

// The final true makes the match case-sensitive, and the name's length is passed explicitly.
const xml_attribute* find_attribute(const xml_element& e, const char* name) {
    return e.first_attribute(name, std::strlen(name), true);
}

// The view is bounded by value_size, so it does not depend on a terminator.
std::string_view value_of(const xml_attribute& a) { return {a.value(), a.value_size()}; }

// A flag attribute: anything but a leading part of "false" means true.
bool flag_value(const xml_attribute& a) { return !value_is_word(value_of(a), "false"); }

// The attribute's value as a NUL-terminated text (rapidxml terminates values in place).
const char* text_of(const xml_attribute& a) { return a.value(); }

// Points into one medium's fields of negotiated_state, so that reading, clearing and choosing
// offers serve video and audio alike.
struct medium_offer {
    bool* multicast;
    bool* unicast;
    uint32_t* unicast_port;
    uint32_t* unicast_id;
    bool* tcp;
    uint32_t* tcp_port;
    bool* quic;
    uint32_t* quic_port;
    uint32_t* quic_id;
};

// Attribute names for one medium, in the order the medium_offer fields use them.
struct medium_names {
    const char* multicast;
    const char* unicast_port;
    const char* unicast_id;
    const char* tcp_port;
    const char* quic_port;
    const char* quic_id;
};

// An absent attribute leaves the earlier value in place. UDP unicast and QUIC are offered only
// when both their port and id attributes are present and both parse to nonzero. TCP needs just a
// nonzero port, and a port outside 1 to 65535 counts as 0.
void read_offers(const xml_element& e, const medium_offer& o, const medium_names& n) {
    if (const auto* a = find_attribute(e, n.multicast)) *o.multicast = flag_value(*a);
    const auto* unicast_port = find_attribute(e, n.unicast_port);
    const auto* unicast_id = find_attribute(e, n.unicast_id);
    if (unicast_port != nullptr && unicast_id != nullptr) {
        *o.unicast_port = parse_port_number(text_of(*unicast_port));
        *o.unicast_id = parse_id_number(text_of(*unicast_id));
        *o.unicast = *o.unicast_port != 0 && *o.unicast_id != 0;
    }
    if (const auto* a = find_attribute(e, n.tcp_port)) {
        *o.tcp_port = parse_port_number(text_of(*a));
        *o.tcp = *o.tcp_port != 0;
    }
    const auto* quic_port = find_attribute(e, n.quic_port);
    const auto* quic_id = find_attribute(e, n.quic_id);
    if (quic_port != nullptr && quic_id != nullptr) {
        *o.quic_port = parse_port_number(text_of(*quic_port));
        *o.quic_id = parse_id_number(text_of(*quic_id));
        *o.quic = *o.quic_port != 0 && *o.quic_id != 0;
    }
}

// Only the four flags are cleared; ports and ids keep their last values.
void clear_offers(const medium_offer& o) {
    *o.multicast = false;
    *o.unicast = false;
    *o.tcp = false;
    *o.quic = false;
}

// The four flags as they stood before a change, so that choose_transport can compute deltas.
struct old_choice {
    bool multicast, unicast, tcp, quic;
};

old_choice remember(const medium_offer& o) { return {*o.multicast, *o.unicast, *o.tcp, *o.quic}; }

// Applies the preference order to the offers and records the slot changes against the old choice.
void choose_transport(const medium_offer& o, const old_choice& old, const transport_switches& s, int udp_slot,
                      int tcp_slot, int quic_slot, receiver_message_outcome& out) {
    *o.multicast = *o.multicast && s.multicast;
    *o.quic = *o.quic && s.quic && !*o.multicast;
    *o.tcp = *o.tcp && s.tcp && !*o.multicast && !*o.quic;
    *o.unicast = *o.unicast && s.unicast && !*o.multicast && !*o.quic && !*o.tcp;
    // Each slot gets +1, -1 or 0. For example, a receiver moving from TCP to QUIC gives -1 in the
    // TCP slot and +1 in the QUIC slot. Multicast has no slot; the caller counts it separately.
    out.transport_change[udp_slot] = static_cast<int8_t>(int{*o.unicast} - int{old.unicast});
    out.transport_change[tcp_slot] = static_cast<int8_t>(int{*o.tcp} - int{old.tcp});
    out.transport_change[quic_slot] = static_cast<int8_t>(int{*o.quic} - int{old.quic});
}

// value_is_word matches a case-insensitive prefix, so "HI" means high and "lo" means low. An empty
// value also counts as high, because "high" is tested first. Any other value leaves the quality as
// it was.
void apply_video(const xml_element& e, negotiated_state& st, receiver_message_outcome& out) {
    const auto* a = find_attribute(e, "quality");
    if (a != nullptr) {
        int quality = -1;
        if (value_is_word(value_of(*a), "high")) {
            quality = 1;
        } else if (value_is_word(value_of(*a), "low")) {
            quality = 0;
        }
        if (quality >= 0 && quality != st.quality) {
            st.quality = quality;
            if (st.video_enabled) {
                out.keyframe_request = true;
                st.selection_changed = true;
                // With video on, a change of quality moves this receiver between the full and
                // proxy counts. Switching to low gives full -1 and proxy +1, and the multicast
                // counts do the same when video goes by multicast.
                const int sign = quality == 1 ? 1 : -1;
                out.counts[count_full_video] += sign;
                out.counts[count_proxy_video] -= sign;
                if (st.video_multicast) {
                    out.counts[count_full_video_multicast] += sign;
                    out.counts[count_proxy_video_multicast] -= sign;
                }
            }
        }
    }
    if (const auto* t = find_attribute(e, "quality_timestamp")) {
        int64_t value = 0;
        // A timestamp that does not parse leaves the stored one unchanged.
        if (parse_timestamp_number(text_of(*t), value)) st.quality_timestamp = value;
    }
    // Only the attribute's presence matters, not its value. Without video enabled, the request is
    // passed to the owner instead.
    if (find_attribute(e, "request_keyframe") != nullptr) {
        if (st.video_enabled) {
            out.keyframe_request = true;
        } else {
            out.keyframe_from_owner = true;
        }
    }
}

// Deltas are reported only on a change, so repeating the current tally state gives 0.
void apply_tally(const xml_element& e, negotiated_state& st, receiver_message_outcome& out) {
    if (const auto* a = find_attribute(e, "on_program")) {
        const bool on = flag_value(*a);
        if (on != st.on_program) {
            st.on_program = on;
            out.program_delta = on ? 1 : -1;
        }
    }
    if (const auto* a = find_attribute(e, "on_preview")) {
        const bool on = flag_value(*a);
        if (on != st.on_preview) {
            st.on_preview = on;
            out.preview_delta = on ? 1 : -1;
        }
    }
}

void apply_enabled_streams(const xml_element& e, negotiated_state& st, const transport_switches& s,
                           receiver_message_outcome& out) {
    const medium_offer video{&st.video_multicast,  &st.video_unicast,   &st.video_unicast_port,
                             &st.video_unicast_id, &st.video_tcp,       &st.video_tcp_port,
                             &st.video_quic,       &st.video_quic_port, &st.video_quic_id};
    const medium_offer audio{&st.audio_multicast,  &st.audio_unicast,   &st.audio_unicast_port,
                             &st.audio_unicast_id, &st.audio_tcp,       &st.audio_tcp_port,
                             &st.audio_quic,       &st.audio_quic_port, &st.audio_quic_id};
    // Only a change of the video flag is acted on. Repeating the current value does not re-read
    // offers or touch counts.
    if (const auto* a = find_attribute(e, "video"); a != nullptr && flag_value(*a) != st.video_enabled) {
        const old_choice old = remember(video);
        st.video_enabled = flag_value(*a);
        // The stream counted is chosen by the current quality, so enabling and disabling under the
        // same quality cancel out.
        const int stream_count = st.quality == 1 ? count_full_video : count_proxy_video;
        if (st.video_enabled) {
            out.counts[stream_count] += 1;
            const auto* skip = find_attribute(e, "tvk_skip_block");
            const auto* short_dc = find_attribute(e, "tvk_short_dc");
            st.tvk_skip_block = skip != nullptr && flag_value(*skip);
            // Short DC counts only together with skip block; without skip block, both count as
            // lacking.
            st.tvk_short_dc = st.tvk_skip_block && short_dc != nullptr && flag_value(*short_dc);
            if (!st.tvk_skip_block) out.counts[count_lacking_skip_block] += 1;
            if (!st.tvk_short_dc) out.counts[count_lacking_short_dc] += 1;
            read_offers(e, video,
                        {"video_multicast_v2", "video_unicast_port_v2", "video_unicast_id_v2", "video_tcp_port_v1",
                         "video_quic_port_v1", "video_quic_id_v1"});
            out.keyframe_request = true;
            st.selection_changed = true;
        } else {
            out.counts[stream_count] -= 1;
            // These decrements use the flags as they were when video was enabled, so they must run
            // before the flags are reset below.
            if (!st.tvk_skip_block) out.counts[count_lacking_skip_block] -= 1;
            if (!st.tvk_short_dc) out.counts[count_lacking_short_dc] -= 1;
            clear_offers(video);
            st.keyframe_wanted = false;
            st.selection_changed = false;
            st.tvk_skip_block = false;
            st.tvk_short_dc = false;
        }
        // This runs in both branches. After disabling, the cleared offers turn the old transport's
        // slot into -1.
        choose_transport(video, old, s, slot_video_udp, slot_video_tcp, slot_video_quic, out);
        // The multicast count follows the current quality, matching the stream counted at 626.
        if (st.video_multicast != old.multicast) {
            out.counts[st.quality == 1 ? count_full_video_multicast : count_proxy_video_multicast] +=
                st.video_multicast ? 1 : -1;
        }
    }
    if (const auto* a = find_attribute(e, "audio"); a != nullptr && flag_value(*a) != st.audio_enabled) {
        const old_choice old = remember(audio);
        st.audio_enabled = flag_value(*a);
        if (st.audio_enabled) {
            out.counts[count_audio] += 1;
            read_offers(e, audio,
                        {"audio_multicast_v2", "audio_unicast_port_v2", "audio_unicast_id_v2", "audio_tcp_port_v1",
                         "audio_quic_port_v1", "audio_quic_id_v1"});
        } else {
            out.counts[count_audio] -= 1;
            clear_offers(audio);
        }
        choose_transport(audio, old, s, slot_audio_udp, slot_audio_tcp, slot_audio_quic, out);
        if (st.audio_multicast != old.multicast) out.counts[count_audio_multicast] += st.audio_multicast ? 1 : -1;
    }
    // The text flag is stored without any count or transport change.
    if (const auto* a = find_attribute(e, "text")) st.metadata_enabled = flag_value(*a);
    // Any transport change for a medium marks it not ready, until the caller sets it up again.
    if (out.transport_change[slot_video_udp] != 0 || out.transport_change[slot_video_tcp] != 0 ||
        out.transport_change[slot_video_quic] != 0) {
        st.video_ready = false;
    }
    if (out.transport_change[slot_audio_udp] != 0 || out.transport_change[slot_audio_tcp] != 0 ||
        out.transport_change[slot_audio_quic] != 0) {
        st.audio_ready = false;
    }
}

// Returns whether any of the three versions changed.
bool apply_version(const xml_element& e, negotiated_state& st) {
    // Kept so that the return value can report a change of any of the three versions.
    const int before[3] = {st.metadata_version, st.video_version, st.audio_version};
    const std::pair<const char*, int*> versions[] = {
        {"text", &st.metadata_version}, {"video", &st.video_version}, {"audio", &st.audio_version}};
    for (const auto& [name, field] : versions) {
        if (const auto* a = find_attribute(e, name)) {
            int value = 0;
            // A version that does not parse leaves the stored one. Values below 1 are stored as 1.
            if (parse_version_number(text_of(*a), value)) *field = value;
        }
    }
    if (const auto* a = find_attribute(e, "sdk")) st.sdk_version = parse_sdk_version(text_of(*a));
    // This is set even when the element carries none of these attributes.
    st.version_known = true;
    return before[0] != st.metadata_version || before[1] != st.video_version || before[2] != st.audio_version;
}

}  // namespace

// True when any count delta is nonzero; transport slots and flags are not looked at.
bool receiver_message_outcome::counts_changed() const {
    for (const int32_t c : counts) {
        if (c != 0) return true;
    }
    return false;
}

// Packets starting like an HTTP POST or GET are turned away before the header is read. The header
// must name metadata, with a first part of 8 to 1024 and a payload within
// max_metadata_payload_bytes.
bool receiver_header_acceptable(const uint8_t* wire) {
    if (std::memcmp(wire, "POST", 4) == 0 || std::memcmp(wire, "GET", 3) == 0) return false;
    const packet_header h = packet_header::read(wire);
    return packet_header_version(h) != 0 && h.kind == packet_kind_metadata && h.first_part_size >= 8 &&
           h.first_part_size <= 1024 && h.payload_size <= max_metadata_payload_bytes;
}

// On success, "0" and "-3" both give 1.
bool parse_version_number(const char* text, int& out) {
    int value = 0;
    if (!Processing::ZAV::Config::parse_leading_int(text, value)) return false;
    out = value < 1 ? 1 : value;
    return true;
}

// 0 stands for no usable port: it is returned both for text that does not parse and for values
// outside 1 to 65535.
uint32_t parse_port_number(const char* text) {
    int value = 0;
    if (!Processing::ZAV::Config::parse_leading_int(text, value)) return 0;
    return value >= 1 && value <= 65535 ? static_cast<uint32_t>(value) : 0;
}

// "-1" and "4294967296" both fail the range check and give 0, which read_offers treats as no
// offer.
uint32_t parse_id_number(const char* text) {
    __int128 value = 0;
    if (!parse_leading_integer(text, 0, UINT32_MAX, value)) return 0;
    return static_cast<uint32_t>(value);
}

// The full int64 range is accepted. On failure, out is left as it was.
bool parse_timestamp_number(const char* text, int64_t& out) {
    __int128 value = 0;
    if (!parse_leading_integer(text, INT64_MIN, INT64_MAX, value)) return false;
    out = static_cast<int64_t>(value);
    return true;
}

// Up to three dot-separated parts, each clamped to 0 to 99, are packed as parts[0] x 10000 +
// parts[1] x 100 + parts[2]. "4.10.2" gives 41002, and "5.123" gives 59900. Reading stops at the
// first character that is not a dot, and parts never read stay 0.
uint32_t parse_sdk_version(const char* text) {
    uint32_t parts[3] = {0, 0, 0};
    const char* p = text == nullptr ? "" : text;
    for (int i = 0; i < 3; ++i) {
        if (*p == '\0') break;
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (value == LONG_MAX || value == LONG_MIN) break;
        const int32_t v32 = static_cast<int32_t>(value);
        parts[i] = v32 < 0 ? 0 : (v32 > 99 ? 99 : static_cast<uint32_t>(v32));
        p = end;
        if (*p != '.') break;
        ++p;
    }
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

// Case-insensitive prefix test: "FAL" matches "false", and an empty value matches every word.
bool value_is_word(std::string_view value, std::string_view word) {
    if (value.size() > word.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// The name must be a nonempty prefix of the expected name, so "zav_v" matches both "zav_video" and
// "zav_version". The order of the tests in apply decides which handler runs.
bool element_name_is(std::string_view name, std::string_view expected) {
    return !name.empty() && name.size() <= expected.size() && expected.substr(0, name.size()) == name;
}

// Picks the first top-level element node and skips other node types, such as declarations or
// comments.
bool receiver_message_parser::first_element(receiver_message_outcome& outcome) {
    element_ = nullptr;
    for (auto* node = parsed_.document.first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) {
            element_ = node;
            return true;
        }
    }
    outcome.unusable = true;
    outcome.error = "no element";
    return false;
}

// On failure the outcome is marked unusable, with outcome.error handed to the check for its
// message. On success element_ is the payload's first element.
rapidxml::xml_node<>* receiver_message_parser::check_in_place(const char* text, receiver_message_outcome& outcome) {
    if (!Processing::ZAV::Plugins::Lib::guarded_xml_check(text, parsed_, &outcome.error)) {
        outcome.unusable = true;
        return nullptr;
    }
    return first_element(outcome) ? element_ : nullptr;
}

// The scrambled bit is masked off before the version test, so versions 0 to 3 are accepted either
// way.
bool receiver_message_parser::parse(uint16_t kind, uint16_t version, std::string_view payload,
                                    receiver_message_outcome& outcome, bool terminated) {
    element_ = nullptr;
    if (kind != packet_kind_metadata || (version & ~packet_scrambled_bit) > 3) {
        outcome.unusable = true;
        outcome.error = "not metadata of version 3 or lower";
        return false;
    }
    // Anything after the first NUL is dropped. The text then ends at that NUL, which lets the
    // in-place check run.
    const size_t end = payload.find('\0');
    if (end != std::string_view::npos) {
        payload = payload.substr(0, end);
        terminated = true;
    }
    if (payload.empty() || payload.front() != '<') {
        outcome.unusable = true;
        outcome.error = "not XML";
        return false;
    }
    if (terminated) {
        const rapidxml::xml_node<>* e = check_in_place(payload.data(), outcome);
        if (e == nullptr) return false;
        // A terminated payload whose first element is not one of the system's own skips the full
        // parse. element_ stays on that element, so apply still sees it for the version rule.
        if (!is_own_element(std::string_view(e->name(), e->name_size()))) return true;
    }
    if (!Processing::ZAV::Plugins::Lib::guarded_xml_parse(payload, parsed_, &outcome.error)) {
        outcome.unusable = true;
        return false;
    }
    return first_element(outcome);
}

// The first element other than zav_version marks the version as known and asks the caller to
// recompute versions. This covers a receiver that never sends versions.
void receiver_message_parser::apply(negotiated_state& st, const transport_switches& switches,
                                    receiver_message_outcome& out) {
    if (element_ == nullptr) return;
    const std::string_view name(element_->name(), element_->name_size());
    if (!st.version_known && !element_name_is(name, "zav_version")) {
        st.version_known = true;
        out.recompute_versions = true;
    }
    if (!is_own_element(name)) return;
    if (element_name_is(name, "zav_video")) {
        apply_video(*element_, st, out);
    } else if (element_name_is(name, "zav_tally")) {
        apply_tally(*element_, st, out);
    } else if (element_name_is(name, "zav_enabled_streams")) {
        apply_enabled_streams(*element_, st, switches, out);
    } else if (element_name_is(name, "zav_version")) {
        if (apply_version(*element_, st)) out.recompute_versions = true;
    } else {
        return;
    }
    // This records the video version at the time of the request, so the caller can tie the
    // keyframe to it.
    if (out.keyframe_request) {
        st.keyframe_wanted = true;
        out.keyframe_video_version = st.video_version;
    }
    st.spoke = true;
    out.handled = true;
}

}  // namespace zav::reference::send
