// The receive calls over the real receiver handle, connected by address to a fake sender on loopback:
// metadata both ways, the key-frame request text, XML refusals, connection count and destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/packet_buffer.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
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

}  // namespace
}  // namespace zav::testing
