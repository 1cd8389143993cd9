// The control-protocol vocabulary a sender reads from its receivers, applied without I/O.
#include "send/receiver_message.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/received_payload.h"
#include "foundation/xml_text.h"

namespace zav::testing {
namespace {

using namespace zav::reference::send;

struct applied {
    bool parsed = false;
    receiver_message_outcome out;
};

// Parses text as one receiver message and applies it to st only when parse succeeds. The defaults
// are all four transport switches on, kind 2 and version 3, the pair EdgeCases shows is accepted
// where kind 0 or version 4 is refused.
applied apply_text(negotiated_state& st, const std::string& text,
                   const transport_switches& sw = {true, true, true, true}, uint16_t kind = 2, uint16_t version = 3) {
    // A fresh parser for each call, so nothing carries from one message to the next except what
    // apply writes into st.
    receiver_message_parser parser;
    applied a;
    a.parsed = parser.parse(kind, version, std::string_view(text.data(), text.size()), a.out);
    // On a failed parse st is left alone, which EdgeCases relies on when it expects version_known
    // to stay false after "not xml".
    if (a.parsed) parser.apply(st, sw, a.out);
    return a;
}

TEST(ReceiverMessage, NumberRules) {
    struct row {
        const char* text;
        bool version_ok;
        int version;
        uint32_t port;
        uint32_t id;
        bool timestamp_ok;
        int64_t timestamp;
    };
    // Each row gives what all four readers make of one text. The version reader fails on
    // non-numbers and on values past int range and lifts -1 and 0 to 1. The port reader gives 0
    // for anything outside 1..65535, for example "70000". The id reader gives 0 for negatives and
    // past uint32, so 4294967295 is kept and 4294967296 dropped. The timestamp reader takes the
    // whole int64 range and fails one past INT64_MAX. "12abc" and " 7" read as their leading
    // digits.
    const row rows[] = {
        {"abc", false, 0, 0, 0, false, 0},
        {"", false, 0, 0, 0, false, 0},
        {"-1", true, 1, 0, 0, true, -1},
        {"0", true, 1, 0, 0, true, 0},
        {"7", true, 7, 7, 7, true, 7},
        {"70000", true, 70000, 0, 70000, true, 70000},
        {"99999999999", false, 0, 0, 0, true, 99999999999},
        {"12abc", true, 12, 12, 12, true, 12},
        {" 7", true, 7, 7, 7, true, 7},
        {"4294967295", false, 0, 0, 4294967295u, true, 4294967295},
        {"4294967296", false, 0, 0, 0, true, 4294967296},
        {"9223372036854775807", false, 0, 0, 0, true, INT64_MAX},
        {"9223372036854775808", false, 0, 0, 0, false, 0},
        {"-9223372036854775808", false, 0, 0, 0, true, INT64_MIN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Seeded with -5 so that a reader reporting success without writing is caught. On failure
        // the value is not checked.
        int version = -5;
        EXPECT_EQ(parse_version_number(r.text, version), r.version_ok);
        if (r.version_ok) {
            EXPECT_EQ(version, r.version);
        }
        EXPECT_EQ(parse_port_number(r.text), r.port);
        EXPECT_EQ(parse_id_number(r.text), r.id);
        int64_t ts = 0;
        EXPECT_EQ(parse_timestamp_number(r.text, ts), r.timestamp_ok);
        if (r.timestamp_ok) {
            EXPECT_EQ(ts, r.timestamp);
        }
    }
    // The edges of the port range, which the table does not reach: 65535 is kept and 65536 reads
    // as 0.
    EXPECT_EQ(parse_port_number("65535"), 65535u);
    EXPECT_EQ(parse_port_number("65536"), 0u);
}

TEST(ReceiverMessage, SoftwareVersion) {
    // The results pack major*10000 + minor*100 + patch, and missing parts count as 0, so "4.2"
    // gives 40200. "10.200.3" gives 109903 because minor is held at 99. "1.-5.2" drops the
    // negative minor, and an overflowing major makes the whole result 0. "3x.4" stops after the 3.
    const std::pair<const char*, uint32_t> rows[] = {
        {"6.0.0", 60000}, {"4.1.99", 40199},    {"4.2", 40200},    {"5", 50000},
        {"", 0},          {"10.200.3", 109903}, {"1.-5.2", 10002}, {"99999999999999999999.1", 0},
        {"3x.4", 30000},  {"abc", 0},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(parse_sdk_version(text), expected) << text;
}

TEST(ReceiverMessage, WordsAndNames) {
    // A value matches a word when it is a case-insensitive prefix of it, the empty value included.
    // A longer value such as "falsey" does not match.
    EXPECT_TRUE(value_is_word("", "false"));
    EXPECT_TRUE(value_is_word("FA", "false"));
    EXPECT_TRUE(value_is_word("False", "false"));
    EXPECT_FALSE(value_is_word("falsey", "false"));
    EXPECT_FALSE(value_is_word("no", "false"));
    // Element names match as a prefix too, but case-sensitively, and an empty name matches
    // nothing.
    EXPECT_TRUE(element_name_is("zav_vid", "zav_video"));
    EXPECT_FALSE(element_name_is("zav_videos", "zav_video"));
    EXPECT_FALSE(element_name_is("", "zav_video"));
    EXPECT_FALSE(element_name_is("Zav_video", "zav_video"));
}

// The opening texts of a receiver in order, then the other vocabulary, with the state, the eight
// counters and the owner calls each asks for.
TEST(ReceiverMessage, ReceiverTextsInOrder) {
    // One state is carried through the whole sequence, so each step's expectations depend on the
    // steps before it.
    negotiated_state st;
    // The text version is stored as metadata_version, and sdk "6.0.0" packs to 60000.
    auto a = apply_text(st, "<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>");
    ASSERT_TRUE(a.parsed);
    EXPECT_TRUE(a.out.handled);
    EXPECT_TRUE(a.out.recompute_versions);
    EXPECT_TRUE(st.version_known);
    EXPECT_EQ(st.video_version, 6);
    EXPECT_EQ(st.audio_version, 4);
    EXPECT_EQ(st.metadata_version, 3);
    EXPECT_EQ(st.sdk_version, 60000u);

    // zav_identify is left to the application: not handled, yet not refused either.
    a = apply_text(st, "<zav_identify name=\"rx\"/>");
    EXPECT_FALSE(a.out.handled);
    EXPECT_FALSE(a.out.unusable);

    // "high" selects quality 1. With video not yet enabled, no counter moves and no keyframe is
    // asked for.
    a = apply_text(st, "<zav_video quality=\"high\" quality_timestamp=\"1234\"/>");
    EXPECT_TRUE(a.out.handled);
    EXPECT_EQ(st.quality, 1);
    EXPECT_EQ(st.quality_timestamp, 1234);
    EXPECT_FALSE(a.out.keyframe_request);
    EXPECT_FALSE(a.out.counts_changed());

    // Offers TCP, QUIC and unicast for video, and TCP and unicast for audio. With every switch on,
    // video takes QUIC and audio takes TCP, the same order of preference that TransportPreference
    // tests.
    a = apply_text(
        st,
        "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\" tvk_skip_block=\"true\" "
        "tvk_short_dc=\"true\" video_tcp_port_v1=\"7001\" video_quic_port_v1=\"7002\" video_quic_id_v1=\"9\" "
        "video_unicast_port_v2=\"7003\" video_unicast_id_v2=\"8\" audio_tcp_port_v1=\"7004\" "
        "audio_unicast_port_v2=\"7005\" audio_unicast_id_v2=\"5\"/>");
    EXPECT_TRUE(a.out.handled);
    EXPECT_TRUE(a.out.keyframe_request);
    EXPECT_EQ(a.out.keyframe_video_version, 6);
    EXPECT_TRUE(st.keyframe_wanted);
    EXPECT_TRUE(st.selection_changed);
    EXPECT_TRUE(st.video_quic);
    EXPECT_FALSE(st.video_tcp);
    EXPECT_FALSE(st.video_unicast);
    EXPECT_TRUE(st.audio_tcp);
    EXPECT_FALSE(st.audio_unicast);
    // Counters at index 2 and 6 each rise by one for this receiver. Index 2 is the one the later
    // quality switch moves to index 0.
    const std::array<int32_t, 8> enabled{0, 0, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(a.out.counts, enabled);
    // transport_change is +1 for each transport newly taken and 0 for an offer that was passed
    // over.
    EXPECT_EQ(a.out.transport_change[slot_video_quic], 1);
    EXPECT_EQ(a.out.transport_change[slot_audio_tcp], 1);
    EXPECT_EQ(a.out.transport_change[slot_video_tcp], 0);
    // Choosing a transport does not by itself mark either stream ready.
    EXPECT_FALSE(st.video_ready);
    EXPECT_FALSE(st.audio_ready);

    // Tally deltas are taken against the stored flag: true then false gives +1 then -1, and a
    // repeated false gives 0.
    a = apply_text(st, "<zav_tally on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_EQ(a.out.program_delta, 1);
    EXPECT_EQ(a.out.preview_delta, 0);
    a = apply_text(st, "<zav_tally on_program=\"false\"/>");
    EXPECT_EQ(a.out.program_delta, -1);
    a = apply_text(st, "<zav_tally on_program=\"false\"/>");
    EXPECT_EQ(a.out.program_delta, 0);

    // Quality switch with video on moves one count and asks for a keyframe.
    st.keyframe_wanted = false;
    // "LOW" matches case-insensitively. keyframe_wanted was cleared just above, so the request
    // seen here comes from the switch itself.
    a = apply_text(st, "<zav_video quality=\"LOW\"/>");
    EXPECT_EQ(st.quality, 0);
    EXPECT_TRUE(a.out.keyframe_request);
    const std::array<int32_t, 8> to_proxy{1, 0, -1, 0, 0, 0, 0, 0};
    EXPECT_EQ(a.out.counts, to_proxy);
    a = apply_text(st, "<zav_video quality=\"\"/>");  // empty selects full quality
    EXPECT_EQ(st.quality, 1);

    // A second enable with other ports changes nothing.
    a = apply_text(st, "<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"9999\"/>");
    EXPECT_FALSE(a.out.counts_changed());
    EXPECT_EQ(a.out.transport_change, (std::array<int8_t, 6>{}));

    // Switching video off clears its offers and removes its sender.
    a = apply_text(st, "<zav_enabled_streams video=\"false\"/>");
    // Turning video off reports -1 for the transport it held and takes one back from counter 2.
    EXPECT_EQ(a.out.transport_change[slot_video_quic], -1);
    EXPECT_FALSE(st.video_quic);
    EXPECT_FALSE(st.keyframe_wanted);
    const std::array<int32_t, 8> video_off{0, 0, -1, 0, 0, 0, 0, 0};
    EXPECT_EQ(a.out.counts, video_off);

    // An explicit request, even with an empty value, is reported as keyframe_from_owner, not as
    // keyframe_request.
    a = apply_text(st, "<zav_video request_keyframe=\"\"/>");
    EXPECT_TRUE(a.out.keyframe_from_owner);
    EXPECT_FALSE(a.out.keyframe_request);
}

TEST(ReceiverMessage, TransportPreference) {
    // Offers all four video transports, so each row's switches alone decide which one is taken.
    const std::string offers =
        "<zav_enabled_streams video=\"true\" video_multicast_v2=\"true\" video_tcp_port_v1=\"7001\" "
        "video_quic_port_v1=\"7002\" video_quic_id_v1=\"9\" video_unicast_port_v2=\"7003\" video_unicast_id_v2=\"8\"/>";
    struct row {
        transport_switches sw;
        bool multicast, quic, tcp, unicast;
    };
    // The switches run multicast, QUIC, TCP, unicast, which is also the order of preference. Each
    // row turns off the leading ones, at most one transport is taken, and none when all are off.
    const row rows[] = {
        {{true, true, true, true}, true, false, false, false},
        {{false, true, true, true}, false, true, false, false},
        {{false, false, true, true}, false, false, true, false},
        {{false, false, false, true}, false, false, false, true},
        {{false, false, false, false}, false, false, false, false},
    };
    for (const row& r : rows) {
        negotiated_state st;
        const auto a = apply_text(st, offers, r.sw);
        EXPECT_EQ(st.video_multicast, r.multicast);
        EXPECT_EQ(st.video_quic, r.quic);
        EXPECT_EQ(st.video_tcp, r.tcp);
        EXPECT_EQ(st.video_unicast, r.unicast);
        // Only a multicast choice moves the full-video multicast counter.
        EXPECT_EQ(a.out.counts[count_full_video_multicast], r.multicast ? 1 : 0);
    }
}

TEST(ReceiverMessage, EdgeCases) {
    {
        // A first message that is not zav_version settles the versions at 1 and goes to the application.
        negotiated_state st;
        const auto a = apply_text(st, "<zav_capabilities web_control=\"x\"/>");
        EXPECT_TRUE(st.version_known);
        EXPECT_TRUE(a.out.recompute_versions);
        EXPECT_FALSE(a.out.handled);
        EXPECT_FALSE(a.out.unusable);
    }
    {
        negotiated_state st;
        // A text that is not XML is refused and, unlike a non-version first message, does not
        // settle the versions.
        const auto a = apply_text(st, "not xml");
        EXPECT_TRUE(a.out.unusable);
        EXPECT_FALSE(st.version_known);
    }
    {
        // Skip blocks are needed for short DC.
        negotiated_state st;
        // Short DC offered without skip blocks is not taken, and this receiver is counted in both
        // lacking counters.
        const auto a = apply_text(st, "<zav_enabled_streams video=\"true\" tvk_short_dc=\"true\"/>");
        EXPECT_FALSE(st.tvk_short_dc);
        EXPECT_EQ(a.out.counts[count_lacking_skip_block], 1);
        EXPECT_EQ(a.out.counts[count_lacking_short_dc], 1);
    }
    {
        // Quality low with video off: stored, no counts, no keyframe.
        negotiated_state st;
        const auto a = apply_text(st, "<zav_video quality=\"low\"/>");
        EXPECT_EQ(st.quality, 0);
        EXPECT_FALSE(a.out.counts_changed());
        EXPECT_FALSE(a.out.keyframe_request);
    }
    {
        // Not metadata, or a version above 3: unusable.
        negotiated_state st;
        // Refused at parse, so the empty switches never reach apply and on_program stays false.
        EXPECT_TRUE(apply_text(st, "<zav_tally on_program=\"true\"/>", {}, 0, 3).out.unusable);
        EXPECT_TRUE(apply_text(st, "<zav_tally on_program=\"true\"/>", {}, 2, 4).out.unusable);
        EXPECT_FALSE(st.on_program);
    }
    {
        // The text ends at its NUL; a payload without one is read to its end.
        negotiated_state st;
        // The 38 bytes take the tag, the NUL and the trailing junk. Being handled shows that
        // reading stopped at the NUL.
        const std::string with_nul("<zav_tally on_program=\"true\"/>\0garbage<", 38);
        EXPECT_TRUE(apply_text(st, with_nul).out.handled);
        EXPECT_TRUE(st.on_program);
        EXPECT_TRUE(apply_text(st, "<zav_tally on_program=\"false\"/>").out.handled);
        EXPECT_FALSE(st.on_program);
    }
    {
        // Deep nesting is refused before the parser sees it.
        negotiated_state st;
        std::string deep;
        // 100000 unclosed open tags.
        for (int i = 0; i < 100000; ++i) deep += "<a>";
        const auto a = apply_text(st, deep);
        EXPECT_TRUE(a.out.unusable);
    }
    {
        // Non-vocabulary and non-zav elements go to the application.
        negotiated_state st;
        // Marked known by hand so these are not taken as the first message, which would settle the
        // versions.
        st.version_known = true;
        EXPECT_FALSE(apply_text(st, "<my_thing/>").out.handled);
        EXPECT_FALSE(apply_text(st, "<zav_identify name=\"x\"/>").out.handled);
    }
}

// A text for the application is checked where it lies when a NUL ends it (inside the payload, or just
// after it where a connection's storage puts one): no copy is made, and it is neither acted on nor
// refused. The system's own elements are still read from a copy, and a text that does not parse, nests
// too deeply or holds too many nodes is refused either way. Without a NUL known, the text is copied
// as before.
TEST(ReceiverMessage, TextsForTheApplicationAreCheckedWhereTheyLie) {
    // 2 MiB of filler. The loop tells whether a copy was made by a rise in
    // received_payload::mapped_bytes().
    const std::string large(2u << 20, 'x');
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    std::string many_elements = "<app>", many_attributes = "<zav_tally on_program=\"true\"";
    // Adding max_xml_nodes children to the wrapping element, or max_xml_nodes attributes beside
    // on_program, puts each text at least one node over the limit.
    for (uint64_t i = 0; i < Processing::ZAV::Plugins::Lib::max_xml_nodes; ++i) {
        many_elements += "<a/>";
        many_attributes += " a=''";
    }
    many_elements += "</app>";
    many_attributes += "/>";
    struct row {
        const char* name;
        std::string text;
        bool unusable;
        bool handled;
        bool copied_in_place;  // whether a copy is made when the text's end is known
    };
    // Of these texts only the system's own element is copied when its end is known. Application
    // texts are checked in place, and refusals happen whichever way the end is given.
    const row rows[] = {
        {"application text", "<app>" + large + "</app>", false, false, false},
        {"own element", "<zav_tally on_program=\"true\" pad=\"" + large + "\"/>", false, true, true},
        {"does not parse", "<app>" + large + "<", true, false, false},
        {"nested too deeply", deep, true, false, false},
        {"too many elements", many_elements, true, false, false},
        {"own element of too many attributes", many_attributes, true, false, false},
        {"no element", "<!-- " + large + " -->", true, false, false},
    };
    struct way {
        const char* name;
        bool nul_inside;
        bool terminated;
    };
    // Three ways a text's end can be given: a NUL inside the payload, the terminated flag saying
    // one lies just after it, or neither.
    const way ways[] = {{"NUL inside", true, false}, {"NUL after", false, true}, {"no NUL known", false, false}};
    for (const row& r : rows) {
        for (const way& w : ways) {
            SCOPED_TRACE(std::string(r.name) + ", " + w.name);
            // Six bytes: a NUL and "junk<", which would not parse if it were read.
            const std::string payload = w.nul_inside ? r.text + std::string("\0junk<", 6) : r.text;
            negotiated_state st;
            receiver_message_parser parser;
            receiver_message_outcome out;
            const uint64_t mapped_before = received_payload::mapped_bytes();
            // The fifth argument tells parse that a NUL follows the payload's last byte.
            const bool parsed = parser.parse(2, 3, payload, out, w.terminated);
            const bool copied = received_payload::mapped_bytes() > mapped_before;
            if (parsed) parser.apply(st, {true, true, true, true}, out);
            EXPECT_EQ(r.unusable, out.unusable);
            EXPECT_EQ(!r.unusable, parsed);
            EXPECT_EQ(r.handled, out.handled);
            // on_program is set only when the own element was applied, so it must follow handled.
            EXPECT_EQ(r.handled, st.on_program);
            // Copies are checked only when the end is known.
            if (w.nul_inside || w.terminated) {
                EXPECT_EQ(r.copied_in_place, copied);
            }
        }
    }
}

// Every numeric attribute with hostile values: state stays sane, offers with bad ports or ids are
// not taken, nothing throws.
TEST(ReceiverMessage, HostileNumbers) {
    // The same eight texts used as values for every numeric attribute at once.
    const char* values[] = {"abc", "", "-1", "0", "70000", "99999999999", "12abc", " 7"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        const std::string value = v;
        negotiated_state st;
        apply_text(st, "<zav_version text=\"" + value + "\" video=\"" + value + "\" audio=\"" + value + "\" sdk=\"" +
                           value + "\"/>");
        // Whatever the text, no version falls below 1.
        EXPECT_GE(st.video_version, 1);
        EXPECT_GE(st.audio_version, 1);
        EXPECT_GE(st.metadata_version, 1);
        apply_text(st, "<zav_video quality_timestamp=\"" + value + "\"/>");
        negotiated_state media;
        apply_text(media, "<zav_enabled_streams video=\"true\" audio=\"true\" video_tcp_port_v1=\"" + value +
                              "\" video_quic_port_v1=\"" + value + "\" video_quic_id_v1=\"" + value +
                              "\" video_unicast_port_v2=\"" + value + "\" video_unicast_id_v2=\"" + value +
                              "\" audio_tcp_port_v1=\"" + value + "\" audio_quic_port_v1=\"" + value +
                              "\" audio_quic_id_v1=\"" + value + "\" audio_unicast_port_v2=\"" + value +
                              "\" audio_unicast_id_v2=\"" + value + "\"/>");
        // Only "12abc" and " 7" read as valid ports and ids, so only then are the QUIC offers
        // taken. "70000" is a valid id but not a port.
        const bool usable = value == "12abc" || value == " 7";
        EXPECT_EQ(media.video_quic, usable);
        EXPECT_EQ(media.audio_quic, usable);
        // TCP is never taken: with valid numbers QUIC wins, and otherwise the TCP port is invalid.
        EXPECT_FALSE(media.video_tcp);
        if (usable) {
            EXPECT_LE(media.video_quic_port, 65535u);
        }
    }
}

}  // namespace
}  // namespace zav::testing
