// The send server's own control texts, byte for byte, and the order a new receiver gets them in.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "foundation/packet_buffer.h"
#include "foundation/xml_text.h"
#include "send/control_messages.h"
#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::server;

// Reads part 0 as a NUL-terminated string, so the control text must carry its terminator.
std::string text_of(const packet_buffer* m) { return std::string(reinterpret_cast<const char*>(m->part_data(0))); }

// How a receiver without an XML parser reads an attribute: from after `name="` to the next quote.
std::string quote_scan(const std::string& text, const std::string& name) {
    const std::string key = name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<missing>";
    const size_t begin = at + key.size();
    // Without a closing quote, find gives npos and substr takes the rest of the text.
    return text.substr(begin, text.find('"', begin) - begin);
}

TEST(SendControlText, Failover) {
    struct row {
        const char* name;
        const char* address;
        const char* text;
    };
    // The first row needs every escape; the second shows null name and address giving empty
    // attributes.
    const row rows[] = {
        {"a\"b&<c", "10.0.0.1:5961", "<zav_failover name=\"a&quot;b&amp;&lt;c\" ip=\"10.0.0.1:5961\"/>"},
        {nullptr, nullptr, "<zav_failover name=\"\" ip=\"\"/>"},
    };
    for (const row& r : rows) {
        packet_buffer* m = zav::reference::send::make_failover_message(r.name, r.address);
        ASSERT_NE(m, nullptr);
        const std::string text = text_of(m);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(m->flag0(), 0);
        Processing::ZAV::Plugins::Lib::parsed_xml parsed;
        ASSERT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(text, parsed));
        const auto* e = parsed.document.first_node();
        for (const char* attribute : {"name", "ip"}) {
            const std::string parsed_value(e->first_attribute(attribute)->value());
            // A quote scan followed by unescaping must give what the XML parser gives, so
            // receivers of either kind read the same values.
            EXPECT_EQ(Processing::ZAV::Plugins::Lib::xml_unescape(quote_scan(text, attribute)), parsed_value);
        }
        EXPECT_EQ(std::string(e->first_attribute("name")->value()), r.name != nullptr ? r.name : "");
        m->release();
    }
}

TEST(SendControlText, MulticastStreams) {
    Processing::ZAV::Plugins::Lib::net_address records[3];
    const char* endpoints[] = {"239.255.1.2:6001", "239.255.1.3:6002", "239.255.1.4:6003"};
    for (int i = 0; i < 3; ++i) {
        records[i].endpoint_text = endpoints[i];
        records[i].id_text = std::to_string(4000000000u + i);
    }
    // The three records map in order to the vmclq, vmchq and amc streams.
    packet_buffer* m = server::make_multicast_message(records[0], records[1], records[2]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_of(m),
              "<zav_multicast_v2><stream type=\"vmclq\" address=\"239.255.1.2:6001\" id=\"4000000000\"/>"
              "<stream type=\"vmchq\" address=\"239.255.1.3:6002\" id=\"4000000001\"/>"
              "<stream type=\"amc\" address=\"239.255.1.4:6003\" id=\"4000000002\"/></zav_multicast_v2>");
    EXPECT_EQ(m->flag0(), 0);
    EXPECT_EQ(packet_header_version(m->header()), 3);
    m->release();
}

TEST(SendControlText, MulticastWithoutStreamsIsNotOffered) {
    // Enabled, but the owner has no destinations: no senders, so receivers take their next transport.
    fake_owner owner;
    owner.multicast = true;
    server srv(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true, "src", "HOST (src)",
               nullptr, true);
    ASSERT_TRUE(srv.is_listening());
    EXPECT_FALSE(srv.multicast_senders_ready());
    srv.stop();
}

struct SendControlServer : ::testing::Test {
    void SetUp() override {
        srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true,
                                       "src", "HOST (src)", "http://%IP%/%NAME%", true);
        ASSERT_TRUE(srv->is_listening());
    }
    void TearDown() override { srv->stop(); }
    std::string capabilities(const char* address) {
        in_addr a{};
        ::inet_pton(AF_INET, address, &a);
        packet_buffer* m = srv->make_capabilities_message(a.s_addr);
        if (m == nullptr) return "<none>";
        std::string t = text_of(m);
        m->release();
        return t;
    }
    // Texts of a new receiver's first `n` messages.
    std::vector<std::string> opening(size_t n) {
        test_receiver rx;
        EXPECT_TRUE(rx.connect(srv->port()));
        EXPECT_TRUE(rx.wait_for_messages(n, scaled(10s)));
        std::vector<std::string> texts;
        for (const auto& m : rx.messages()) texts.push_back(m.text());
        rx.close();
        return texts;
    }
    fake_owner owner;
    std::unique_ptr<server> srv;
};

TEST_F(SendControlServer, CapabilitiesPerAddressAndMerge) {
    // %IP% becomes the receiver's address and %NAME% becomes "src".
    EXPECT_EQ(capabilities("127.0.0.1"), "<zav_capabilities web_control=\"http://127.0.0.1/src\"/>");
    EXPECT_EQ(capabilities("127.0.0.2"), "<zav_capabilities web_control=\"http://127.0.0.2/src\"/>");
    in_addr a{};
    ::inet_pton(AF_INET, "127.0.0.1", &a);
    packet_buffer* first = srv->make_capabilities_message(a.s_addr);
    packet_buffer* again = srv->make_capabilities_message(a.s_addr);
    // One address gets the same cached buffer twice, and each reference is released separately.
    EXPECT_EQ(first, again);  // cached
    first->release();
    again->release();

    // Only the last merged value is sent: true then false yields q_change_slow="false", put before
    // web_control in the default text.
    srv->merge_capabilities(true);
    srv->merge_capabilities(false);
    EXPECT_EQ(capabilities("127.0.0.2"),
              "<zav_capabilities q_change_slow=\"false\" web_control=\"http://127.0.0.2/src\"/>");

    // Stored capabilities replace the default text; %IP% is still replaced per receiver, and a
    // later merge appends q_change_slow after the existing attributes.
    srv->add_metadata_text("<zav_capabilities orv_ptz=\"true\" web_control=\"http://%IP%/x\"/>", 0, false, true);
    EXPECT_EQ(capabilities("127.0.0.1"), "<zav_capabilities orv_ptz=\"true\" web_control=\"http://127.0.0.1/x\"/>");
    srv->merge_capabilities(true);
    srv->merge_capabilities(false);
    EXPECT_EQ(capabilities("127.0.0.1"),
              "<zav_capabilities orv_ptz=\"true\" web_control=\"http://127.0.0.1/x\" q_change_slow=\"false\"/>");

    // The merge keeps the whole document; only the first element's q_change_slow changes.
    struct row {
        const char* name;
        const char* stored;
        bool slow;
        const char* sent;  // to a receiver reached through 127.0.0.1
    };
    // Each row stores a text, merges a value and checks the text sent to 127.0.0.1. A double quote
    // inside a value switches that attribute to single quotes; a repeated q_change_slow keeps its
    // first position and drops the rest; text that fails to parse falls back to the default
    // capabilities.
    const row rows[] = {
        {"children", "<zav_capabilities orv_ptz=\"true\"><zoom max=\"10\"/></zav_capabilities>", true,
         "<zav_capabilities orv_ptz=\"true\" q_change_slow=\"true\"><zoom max=\"10\"/></zav_capabilities>"},
        {"nested children with the address",
         "<zav_capabilities><web><url v=\"http://%IP%/\"/></web></zav_capabilities>", false,
         "<zav_capabilities q_change_slow=\"false\"><web><url v=\"http://127.0.0.1/\"/></web></zav_capabilities>"},
        {"text", "<zav_capabilities a=\"1\">fast &amp; &lt;slow&gt;</zav_capabilities>", true,
         "<zav_capabilities a=\"1\" q_change_slow=\"true\">fast &amp; &lt;slow&gt;</zav_capabilities>"},
        {"attributes needing escapes",
         "<zav_capabilities n=\"a&amp;b &lt;c&gt;\" q=\"say &quot;hi&quot;\" s='it&apos;s'/>", true,
         "<zav_capabilities n=\"a&amp;b &lt;c&gt;\" q='say \"hi\"' s=\"it's\" q_change_slow=\"true\"/>"},
        {"several elements", "<zav_capabilities a=\"1\"/><extra b=\"2\">x</extra>", false,
         "<zav_capabilities a=\"1\" q_change_slow=\"false\"/><extra b=\"2\">x</extra>"},
        {"set twice", "<zav_capabilities q_change_slow=\"true\" a=\"1\" q_change_slow=\"maybe\"/>", false,
         "<zav_capabilities q_change_slow=\"false\" a=\"1\"/>"},
        {"does not parse", "<zav_capabilities a=\"1\">", true,
         "<zav_capabilities q_change_slow=\"true\" web_control=\"http://127.0.0.1/src\"/>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        srv->add_metadata_text(r.stored, 0, true, true);
        srv->merge_capabilities(r.slow);
        const std::string sent = capabilities("127.0.0.1");
        EXPECT_EQ(sent, r.sent);
        Processing::ZAV::Plugins::Lib::parsed_xml parsed;
        // Whatever the stored input, the sent text must still parse.
        EXPECT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(sent, parsed));
    }
}

TEST_F(SendControlServer, OpeningOrderWithStoredMetadata) {
    srv->set_failover("backup", "10.0.0.2:5961");
    for (int i = 0; i < 20; ++i) {
        const std::string text = "<meta n=\"" + std::to_string(i) + "\"/>";
        srv->add_metadata_text(text.c_str(), i, false, true);
    }
    // No tally was ever set, so no tally echo is stored.
    const auto texts = opening(24);
    ASSERT_GE(texts.size(), 24u);
    // rfind at 0 tests for a prefix, since the version text carries more attributes.
    EXPECT_EQ(texts[0].rfind("<zav_version ", 0), 0u);
    EXPECT_EQ(texts[1], "<zav_identify name=\"HOST (src)\"/>");
    EXPECT_EQ(texts[2], "<zav_capabilities web_control=\"http://127.0.0.1/src\"/>");
    EXPECT_EQ(texts[3], "<zav_failover name=\"backup\" ip=\"10.0.0.2:5961\"/>");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[4 + i], "<meta n=\"" + std::to_string(i) + "\"/>");

    // After clearing, the replacement is the only stored text and arrives fifth, right after the
    // failover.
    srv->clear_connection_metadata(true);
    srv->replace_connection_metadata("<only/>", 0);
    const auto after = opening(5);
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(after[4], "<only/>");
    srv->clear_connection_metadata(true);
    // Nothing stored: a marker text sent later is the first text after the failover.
    test_receiver rx;
    ASSERT_TRUE(rx.connect(srv->port()));
    ASSERT_TRUE(rx.wait_for_messages(4, scaled(10s)));
    srv->add_metadata_text("<marker/>", 0, false, true);
    ASSERT_GE(rx.wait_for_text("<marker/>", scaled(10s)), 0);
    // A 0 ms wait only checks what has already arrived: the cleared "<only/>" must not be among
    // it.
    EXPECT_EQ(rx.wait_for_text("<only/>", 0ms), -1);
    rx.close();
}

}  // namespace
}  // namespace zav::testing
