// The sending side of the control protocol, without I/O: what one receiver has declared on its
// control connection, and how one message from it changes that.
//
// A receiver message is a metadata stream message whose payload is an XML text; only its first
// element counts. The vocabulary is zav_version, zav_video, zav_tally and zav_enabled_streams. An
// element name is recognised when it equals the expected name over the element name's own length
// (so a shortened name matches; they are tried in the order zav_video, zav_tally,
// zav_enabled_streams, zav_version); attributes are found by exact name; the words "false", "high"
// and "low" match any leading part of themselves, ignoring case (the empty value included).
//
// Peer numbers never reach a throwing conversion. Versions: leading white space, an optional sign
// and leading digits, the rest ignored; a text without digits or outside 32 bits keeps the previous
// value, and a version below 1 counts as 1. quality_timestamp: the same rule in signed 64 bits. Ports
// and ids: the same rule (unsigned 32 bits for ids); an unparsable value, a port outside 1..65535 or
// an id out of range counts as 0, so the offer is not taken and the medium falls back to its next
// transport.
//
// The transport of each medium is chosen in the order multicast, QUIC, multi-TCP, UDP unicast, and
// otherwise the control connection itself; multicast only while the server's multicast senders exist.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include "foundation/xml_text.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav::reference::send {

// What the receiver negotiated. Guarded by its connection's state mutex.
struct negotiated_state {
    int video_version = 1;
    int audio_version = 1;
    int metadata_version = 1;
    uint32_t sdk_version = 0;  // a*10000 + b*100 + c
    bool version_known = false;
    // A receiver message (an element of the vocabulary) was acted on: until then the peer is not known
    // to be a receiver, and is written nothing but the server's own stored messages (the frames sent
    // meanwhile wait for it, see connection.h).
    bool spoke = false;
    bool keyframe_wanted = false;
    bool selection_changed = false;
    bool video_enabled = false;
    bool audio_enabled = false;
    bool metadata_enabled = true;
    bool video_multicast = false;
    bool audio_multicast = false;
    bool video_unicast = false;
    uint32_t video_unicast_port = 0;
    uint32_t video_unicast_id = 0;
    bool audio_unicast = false;
    uint32_t audio_unicast_port = 0;
    uint32_t audio_unicast_id = 0;
    bool video_tcp = false;
    uint32_t video_tcp_port = 0;
    bool audio_tcp = false;
    uint32_t audio_tcp_port = 0;
    bool video_quic = false;
    uint32_t video_quic_port = 0;
    uint32_t video_quic_id = 0;
    bool audio_quic = false;
    uint32_t audio_quic_port = 0;
    uint32_t audio_quic_id = 0;
    bool on_program = false;
    bool on_preview = false;
    int quality = 1;  // 1 full-quality stream, 0 proxy stream
    int64_t quality_timestamp = 0;
    bool tvk_skip_block = false;
    bool tvk_short_dc = false;
    // The medium's transport is settled: false from a transport change until its sender is installed
    // (or its creation failed), so frames are not given to a transport the receiver is leaving or to
    // the control connection meanwhile (a receiver closes its other inputs once a medium arrives).
    bool video_ready = true;
    bool audio_ready = true;
};

// Transport slots of a connection, in this order.
enum transport_slot_index : int {
    slot_audio_udp = 0,
    slot_video_udp = 1,
    slot_audio_tcp = 2,
    slot_video_tcp = 3,
    slot_audio_quic = 4,
    slot_video_quic = 5,
    transport_slot_count = 6,
};

// Receiver counters, in this order.
enum receiver_counter_index : int {
    count_proxy_video = 0,
    count_proxy_video_multicast = 1,
    count_full_video = 2,
    count_full_video_multicast = 3,
    count_lacking_skip_block = 4,
    count_lacking_short_dc = 5,
    count_audio = 6,
    count_audio_multicast = 7,
    receiver_counter_count = 8,
};

// The owner's transport switches, read when a medium's transport is chosen.
struct transport_switches {
    bool multicast = false;  // enabled and the server's multicast senders exist
    bool quic = false;
    bool tcp = false;
    bool unicast = false;
};

// What applying one message asks of the connection and the server afterwards.
struct receiver_message_outcome {
    bool handled = false;   // a protocol message that was acted on
    bool unusable = false;  // dropped: not metadata of version 3 or lower, or not XML
    bool recompute_versions = false;
    bool keyframe_request = false;
    int keyframe_video_version = 1;  // video_version when the request arose
    bool keyframe_from_owner = false;
    int32_t program_delta = 0;
    int32_t preview_delta = 0;
    std::array<int32_t, receiver_counter_count> counts{};
    std::array<int8_t, transport_slot_count> transport_change{};  // +1 create, -1 remove
    std::string error;                                            // why a text was unusable

    bool counts_changed() const;
};

// Whether the 12 bytes that open a receiver message may be followed: not an HTTP request, a version,
// metadata, a first part of 8 to 1024 bytes and a payload of at most max_metadata_payload_bytes. A
// connection whose receiver sends anything else is ended.
bool receiver_header_acceptable(const uint8_t* wire);

// Number rules (see above).
bool parse_version_number(const char* text, int& out);  // false: keep the previous value
uint32_t parse_port_number(const char* text);           // 0 when not a usable port
uint32_t parse_id_number(const char* text);             // 0 when not a usable id
bool parse_timestamp_number(const char* text, int64_t& out);
// "a.b.c" as a*10000 + b*100 + c, each part clamped to 0..99.
uint32_t parse_sdk_version(const char* text);
// value equals word over value's length, ignoring case.
bool value_is_word(std::string_view value, std::string_view word);
// name equals expected over name's length, case-sensitive; an empty name matches nothing.
bool element_name_is(std::string_view name, std::string_view expected);

// Parses one received payload and applies it. Holds the document (and a private copy of the text)
// between the two steps so the caller can take its lock only for the second.
//
// Only the system's own elements (names beginning "zav_") are read beyond their name, from a copy
// that the parse may change (values translated and terminated). Any other text is for the application
// and is checked where it lies, without a copy (entities are not translated for the check), when it
// ends in a NUL: a receiver's large text then never costs its size a second time. Both parses refuse
// what guarded_xml_parse refuses (too deep, too many nodes, no parser memory left), so a text of
// millions of tiny elements is unusable before any node is built; outcome.error then names the guard
// (xml_text.h), for the server's log.
class receiver_message_parser {
public:
    // Step one: kind and version (scrambled bit cleared) of the message and its payload (the text is
    // read up to its first NUL). terminated: a NUL follows the payload (a received payload's storage
    // ends in one), so the text may be checked in place also when it holds no NUL of its own. The
    // payload must outlive step two. False: the message is unusable (outcome.unusable set, error given).
    bool parse(uint16_t kind, uint16_t version, std::string_view payload, receiver_message_outcome& outcome,
               bool terminated = false);
    // Step two, under the state's lock: changes state and fills outcome.
    void apply(negotiated_state& state, const transport_switches& switches, receiver_message_outcome& outcome);

private:
    // The first element of a NUL-terminated text, parsed without changing or copying it; null (outcome
    // filled) when the text is unusable.
    rapidxml::xml_node<>* check_in_place(const char* text, receiver_message_outcome& outcome);
    bool first_element(receiver_message_outcome& outcome);

    // The document points into the payload after a check in place, into parsed_.text otherwise.
    Processing::ZAV::Plugins::Lib::parsed_xml parsed_;
    rapidxml::xml_node<>* element_ = nullptr;
};

}  // namespace zav::reference::send
