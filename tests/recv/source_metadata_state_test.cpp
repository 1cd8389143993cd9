/*
 * Checks how source_metadata_state handles texts from a sender: parse_text either hands a text on
 * to the application or keeps it and updates its own state. That state covers capabilities,
 * recording status, sender protocol version, and routing, failover and multicast targets.
 * Addresses go through literal_resolver, so no test asks the name service. feed wraps parse_text
 * with timecode 77 and frees any text it hands on. Route, failover and multicast changes are read
 * in two steps: a *_changed flag, then a take_* call that returns the target and clears the flag.
 */
#include "recv/source_metadata_state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/byte_array.h"
#include "foundation/net_address.h"
#include "recv/frame_building.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Literal addresses only: no test asks the name service.
bool literal_resolver(const std::string& text, uint32_t& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    // atoi gives 0 for "0" and for non-digits, so both fail the range check below.
    const int p = std::atoi(text.c_str() + colon + 1);
    if (p <= 0 || p > 65535) return false;
    address = a.s_addr;
    port = static_cast<uint16_t>(p);
    return true;
}

// text and bytes are filled only when delivered is true.
struct parsed {
    bool delivered;
    std::string text;
    int32_t bytes;
};

parsed feed(source_metadata_state& s, std::string_view payload, bool routed = false) {
    // The preset values are 0, INT64_MAX and a null text, none of which is 77, so the checks below
    // see only what parse_text wrote.
    ZAVlib_metadata_frame_t f{0, INT64_MAX, nullptr};
    parsed p{s.parse_text(payload, 77, f, routed), {}, 0};
    if (p.delivered) {
        p.text = f.text;
        p.bytes = f.text_bytes;
        EXPECT_EQ(77, f.timecode);
        free_frame_text(f.text);
    }
    return p;
}

// The getters hand back copies the caller releases with std::free. A null result becomes "(null)"
// so that a failing comparison still prints something readable.
std::string take_string(char* text) {
    if (text == nullptr) return "(null)";
    std::string s = text;
    std::free(text);
    return s;
}

TEST(SourceMetadataState, FreshState) {
    source_metadata_state s(8, literal_resolver);
    EXPECT_FALSE(s.ptz_is_supported());
    EXPECT_FALSE(s.kvm_is_supported());
    EXPECT_FALSE(s.recording_is_supported());
    EXPECT_FALSE(s.recording_is_recording());
    EXPECT_EQ(nullptr, s.get_web_control());
    EXPECT_EQ(nullptr, s.recording_get_filename());
    EXPECT_EQ(nullptr, s.recording_get_error());
    ZAVlib_recv_recording_time_t t{1, 2, 3};
    // The preset {1, 2, 3} must come back zero-filled; a null pointer is refused.
    EXPECT_TRUE(s.recording_get_times(&t));
    EXPECT_EQ(0, t.frame_count + t.start_timecode + t.last_timecode);
    EXPECT_FALSE(s.recording_get_times(nullptr));
    EXPECT_EQ(1, s.sender_protocol_version());
    EXPECT_TRUE(s.test_status_change(true));
    EXPECT_FALSE(s.test_status_change(false));
}

TEST(SourceMetadataState, Delivery) {
    struct {
        const char* text;
        bool routed;
        bool delivered;
    } const cases[] = {
        {"<zav_tally_echo on_program=\"true\"/>", false, true},
        {"<zav_video quality=\"high\"/>", false, false},
        {"<zav_product name=\"x\"/>", false, true},
        {"<zav_close/>", false, false},
        {"<zav_version text=\"3\"/>", false, false},
        {"<zav_routing name=\"a\" ip=\"1.2.3.4:5\"/>", false, false},
        {"<orv_ptz_zoom/>", false, false},
        {"<orv_record_stopped/>", false, true},
        {"<app data=\"1\"/>", false, true},
        {"<app data=\"1\"/>", true, false},
        {"ab", false, true},
        {"not xml at all", false, true},
        {"<zav_capabilities orv_ptz=\"true\"/>", false, true},
        {"<zav_capabilities orv_ptz=\"true\"/>", true, false},
        {"<zav_capabilitiesX/>", false, false},
    };
    // Each case gets a fresh state, so texts from earlier cases cannot change whether later ones
    // are delivered. With routed set, even an application text and capabilities are withheld.
    for (const auto& c : cases) {
        source_metadata_state s(8, literal_resolver);
        const parsed p = feed(s, c.text, c.routed);
        EXPECT_EQ(c.delivered, p.delivered) << c.text;
        if (p.delivered) {
            EXPECT_EQ(c.text, p.text);
            // text_bytes counts the terminating NUL, so "ab" gives 3.
            EXPECT_EQ(static_cast<int32_t>(std::strlen(c.text) + 1), p.bytes);
        }
    }
}

TEST(SourceMetadataState, UnterminatedAndEmbeddedNulTexts) {
    source_metadata_state s(8, literal_resolver);
    // A payload without its NUL ends at the payload's end; one with an early NUL ends there.
    parsed p = feed(s, std::string_view("<a/>", 4));
    ASSERT_TRUE(p.delivered);
    EXPECT_EQ("<a/>", p.text);
    EXPECT_EQ(5, p.bytes);
    // The 17-byte view has a NUL at index 4, so only "<b/>" is delivered.
    p = feed(s, std::string_view("<b/>\0<zav_video/>", 17));
    ASSERT_TRUE(p.delivered);
    EXPECT_EQ("<b/>", p.text);
    EXPECT_EQ(5, p.bytes);
    p = feed(s, std::string_view("", 0));
    ASSERT_TRUE(p.delivered);
    EXPECT_EQ(1, p.bytes);
}

// A peer's texts may take 16 MiB each: from byte_array::mapped_bytes on, the application's copy is
// mapped storage, which goes back to the system when it is freed instead of staying in a heap; a
// shorter one comes from the heap. A large protocol text still goes nowhere.
TEST(SourceMetadataState, LargeTextsAreMappedStorage) {
    source_metadata_state s(8, literal_resolver);
    // These two lengths fall on either side of the threshold. The copy sizes are length + 1, which
    // is mapped_bytes - 1 (heap) and then mapped_bytes (mapped).
    for (const size_t length : {size_t{byte_array::mapped_bytes} - 2, size_t{byte_array::mapped_bytes} - 1}) {
        const std::string text = "<m>" + std::string(length - 3, 'x');
        ZAVlib_metadata_frame_t f{0, INT64_MAX, nullptr};
        ASSERT_TRUE(s.parse_text(text, 1, f, false));
        EXPECT_EQ(static_cast<int32_t>(length + 1), f.text_bytes);
        EXPECT_EQ(text, f.text);
        const bool mapped = length + 1 >= byte_array::mapped_bytes;
        // unmap_storage reports whether the text was mapped. The heap copy is released separately
        // with free_frame_text.
        EXPECT_EQ(mapped, unmap_storage(f.text)) << length;
        if (!mapped) free_frame_text(f.text);
    }
    ZAVlib_metadata_frame_t f{0, INT64_MAX, nullptr};
    // A zav_ text longer than mapped_bytes is refused, and the frame's text stays null.
    EXPECT_FALSE(s.parse_text("<zav_other " + std::string(byte_array::mapped_bytes, ' ') + "/>", 1, f, false));
    EXPECT_EQ(nullptr, f.text);
}

TEST(SourceMetadataState, CapabilitiesAndRecording) {
    source_metadata_state s(8, literal_resolver);
    s.test_status_change(true);
    // "TRUE" is accepted for the flag, and &amp; in web_control comes back unescaped.
    EXPECT_TRUE(feed(s, "<zav_capabilities orv_ptz=\"TRUE\" web_control=\"http://a/?x=1&amp;y=2\"/>").delivered);
    EXPECT_TRUE(s.ptz_is_supported());
    EXPECT_FALSE(s.recording_is_supported());
    EXPECT_FALSE(s.kvm_is_supported());
    EXPECT_EQ("http://a/?x=1&y=2", take_string(s.get_web_control()));
    EXPECT_TRUE(s.test_status_change(true));

    EXPECT_TRUE(feed(s, "<orv_record_started filename='take 1.mov'/>").delivered);
    EXPECT_TRUE(s.recording_is_recording());
    EXPECT_EQ("take 1.mov", take_string(s.recording_get_filename()));
    EXPECT_TRUE(s.test_status_change(true));

    // A negative last_timecode is kept as given.
    feed(s, "<orv_recording start_timecode=\"10\" last_timecode=\"-20\" num_frames=\"30\"/>");
    EXPECT_FALSE(s.test_status_change(false));
    ZAVlib_recv_recording_time_t t{};
    s.recording_get_times(&t);
    EXPECT_EQ(30, t.frame_count);
    EXPECT_EQ(10, t.start_timecode);
    EXPECT_EQ(-20, t.last_timecode);
    // Not decimal keeps the previous value; absent gives 0.
    feed(s, "<orv_recording start_timecode=\"x\" num_frames=\"99999999999999999999\"/>");
    s.recording_get_times(&t);
    EXPECT_EQ(10, t.start_timecode);
    EXPECT_EQ(30, t.frame_count);
    EXPECT_EQ(0, t.last_timecode);
    // With every attribute absent, all three times read 0.
    feed(s, "<orv_recording/>");
    s.recording_get_times(&t);
    EXPECT_EQ(0, t.start_timecode + t.frame_count + t.last_timecode);

    feed(s, "<orv_record_error error=\"disk full\"/>");
    EXPECT_EQ("disk full", take_string(s.recording_get_error()));
    EXPECT_TRUE(s.test_status_change(true));
    feed(s, "<orv_record_stopped/>");
    EXPECT_FALSE(s.recording_is_recording());
}

TEST(SourceMetadataState, SenderVersion) {
    struct {
        const char* text;
        int32_t expected;
    } const cases[] = {
        {"<zav_version text=\"2\"/>", 2},
        {"<zav_version text=\"0\"/>", 2},
        {"<zav_version text=\"-1\"/>", 2},
        {"<zav_version text=\"x\"/>", 2},
        {"<zav_version text=\"1099511627776\"/>", 2},
        {"<zav_version text=\"7\"/>", 7},
        {"<zav_version/>", 7},
        {"<zav_versionx text=\"5\"/>", 7},
    };
    source_metadata_state s(8, literal_resolver);
    // One state is shared by all cases, so each expected value carries over from the last accepted
    // one. A version of 0, a negative one, a non-number or 2^40 leaves 2; a missing attribute or a
    // misspelled element leaves 7.
    for (const auto& c : cases) {
        feed(s, c.text);
        EXPECT_EQ(c.expected, s.sender_protocol_version()) << c.text;
    }
    // Resetting brings the version back to 1, the value a fresh state reports.
    s.reset_sender_protocol_version();
    EXPECT_EQ(1, s.sender_protocol_version());
}

TEST(SourceMetadataState, Routing) {
    struct step {
        const char* text;
        bool changed;
        const char* name;
        const char* address;
        uint16_t port;
    };
    // A text naming the current target's name or address raises no change. A name holding "ip="
    // does not confuse the reading of the ip attribute. A withdrawal raises a change once.
    // "nowhere:0" keeps its address text with port 0, because the resolver refuses it.
    const step steps[] = {
        {"<zav_routing name=\"A &amp; B\" ip=\"10.0.0.1:5961\"/>", true, "A & B", "10.0.0.1:5961", 5961},
        {"<zav_routing name=\"A &amp; B\" ip=\"10.0.0.2:5961\"/>", false, "", "", 0},  // same name
        {"<zav_routing name='C' ip='10.0.0.1:5961'/>", false, "", "", 0},              // same address
        {"<zav_routing name=\"ip=1.1.1.1:1\" ip=\"10.0.0.3:7000\"/>", true, "ip=1.1.1.1:1", "10.0.0.3:7000", 7000},
        {"<zav_routing name=\"D\"/>", true, "D", "", 0},
        {"<zav_routing/>", true, "", "", 0},  // withdrawal
        {"<zav_routing/>", false, "", "", 0},
        {"<zav_routing name=\"E\" ip=\"nowhere:0\"/>", true, "E", "nowhere:0", 0},
        {"<zav_routing name=\"unterminated", true, "", "", 0},  // no reading clears
    };
    // The first constructor argument is 1 here; with 0 (below) a route is never reported.
    source_metadata_state s(1, literal_resolver);
    for (const auto& st : steps) {
        EXPECT_FALSE(feed(s, st.text).delivered);
        EXPECT_EQ(st.changed, s.route_changed()) << st.text;
        if (!s.route_changed()) continue;
        std::string name, address;
        // ipv4 and port start at 1 so the test can see take_route_target write them.
        uint32_t ipv4 = 1;
        uint16_t port = 1;
        s.take_route_target(name, address, ipv4, port);
        EXPECT_FALSE(s.route_changed());
        EXPECT_EQ(st.name, name) << st.text;
        EXPECT_EQ(st.address, address) << st.text;
        EXPECT_EQ(st.port, port) << st.text;
    }
    source_metadata_state depth0(0, literal_resolver);
    feed(depth0, "<zav_routing name=\"A\" ip=\"10.0.0.1:5961\"/>");
    EXPECT_FALSE(depth0.route_changed());
}

TEST(SourceMetadataState, Failover) {
    struct step {
        const char* text;
        bool changed;
        const char* name;
        const char* address;
    };
    // Unlike routing, an unterminated or empty element keeps the stored target without a change.
    // Only attributes that are present, even empty ones, withdraw or replace the target.
    const step steps[] = {
        {"<zav_failover name=\"Backup\" ip=\"10.0.0.9:5961\"/>", true, "Backup", "10.0.0.9:5961"},
        {"<zav_failover name=\"Backup\" ip=\"10.0.0.8:5961\"/>", false, "", ""},  // same name
        {"<zav_failover name=\"unterminated", false, "", ""},
        {"<zav_failover/>", false, "", ""},  // says nothing: the stored target stays
        {"<zav_failover></zav_failover>", false, "", ""},
        {"<zav_failover name=\"\" ip=\"\"/>", true, "", ""},  // the sender's withdrawal
        {"<zav_failover name=\"\" ip=\"\"/>", false, "", ""},
        {"<zav_failover ip=\"10.0.0.7:5961\"/>", true, "", "10.0.0.7:5961"},
        {"<zav_failover/>", false, "", ""},
        {"<zav_failover ip=\"\"/>", true, "", ""},  // a withdrawal carrying one empty attribute
    };
    source_metadata_state s(1, literal_resolver);
    for (const auto& st : steps) {
        EXPECT_FALSE(feed(s, st.text).delivered);
        EXPECT_EQ(st.changed, s.failover_changed()) << st.text;
        if (!s.failover_changed()) continue;
        std::string name, address;
        s.take_failover_target(name, address);
        EXPECT_FALSE(s.failover_changed());
        EXPECT_EQ(st.name, name) << st.text;
        EXPECT_EQ(st.address, address) << st.text;
    }
    // With a first argument of 0, failover targets are never reported either.
    source_metadata_state depth0(0, literal_resolver);
    feed(depth0, "<zav_failover name=\"A\" ip=\"10.0.0.1:5961\"/>");
    EXPECT_FALSE(depth0.failover_changed());
}

TEST(SourceMetadataState, MulticastStreams) {
    source_metadata_state s(8, literal_resolver);
    // "VMCHQ" fills the high-quality video slot despite its case. A non-numeric id, port 99999, id
    // 2^32 or an empty address makes that stream be skipped, so the low slot stays unspecified.
    // "other" names no slot.
    const char* announcement =
        "<zav_multicast_v2><stream type=\"VMCHQ\" address=\"239.1.2.3:5000\" id=\"42\"/>"
        "<stream type=\"amc\" address=\"239.1.2.4:5002\" id=\"43\"/>"
        "<stream type=\"other\" address=\"239.1.2.5:5000\" id=\"1\"/>"
        "<stream type=\"vmclq\" address=\"239.1.2.6:5000\" id=\"x\"/>"
        "<stream type=\"vmclq\" address=\"239.1.2.6:99999\" id=\"5\"/>"
        "<stream type=\"vmclq\" address=\"239.1.2.6:5000\" id=\"4294967296\"/>"
        "<stream type=\"vmclq\" address=\"\" id=\"5\"/></zav_multicast_v2>";
    EXPECT_FALSE(feed(s, announcement).delivered);
    ASSERT_TRUE(s.multicast_changed());
    multicast_target t[multicast_stream_count];
    s.take_multicast_targets(t);
    EXPECT_FALSE(s.multicast_changed());
    EXPECT_TRUE(t[multicast_video_low].address.is_unspecified());
    EXPECT_EQ(0u, t[multicast_video_low].port);
    EXPECT_EQ("239.1.2.3", t[multicast_video_high].address.to_string());
    EXPECT_EQ(5000u, t[multicast_video_high].port);
    EXPECT_EQ(42u, t[multicast_video_high].stream_id);
    EXPECT_EQ("42", t[multicast_video_high].id_text);
    EXPECT_EQ(43u, t[multicast_audio].stream_id);
    // The same announcement changes nothing...
    feed(s, announcement);
    EXPECT_FALSE(s.multicast_changed());
    // ...until a lost connection forgets it, so the next connection opens the streams again.
    s.reset_sender_protocol_version();
    feed(s, announcement);
    EXPECT_TRUE(s.multicast_changed());
    // IPv6 groups are stored with their scope.
    feed(s, "<zav_multicast_v2><stream type=\"amc\" address=\"ff02::1%1:5002\" id=\"43\"/></zav_multicast_v2>");
    EXPECT_TRUE(s.multicast_changed());
    s.take_multicast_targets(t);
    EXPECT_TRUE(t[multicast_audio].address.is_v6());
}

TEST(SourceMetadataState, SenderName) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        bool identify;
        std::string name;
    } cases[] = {
        {"<zav_identify name=\"HOST (src)\"/>", true, "HOST (src)"},
        {"<zav_identify name='say \"hi\" &amp; &lt;x&gt;'/>", true, "say \"hi\" & <x>"},
        {"<zav_identify name=\"A (1)\"/>\0<zav_identify name=\"B (2)\"/>"s, true, "A (1)"},
        {"<zav_identify/>", true, ""},
        {"<zav_identify name=\"\"/>", true, ""},
        {"<zav_identify name=\"A (1)\"", false, ""},
        {"<zav_identifier name=\"A (1)\"/>", false, ""},
        {"<zav_version text=\"3\"/>", false, ""},
        {"", false, ""},
    };
    // name starts as "left over", so each case shows that read_identify_name overwrites it, with
    // "" when there is no identify element. Entities are unescaped, and reading stops at an
    // embedded NUL, so only "A (1)" is taken.
    for (const auto& c : cases) {
        std::string name = "left over";
        EXPECT_EQ(read_identify_name(c.text, name), c.identify) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
    }
}

TEST(SourceMetadataState, NestingBombIsRefusedWithoutCrashing) {
    std::string bomb;
    // 100000 nested elements: parsing must refuse this without running out of stack.
    for (int i = 0; i < 100000; ++i) bomb += "<zav_routing>";
    source_metadata_state s(1, literal_resolver);
    feed(s, "<zav_routing name=\"A\" ip=\"10.0.0.1:5961\"/>");
    std::string name, address;
    uint32_t ipv4;
    uint16_t port;
    // This take clears the route flag, so the flag checked after the bomb comes only from the
    // bomb.
    s.take_route_target(name, address, ipv4, port);
    EXPECT_FALSE(feed(s, bomb).delivered);
    EXPECT_TRUE(s.route_changed()) << "a text that does not parse is a failed reading";
    std::string orv;
    for (int i = 0; i < 100000; ++i) orv += "<orv_record_started>";
    // The nested recording text is still delivered to the application, but it does not start a
    // recording.
    EXPECT_TRUE(feed(s, orv).delivered);
    EXPECT_FALSE(s.recording_is_recording());
}

}  // namespace
}  // namespace zav::testing
