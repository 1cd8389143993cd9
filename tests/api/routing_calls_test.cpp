// Routing handles over the sender double: what creation hands the sender (routing flag, pacing, name,
// groups, configuration) and the one black picture it sends; the target texts as a table, checked
// against the usual XML printer, parsed back and scanned the way receivers read them; the stored
// timecode; and the calls that forward to their send twins.
#include <gtest/gtest.h>
#include <unistd.h>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/config.h"
#include "foundation/xml_text.h"
#include "tests/api/sender_double.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

// Keeps a copy of each uncompressed picture's bytes (the caller frees them after the call).
class copying_sender : public sender_double {
public:
    using sender_double::sender_double;
    // Copies the first part's bytes while holding the double's mutex, before forwarding. The
    // copy's length is the part's size (bytes per line) times the height: for the 16×9 black
    // picture that is 32 × 9 = 288. A frame with no parts is forwarded without a copy.
    void send_video(zav::api::sender_video_frame& frame, int32_t colorspace, const char* metadata) override {
        {
            std::lock_guard<std::mutex> l(mutex);
            if (!frame.parts.empty()) {
                pictures.emplace_back(frame.parts[0].data,
                                      frame.parts[0].data + size_t{frame.parts[0].size} * size_t(frame.height));
            }
        }
        // The lock's scope has closed by here, so the base call runs without this override holding
        // the mutex.
        sender_double::send_video(frame, colorspace, metadata);
    }
    // One byte copy per forwarded frame that had a part, in call order. Read it under `mutex`.
    std::vector<std::vector<uint8_t>> pictures;
};

// SetUp swaps in a factory that builds a copying_sender and records what creation passed to it.
// TearDown destroys the handle, then puts back the previous factory and registration setting.
class RoutingCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // Source list registration is turned off for the test. The previous setting is kept so
        // TearDown can restore it.
        previous_registration_ = zav::api::set_source_list_registration(false);
        // Each creation that reaches the factory bumps `built`. So a refused creation shows up as
        // `built` not moving.
        previous_factory_ = zav::api::set_sender_factory([this](const zav::api::sender_create_args& args) {
            ++built;
            auto d = std::make_unique<copying_sender>(args.owner);
            d->name = args.source_name;
            // Lets a test see that destroying the routing handle also destroyed its sender.
            d->on_destroy = [this](sender_double&) { ++destroyed; };
            last_args = args;
            // A null groups pointer is mapped to the string "(null)", so it can still be compared
            // as a string.
            groups = args.groups != nullptr ? args.groups : "(null)";
            const auto* c = args.configuration;
            // True only when a configuration was passed and its machine name came from the JSON
            // given at creation.
            json_key_seen = c != nullptr && c->machine_name() == "ROUTERTEST";
            // Raw pointer into the sender whose ownership the returned unique_ptr hands to the
            // library. It stays valid until that sender is destroyed.
            sender = d.get();
            return d;
        });
    }
    // `handle` is null when creation failed or when the test destroyed the handle itself. The
    // handle is destroyed before the factory is restored.
    void TearDown() override {
        ZAVlib_routing_destroy(handle);
        zav::api::set_sender_factory(previous_factory_);
        zav::api::set_source_list_registration(previous_registration_);
    }
    // The pid and the counter keep names apart across processes and across creations in one
    // process. A name already in use is refused, as CreationRefusals shows.
    std::string unique_name() {
        static std::atomic<int> counter{0};
        return "routing test " + std::to_string(getpid()) + " " + std::to_string(counter++);
    }
    // The name is kept in the member so that its c_str() outlives the create call.
    ZAVlib_routing_handle_t create() {
        name = unique_name();
        ZAVlib_routing_create_t settings = ZAVLIB_ROUTING_CREATE_DEFAULTS;
        settings.name = name.c_str();
        handle = ZAVlib_routing_create(&settings);
        return handle;
    }
    // Treats the routing handle as a send handle impl to reach its context. The handle must be
    // non-null.
    zavlib_send_context& context() { return *reinterpret_cast<zavlib_send_handle_impl*>(handle)->context; }
    // Returns a copy taken under the sender's mutex.
    std::vector<std::pair<std::string, int64_t>> stored() {
        std::lock_guard<std::mutex> l(sender->mutex);
        return sender->connection_metadata;
    }

    int built = 0;
    int destroyed = 0;
    std::string name, groups;
    bool json_key_seen = false;
    zav::api::sender_create_args last_args;
    copying_sender* sender = nullptr;
    ZAVlib_routing_handle_t handle = nullptr;

private:
    zav::api::sender_factory previous_factory_;
    bool previous_registration_ = true;
};

TEST_F(RoutingCalls, CreationMakesARoutingSenderAndSendsTheBlackPicture) {
    name = unique_name();
    // The fields are positional: the name, then the groups.
    const ZAVlib_routing_create_t settings{name.c_str(), "studio,backup"};
    // The JSON's machine name reaches the factory through the configuration; `json_key_seen`
    // checks it.
    handle = ZAVlib_routing_create_v2(&settings, R"({"zav": {"machinename": "ROUTERTEST"}})");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(last_args.routing);
    EXPECT_EQ(last_args.source_name, name);
    EXPECT_EQ(groups, "studio,backup");
    EXPECT_TRUE(json_key_seen);
    // A routing sender paces both video and audio.
    EXPECT_TRUE(context().pace_video);
    EXPECT_TRUE(context().pace_audio);

    std::lock_guard<std::mutex> l(sender->mutex);
    ASSERT_EQ(sender->videos.size(), 1u);
    const auto& video = sender->videos[0];
    EXPECT_EQ(video.colorspace, zav::api::colorspace_uyvy);
    EXPECT_EQ(video.frame.width, 16);
    EXPECT_EQ(video.frame.height, 9);
    EXPECT_EQ(video.frame.rate_num, 30000);
    EXPECT_EQ(video.frame.rate_den, 1001);
    EXPECT_FLOAT_EQ(video.frame.aspect, 16.0f / 9.0f);
    EXPECT_EQ(video.frame.field_mode, 0);
    // The black picture carries a made-up timecode, not INT64_MAX.
    EXPECT_NE(video.frame.timecode, INT64_MAX);  // synthesised
    ASSERT_EQ(video.frame.parts.size(), 1u);
    // 16 pixels × 2 bytes per pixel in UYVY gives 32 bytes per line. With 9 lines that makes the
    // 288 bytes checked below.
    EXPECT_EQ(video.frame.parts[0].size, 32u);
    ASSERT_EQ(sender->pictures.size(), 1u);
    ASSERT_EQ(sender->pictures[0].size(), 288u);
    // UYVY black: each byte pair is neutral chroma 0x80 followed by black luma 0x10.
    for (size_t i = 0; i < 288; i += 2) {
        ASSERT_EQ(sender->pictures[0][i], 0x80) << i;
        ASSERT_EQ(sender->pictures[0][i + 1], 0x10) << i;
    }
    // Creation alone stores no connection metadata.
    EXPECT_TRUE(sender->connection_metadata.empty());
}

// Null settings are refused before the factory runs. A duplicate name is refused too, and `built`
// stays at 1.
TEST_F(RoutingCalls, CreationRefusals) {
    EXPECT_EQ(ZAVlib_routing_create_v2(nullptr, "{}"), nullptr);
    EXPECT_EQ(ZAVlib_routing_create(nullptr), nullptr);
    EXPECT_EQ(built, 0);

    ASSERT_NE(create(), nullptr);
    const ZAVlib_routing_create_t same{name.c_str(), nullptr};
    EXPECT_EQ(ZAVlib_routing_create(&same), nullptr);  // the name is taken
    EXPECT_EQ(built, 1);
}

// The element as the usual XML printer writes it.
std::string printed_by_rapidxml(const char* target_name, const char* address) {
    // print_no_indenting gives a single line, and an element with no children is printed
    // self-closing, as in the expected table.
    rapidxml::xml_document<char> document;
    auto* node = document.allocate_node(rapidxml::node_element, "zav_routing");
    node->append_attribute(document.allocate_attribute("name", target_name));
    node->append_attribute(document.allocate_attribute("ip", address));
    node->append_attribute(document.allocate_attribute("version", "embedded_v4"));
    document.append_node(node);
    std::string out;
    rapidxml::print(std::back_inserter(out), document, rapidxml::print_no_indenting);
    return out;
}

// How receivers read an attribute: from `key="` to the next double quote, entities left as they are.
std::string scanned(const std::string& text, const std::string& key) {
    // The leading space anchors the key, so one key is not matched as the tail of another. For the
    // "say \"hi\"" row it returns `say &quot;hi&quot;`, because an escaped quote never ends the
    // scan.
    const std::string opening = " " + key + "=\"";
    const size_t at = text.find(opening);
    if (at == std::string::npos) return "(absent)";
    const size_t from = at + opening.size();
    const size_t to = text.find('"', from);
    return to == std::string::npos ? "(unterminated)" : text.substr(from, to - from);
}

// A null name or address becomes an empty attribute. The apostrophe is left unescaped, while `&`,
// `<`, `>` and `"` are escaped. With no target the element has no attributes at all.
TEST_F(RoutingCalls, TargetTexts) {
    ASSERT_NE(create(), nullptr);
    const struct {
        const char* label;
        bool with_target;
        const char* name;
        const char* address;
        const char* text;
    } rows[] = {
        {"name and address", true, "HOST (Camera 1)", "192.0.2.7:5961",
         "<zav_routing name=\"HOST (Camera 1)\" ip=\"192.0.2.7:5961\" version=\"embedded_v4\"/>"},
        {"null address", true, "HOST (Camera 1)", nullptr,
         "<zav_routing name=\"HOST (Camera 1)\" ip=\"\" version=\"embedded_v4\"/>"},
        {"null name", true, nullptr, "192.0.2.7:5961",
         "<zav_routing name=\"\" ip=\"192.0.2.7:5961\" version=\"embedded_v4\"/>"},
        {"entities and apostrophe", true, "A & B <c> 'd'", "x",
         "<zav_routing name=\"A &amp; B &lt;c&gt; 'd'\" ip=\"x\" version=\"embedded_v4\"/>"},
        {"double quote", true, "say \"hi\"", "x",
         "<zav_routing name=\"say &quot;hi&quot;\" ip=\"x\" version=\"embedded_v4\"/>"},
        {"no target", false, nullptr, nullptr, "<zav_routing/>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const ZAVlib_source_t target{row.name, row.address};
        // Each change replaces the stored text, so exactly one text remains after every row.
        EXPECT_TRUE(ZAVlib_routing_change(handle, row.with_target ? &target : nullptr));
        const auto texts = stored();
        ASSERT_EQ(texts.size(), 1u);
        const std::string& text = texts[0].first;
        EXPECT_EQ(text, row.text);

        Processing::ZAV::Plugins::Lib::parsed_xml xml;
        ASSERT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(text, xml));
        const auto* node = xml.document.first_node();
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->name(), "zav_routing");
        if (!row.with_target) {
            EXPECT_EQ(node->first_attribute(), nullptr);
            continue;
        }
        const std::string given_name = row.name ? row.name : "", given_address = row.address ? row.address : "";
        // The parser decodes entities, so each value read back equals the given string.
        EXPECT_EQ(node->first_attribute("name")->value(), given_name);
        EXPECT_EQ(node->first_attribute("ip")->value(), given_address);
        EXPECT_STREQ(node->first_attribute("version")->value(), "embedded_v4");
        using Processing::ZAV::Plugins::Lib::xml_attribute_escape;
        // Read raw, the way receivers scan it, each value is the escaped form.
        EXPECT_EQ(scanned(text, "name"), xml_attribute_escape(given_name));
        EXPECT_EQ(scanned(text, "ip"), xml_attribute_escape(given_address));
        // The printer comparison covers only names without a double quote.
        if (given_name.find('"') == std::string::npos) {
            EXPECT_EQ(text, printed_by_rapidxml(given_name.c_str(), given_address.c_str()));
        }
    }
    // Clearing stores the same bare element as a change with no target.
    EXPECT_TRUE(ZAVlib_routing_clear(handle));
    EXPECT_EQ(stored().at(0).first, "<zav_routing/>");
}

// The change replaces every stored text, with the video clock's timecode.
TEST_F(RoutingCalls, ChangeReplacesConnectionMetadataAtTheVideoClock) {
    ASSERT_NE(create(), nullptr);
    ZAVlib_metadata_frame_t added{};
    added.text = "<added/>";
    added.timecode = 77;
    // Added metadata is stored as given, with timecode 77.
    ZAVlib_routing_add_connection_metadata(handle, &added);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0], std::make_pair(std::string("<added/>"), int64_t{77}));

    // Anchored far from the black picture's timecode, so the clock's own time is what a change takes.
    constexpr int64_t anchor = int64_t{1} << 50;
    const auto before = std::chrono::steady_clock::now();
    // Setting the clock to 2^50 puts it far from the black picture's timecode. `before` is taken
    // first, so `elapsed_100ns` spans the whole reset and change; the +1 covers the truncation
    // from the division by 100.
    context().video_clock.reset(anchor);
    const ZAVlib_source_t target{"HOST (T)", nullptr};
    // The change also drops "<added/>", leaving only the new target text.
    EXPECT_TRUE(ZAVlib_routing_change(handle, &target));
    const int64_t elapsed_100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count() / 100;
    const auto texts = stored();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, "<zav_routing name=\"HOST (T)\" ip=\"\" version=\"embedded_v4\"/>");
    EXPECT_GE(texts[0].second, anchor);
    EXPECT_LE(texts[0].second, anchor + elapsed_100ns + 1);

    // Clearing connection metadata leaves nothing stored, not even a bare element.
    ZAVlib_routing_clear_connection_metadata(handle);
    EXPECT_TRUE(stored().empty());
}

TEST_F(RoutingCalls, ForwardersReachTheSendHandle) {
    ASSERT_NE(create(), nullptr);
    const ZAVlib_source_t* source = ZAVlib_routing_get_source_name(handle);
    ASSERT_NE(source, nullptr);
    // The returned source name is the sender's full name.
    EXPECT_EQ(std::string(source->name), sender->full_name());
    EXPECT_EQ(ZAVlib_routing_get_no_connections(handle, 0), 0);
    // Reports two connections through the owner's callback, as the transport would.
    sender->owner->on_connection_count(2);
    EXPECT_EQ(ZAVlib_routing_get_no_connections(handle, 0), 2);
    // Destroys the handle and nulls it here, so TearDown does not destroy it a second time.
    // `destroyed` being 1 shows the sender went with the handle.
    ZAVlib_routing_destroy(handle);
    handle = nullptr;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace zav::testing
