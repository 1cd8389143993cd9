// The receive calls over the real receiver handle, connected by address to a fake sender on loopback:
// metadata both ways, the key-frame request text, XML refusals, connection count and destroy, and
// captured texts given back whatever the handle does meanwhile, or released by destroy. Against the
// library's own sender: a text the send call took just before destroy reaches the source's application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/send_context.h"
#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/byte_array.h"
#include "foundation/packet_buffer.h"
#include "recv/frame_allocators.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/heap_block.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

bool sender_got(fake_sender& sender, const std::string& text) {
    return eventually([&] {
        const auto texts = texts_of(sender.received(), 1);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    });
}

TEST(RecvCallsReceiver, MetadataBothWays) {
    fake_sender sender;
    const std::string url = loopback_url(sender.port());
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {"", url.c_str()};
    settings.receiver_name = "Api Test";
    const std::unique_ptr<ZAVlib_recv_handle_type, void (*)(ZAVlib_recv_handle_t)> handle(
        ZAVlib_recv_create_v4(&settings, "{}"), ZAVlib_recv_destroy);
    ZAVlib_recv_handle_t h = handle.get();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sender.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return ZAVlib_recv_get_no_connections(h) == 1; }));

    // Upstream: the application's text as written, the refused one never, the key-frame request exactly.
    const ZAVlib_metadata_frame_t bad{0, 0, "<open>"}, good{0, 5, "<mine x=\"1\"/>"};
    EXPECT_FALSE(ZAVlib_recv_send_metadata(h, &bad));
    EXPECT_TRUE(ZAVlib_recv_send_metadata(h, &good));
    EXPECT_TRUE(ZAVlib_recv_request_keyframe(h));
    EXPECT_TRUE(sender_got(sender, "<mine x=\"1\"/>"));
    EXPECT_TRUE(sender_got(sender, "<zav_video request_keyframe=\"true\"/>"));
    const auto texts = texts_of(sender.received(), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("<open>")), 0);

    // Downstream: captured through the second and the first version, then given back.
    for (const bool first_version : {false, true}) {
        SCOPED_TRACE(first_version);
        packet_buffer* m = make_metadata_message("<from_sender n=\"" + std::to_string(first_version) + "\"/>", 7);
        ASSERT_TRUE(sender.send(*m));
        m->release();
        ZAVlib_metadata_frame_t captured{};
        // Other values the receiver reports (status changes) pass through on the way.
        ZAVlib_frame_type_e type = ZAVlib_frame_type_none;
        ASSERT_TRUE(eventually([&] {
            type = first_version ? ZAVlib_recv_capture(h, nullptr, nullptr, &captured, 100)
                                 : ZAVlib_recv_capture_v3(h, nullptr, nullptr, &captured, 100);
            return type == ZAVlib_frame_type_metadata;
        }));
        EXPECT_EQ(std::string(captured.text), "<from_sender n=\"" + std::to_string(first_version) + "\"/>");
        EXPECT_EQ(captured.timecode, 7);
        ZAVlib_recv_free_metadata(h, &captured);
    }
}

using handle_ptr = std::unique_ptr<ZAVlib_recv_handle_type, void (*)(ZAVlib_recv_handle_t)>;

handle_ptr open_handle(const char* url) {
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {nullptr, url};
    return handle_ptr(ZAVlib_recv_create_v4(&settings, "{}"), ZAVlib_recv_destroy);
}

void connect_to(ZAVlib_recv_handle_t h, fake_sender& sender) {
    const std::string url = loopback_url(sender.port());
    const ZAVlib_source_t source{nullptr, url.c_str()};
    ZAVlib_recv_connect(h, &source);
    ASSERT_TRUE(sender.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return ZAVlib_recv_get_no_connections(h) == 1; }));
}

// Sends the texts and captures them in order (status changes pass by); the captured frames stay the
// caller's.
void send_and_capture(ZAVlib_recv_handle_t h, fake_sender& sender, const std::vector<std::string>& texts,
                      std::vector<ZAVlib_metadata_frame_t>& captured) {
    for (const std::string& text : texts) {
        packet_buffer* m = make_metadata_message(text, 1);
        ASSERT_TRUE(sender.send(*m));
        m->release();
        ZAVlib_metadata_frame_t frame{};
        ASSERT_TRUE(eventually(
            [&] { return ZAVlib_recv_capture_v3(h, nullptr, nullptr, &frame, 100) == ZAVlib_frame_type_metadata; }));
        ASSERT_EQ(std::string(frame.text), text);
        captured.push_back(frame);
    }
}

// A text of 1 MiB or more is mapped storage: no mapping of its own may be left once it went back.
const std::string small_text = "<small/>";
const std::string large_text = "<large>" + std::string(byte_array::mapped_bytes, 'x') + "</large>";

// What a text captured earlier meets when it is given back: the handle connected to another source,
// to none, or searching a name nobody has. The heap text goes at once (LeakSanitizer at exit, the
// address sanitizer's allocator here), the mapped one leaves neither pages nor its table entry.
TEST(RecvCallsReceiver, TextsGoBackWhateverTheHandleDoesMeanwhile) {
    enum class meanwhile { another_source, no_source, unknown_name };
    const handle_ptr handle = open_handle(nullptr);
    ZAVlib_recv_handle_t h = handle.get();
    ASSERT_NE(h, nullptr);
    for (const meanwhile row : {meanwhile::another_source, meanwhile::no_source, meanwhile::unknown_name}) {
        SCOPED_TRACE(static_cast<int>(row));
        fake_sender sender;
        ASSERT_NO_FATAL_FAILURE(connect_to(h, sender));
        std::vector<ZAVlib_metadata_frame_t> captured;
        ASSERT_NO_FATAL_FAILURE(send_and_capture(h, sender, {small_text, large_text}, captured));
        ASSERT_EQ(captured.size(), 2u);

        fake_sender other;
        const std::string other_url = loopback_url(other.port());
        const ZAVlib_source_t elsewhere{nullptr, other_url.c_str()};
        const ZAVlib_source_t unknown{"NOBODY (lent texts)", nullptr};
        if (row == meanwhile::another_source) ZAVlib_recv_connect(h, &elsewhere);
        if (row == meanwhile::no_source) ZAVlib_recv_connect(h, nullptr);
        if (row == meanwhile::unknown_name) ZAVlib_recv_connect(h, &unknown);

        for (const ZAVlib_metadata_frame_t& frame : captured) ZAVlib_recv_free_metadata(h, &frame);
        EXPECT_FALSE(heap_block_live(captured[0].text));
        // Still mapped, it would be unmapped here (and the test fails).
        EXPECT_FALSE(reference::recv::unmap_storage(captured[1].text));
    }
}

// Destroy releases what the application still holds: texts of captured frames and query texts; the
// application must not give them back afterwards.
TEST(RecvCallsReceiver, DestroyReleasesTextsStillHeld) {
    fake_sender sender;
    handle_ptr handle = open_handle(nullptr);
    ZAVlib_recv_handle_t h = handle.get();
    ASSERT_NE(h, nullptr);
    ASSERT_NO_FATAL_FAILURE(connect_to(h, sender));
    std::vector<ZAVlib_metadata_frame_t> captured;
    ASSERT_NO_FATAL_FAILURE(send_and_capture(
        h, sender, {"<zav_capabilities web_control=\"http://cam/\"/>", small_text, large_text}, captured));
    ASSERT_EQ(captured.size(), 3u);
    const char* web = ZAVlib_recv_get_web_control(h);
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web, "http://cam/");

    handle.reset();
    EXPECT_FALSE(heap_block_live(web));
    EXPECT_FALSE(heap_block_live(captured[0].text));
    EXPECT_FALSE(heap_block_live(captured[1].text));
    EXPECT_FALSE(reference::recv::unmap_storage(captured[2].text));
}

// A text the send call reported sent goes out before destroy closes the connection, and the close does
// not throw it away: the source's application gets it. Each trial destroys the handle straight after
// the call, while the text is still in the handle's outgoing queue or on its way; once the source has
// counted the connection gone, everything that connection read has reached its application.
TEST(RecvCallsReceiver, ATextSentJustBeforeDestroyReachesTheSource) {
    const bool registration = zav::api::set_source_list_registration(false);
    const zav::api::sender_factory factory = zav::api::set_sender_factory(zav::api::default_sender_factory());
    ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    const std::string name = "last text " + std::to_string(::getpid());
    send_settings.name = name.c_str();
    ZAVlib_send_handle_t source = ZAVlib_send_create_v2(&send_settings, R"({"zav.networks.ips": "127.0.0.1"})");
    ASSERT_NE(source, nullptr);
    const std::string url = "127.0.0.1:" + std::to_string(send_handle_impl_of(source)->context->sender->port());
    const auto texts_got = [&] {
        std::vector<std::string> texts;
        ZAVlib_metadata_frame_t frame{};
        while (ZAVlib_send_capture(source, &frame, 0) == ZAVlib_frame_type_metadata) {
            texts.emplace_back(frame.text != nullptr ? frame.text : "");
            ZAVlib_send_free_metadata(source, &frame);
        }
        return texts;
    };

    constexpr int trials = 20;
    std::vector<int> lost;
    for (int trial = 0; trial < trials; ++trial) {
        handle_ptr handle = open_handle(url.c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(eventually([&] {
            return ZAVlib_recv_get_no_connections(handle.get()) == 1 && ZAVlib_send_get_no_connections(source, 0) == 1;
        }));
        texts_got();  // what the receiver said on connecting
        const std::string text = "<last trial=\"" + std::to_string(trial) + "\"/>";
        const ZAVlib_metadata_frame_t frame{0, 0, text.c_str()};
        ASSERT_TRUE(ZAVlib_recv_send_metadata(handle.get(), &frame));
        handle.reset();
        ASSERT_TRUE(eventually([&] { return ZAVlib_send_get_no_connections(source, 0) == 0; }));
        const std::vector<std::string> texts = texts_got();
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) lost.push_back(trial);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << trials << " texts lost";
    ZAVlib_send_destroy(source);
    zav::api::set_sender_factory(factory);
    zav::api::set_source_list_registration(registration);
}

}  // namespace
}  // namespace zav::testing
