#include "recv/receiver_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/host_name.h"
#include "foundation/library_context.h"
#include "foundation/packet_buffer.h"
#include "foundation/url_parser.h"
#include "foundation/xml_text.h"
#include "plugins/zav_plugin_handler.h"
#include "recv/connection_endings.h"
#include "recv/control_messages.h"
#include "recv/receiver.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/file_logger.h"
#include "tests/support/heap_block.h"

namespace zav::testing {
namespace {

using rcv::receiver_wrapper;
using namespace std::chrono_literals;

struct handle {
    explicit handle(const char* name, const char* url, const char* json = nullptr, rcv::capture_settings capture = {},
                    const char* receiver_name = nullptr) {
        auto f = std::make_unique<finder_double>();
        finder = f.get();
        const rcv::codec_services codecs = double_services();
        const ZAVlib_source_t source{name, url};
        w = std::make_unique<receiver_wrapper>(&source, receiver_name, json, capture, std::move(f), &codecs);
    }
    finder_double* finder = nullptr;
    std::unique_ptr<receiver_wrapper> w;
};

// Captures through the handle until a metadata frame arrives.
bool capture_text(receiver_wrapper& w, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(5000ms);
    while (std::chrono::steady_clock::now() < deadline) {
        ZAVlib_metadata_frame_t m{};
        if (w.capture_v3(nullptr, nullptr, &m, 100) == 3) {
            text = m.text != nullptr ? m.text : "";
            w.free_metadata(&m);
            return true;
        }
    }
    return false;
}

bool send_text(fake_sender& sender, const std::string& text) {
    packet_buffer* m = make_metadata_message(text, 0);
    const bool ok = sender.send(*m);
    m->release();
    return ok;
}

TEST(ReceiverWrapper, OpeningForms) {
    struct {
        const char* name;
        const char* url;
        bool native;
    } const cases[] = {
        {"ANY (name)", "zav://127.0.0.1:5961", true},
        {"", "192.0.2.1:5961", true},
        {"X (y)", "192.0.2.1:0", false},
        {"X (y)", "192.0.2.1:65536", false},
        {"X (y)", "192.0.2.1", false},
        {"X (y)", "http://192.0.2.1:5961", false},
        {"X (y)", "C:\\media\\clip", false},
        {"X (y)", nullptr, false},
    };
    for (const auto& c : cases) {
        handle h(c.name, c.url);
        EXPECT_EQ(h.w->has_receiver(), c.native) << (c.url ? c.url : "(none)");
        // Whatever is not opened at once is searched by name.
        EXPECT_EQ(h.w->has_wrap_thread(), !c.native) << (c.url ? c.url : "(none)");
        EXPECT_FALSE(h.w->capture_should_wait());
    }
}

TEST(ReceiverWrapper, WithoutASource) {
    handle h(nullptr, nullptr);
    EXPECT_FALSE(h.w->has_receiver());
    EXPECT_FALSE(h.w->has_wrap_thread());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.w->capture_v3(nullptr, nullptr, nullptr, 100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);

    // The values a handle gives without a receiver.
    ZAVlib_recv_performance_t total{7, 7, 7};
    ZAVlib_recv_performance_t dropped{7, 7, 7};
    h.w->get_performance(&total, &dropped);
    EXPECT_EQ(total.video_frames + total.audio_frames + total.metadata_frames, 0);
    EXPECT_EQ(dropped.video_frames + dropped.audio_frames + dropped.metadata_frames, 0);
    ZAVlib_recv_queue_t queue{7, 7, 7};
    h.w->get_queue(&queue);
    EXPECT_EQ(queue.video_frames + queue.audio_frames + queue.metadata_frames, 0);
    EXPECT_FALSE(h.w->send_metadata("<x/>", 0, false));
    EXPECT_FALSE(h.w->set_tally(true, true));
    EXPECT_EQ(h.w->get_no_connections(), 0);
    EXPECT_FALSE(h.w->ptz_is_supported());
    EXPECT_FALSE(h.w->recording_is_supported());
    EXPECT_FALSE(h.w->kvm_is_supported());
    EXPECT_FALSE(h.w->recording_is_recording());
    EXPECT_EQ(h.w->get_web_control(), nullptr);
    EXPECT_EQ(h.w->recording_get_filename(), nullptr);
    EXPECT_EQ(h.w->recording_get_error(), nullptr);
    ZAVlib_recv_recording_time_t times{};
    EXPECT_FALSE(h.w->recording_get_times(&times));
    EXPECT_FALSE(h.w->enabled_streams_changed({1, 0, 1}));
    EXPECT_EQ(h.w->get_enabled_streams(), (rcv::enabled_streams{1, 0, 1}));
    EXPECT_FALSE(h.w->wait_if_held());

    // What this handle never handed out is left alone (texts in read-only storage here: freeing one
    // would crash), as is what it took back already.
    ZAVlib_video_frame_v2_t video{};
    video.metadata = "<frame/>";
    h.w->free_video_v2(&video, true);
    h.w->free_video_v2(&video, false);
    ZAVlib_audio_frame_v2_t audio{};
    audio.metadata = "<block/>";
    h.w->free_audio_v2(&audio, true);
    ZAVlib_audio_frame_v3_t audio_v3{};
    audio_v3.metadata = "<block/>";
    h.w->free_audio_v3(&audio_v3, false);
    const ZAVlib_metadata_frame_t text{9, 0, "<text/>"};
    h.w->free_metadata(&text);
    h.w->free_string("http://web/");
}

// Two application threads change the enabled streams at once, with and without a receiver behind the
// handle (the ThreadSanitizer stage runs this): the handle ends with one of the two triples.
TEST(ReceiverWrapper, EnabledStreamsFromTwoThreads) {
    for (const char* url : {static_cast<const char*>(nullptr), "zav://127.0.0.1:9"}) {
        handle h(url != nullptr ? "X (y)" : nullptr, url);
        const rcv::enabled_streams first = {1, 0, 1};
        const rcv::enabled_streams second = {0, 1, 0};
        std::atomic<int> ready{0};
        auto caller = [&](const rcv::enabled_streams& triple) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) h.w->enabled_streams_changed(triple);
        };
        std::thread a(caller, first);
        std::thread b(caller, second);
        a.join();
        b.join();
        const rcv::enabled_streams now = h.w->get_enabled_streams();
        EXPECT_TRUE(now == first || now == second) << (url != nullptr ? url : "(none)");
    }
}

TEST(ReceiverWrapper, ConfiguredApplications) {
    // Applications are kept only with a path that exists.
    const std::string path = "/";
    const std::string path64 =
        Processing::ZAV::Config::base64_encode(reinterpret_cast<const uint8_t*>(path.data()), path.size());
    const std::string json_text =
        R"({"zav.machinename":"STUDIO","zav.networks.apps":[{"name":"Cam","path":")" + path64 + R"("}]})";
    const char* json = json_text.c_str();
    Processing::ZAV::Plugins::Lib::URL::parser builder;
    builder.set_scheme("zav-app");
    builder.set_path("STUDIO (Cam)");
    const std::string app_url = builder.build();
    struct {
        const char* name;
        const char* url;
        const char* expected_name;
        const char* expected_url;
    } const cases[] = {
        {"studio (cam)", "not-a-place", "studio (cam)", ""},
        {"studio", "not-a-place", "studio", ""},
        {"", app_url.c_str(), "STUDIO (Cam)", ""},
        {"", "zav-app:%zz", "", "zav-app:%zz"},
        {"OTHER (x)", "not-a-place", "OTHER (x)", "not-a-place"},
    };
    for (const auto& c : cases) {
        handle h(c.name, c.url, json);
        const rcv::receiver_settings s = h.w->settings();
        EXPECT_EQ(s.source_name, c.expected_name) << c.url;
        EXPECT_EQ(s.source_url, c.expected_url) << c.url;
    }
}

TEST(ReceiverWrapper, StateReachesTheReceiverFoundLater) {
    fake_sender sender;
    handle h("LATE (s)", nullptr, nullptr, {}, "Wrap Test");
    EXPECT_EQ(h.w->own_name(), Processing::ZAV::Config::host_machine_name() + " (Wrap Test)");
    h.w->set_tally(true, false);
    h.w->add_connection_metadata("<a/>");
    h.w->clear_connection_metadata();
    h.w->add_connection_metadata("<b/>");
    h.w->add_connection_metadata("<c/>");

    // A capture waiting without a receiver returns once the receiver exists. A capture thread scheduled
    // only after the receiver was made waits in the receiver instead; the sender's capabilities (a status
    // change) end that wait, but not one left waiting for a receiver that was never announced.
    std::atomic<bool> returned{false};
    std::thread waiting([&] {
        h.w->capture_v3(nullptr, nullptr, nullptr, 60000);
        returned.store(true);
    });
    h.finder->set("late (S)", loopback_url(sender.port()));
    ASSERT_TRUE(eventually([&] { return h.w->has_receiver(); }));
    ASSERT_TRUE(sender.wait_accepted(1));
    ASSERT_TRUE(send_text(sender, "<zav_capabilities/>"));
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    waiting.join();
    ASSERT_TRUE(eventually([&] { return texts_of(sender.received(), 1).size() >= 7; }));
    const auto texts = texts_of(sender.received(), 1);
    EXPECT_EQ(texts[1], "<zav_identify name=\"" + h.w->own_name() + "\"/>");
    EXPECT_EQ(texts[4], "<zav_tally on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_EQ(texts[5], "<b/>");
    EXPECT_EQ(texts[6], "<c/>");
    EXPECT_EQ(h.w->get_no_connections(), 1);

    // Opening the same source again closes the receiver first and connects anew.
    const std::string url = loopback_url(sender.port());
    const ZAVlib_source_t again{"LATE (s)", url.c_str()};
    h.w->open_receiver(&again);
    ASSERT_TRUE(sender.wait_accepted(2));
}

class find_double : public ZAV_plugin_interface_v2::find_interface {
public:
    void add_listener(find_changed_interface*) override { ++listeners; }
    void remove_listener(find_changed_interface*) override { --listeners; }
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override {
        ++gets;
        *count = 1;
        return list;
    }
    void release_sources() override { ++releases; }
    std::atomic<int> listeners{0}, gets{0}, releases{0};
    ZAV_plugin_source_t list[1] = {{"PLUG (x)", "plug://x"}};
};

TEST(ReceiverWrapper, PluginSourcesAreAskedAndReleased) {
    find_double find;
    zav_plugin_handler::set_test_interfaces(&find, nullptr);
    {
        handle h("PLUG (x)", "plug://x");
        EXPECT_FALSE(h.w->has_receiver());  // no plug-in receiver exists yet
        ASSERT_TRUE(eventually([&] { return find.gets.load() >= 2 && find.listeners.load() == 1; }));
    }
    EXPECT_EQ(find.listeners.load(), 0);
    EXPECT_EQ(find.gets.load(), find.releases.load());
    zav_plugin_handler::set_test_interfaces(nullptr, nullptr);
}

// Leaving a source waits for no sender. A sender that stopped answering (a hung program: it reads
// nothing and never ends its side, while its host still takes what fits) holds neither a destroy nor a
// connect to no source or to another: with nothing it may not have read, the connection closes at once;
// with a text just sent, the connection's end goes on away from the caller, and the text reaches the
// sender once it reads again. The ending waits an hour for the sender here: an end that waited for it
// would not return.
TEST(ReceiverWrapper, LeavingASourceWaitsForNoSender) {
    enum class leave { destroy, to_none, to_another };
    enum class last_sent { nothing, text, tally };
    const struct {
        const char* what;
        leave how;
        last_sent sent;  // by the application, just before
        std::chrono::milliseconds window;
    } rows[] = {
        // Without a window only bytes the sender's host has not acknowledged count as unread.
        {"destroy", leave::destroy, last_sent::nothing, 0ms},
        {"connect to none", leave::to_none, last_sent::nothing, 0ms},
        {"connect to another source", leave::to_another, last_sent::nothing, 0ms},
        // The receiver's own messages (its opening) went out within the window: nothing to wait for.
        {"destroy, its own messages just written", leave::destroy, last_sent::nothing, 1h},
        {"connect to none, its own messages just written", leave::to_none, last_sent::nothing, 1h},
        {"connect to another source, its own messages just written", leave::to_another, last_sent::nothing, 1h},
        {"destroy, a text just sent", leave::destroy, last_sent::text, 1h},
        {"connect to none, a text just sent", leave::to_none, last_sent::text, 1h},
        {"connect to another source, a text just sent", leave::to_another, last_sent::text, 1h},
        {"destroy, the tally just changed", leave::destroy, last_sent::tally, 1h},
    };
    rcv::connection_endings& endings = rcv::connection_endings::instance();
    // The library lives on, as it does for an application with other handles: its own end would wait
    // for the ending (tested with the endings).
    const zavlib_init library;
    const std::string last = "<last/>";
    const std::string tally = rcv::tally_text(true, false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        endings.finish();  // what earlier tests left
        fake_sender stopped(fake_sender::mode::stop_reading);
        fake_sender other;
        const std::string url = loopback_url(stopped.port());
        const std::string other_url = loopback_url(other.port());
        const ZAVlib_source_t elsewhere{nullptr, other_url.c_str()};
        handle h(nullptr, url.c_str(), "{}");
        h.w->shared_settings().ending_limit = 1h;
        h.w->shared_settings().unread_window = row.window;
        ASSERT_TRUE(stopped.wait_accepted(1));
        // The opening has reached the sender's host, which acknowledges it with the text it sends next.
        ASSERT_TRUE(eventually([&] {
            const auto waiting = stopped.waiting_texts();
            return std::any_of(waiting.begin(), waiting.end(),
                               [](const std::string& t) { return t.rfind("<zav_tally ", 0) == 0; });
        }));
        ASSERT_TRUE(send_text(stopped, "<hello/>"));
        std::string got;
        ASSERT_TRUE(capture_text(*h.w, got));
        EXPECT_EQ(got, "<hello/>");
        if (row.sent == last_sent::text) {
            ASSERT_TRUE(h.w->send_metadata(last.c_str(), 0, false));
        }
        if (row.sent == last_sent::tally) {
            ASSERT_TRUE(h.w->set_tally(true, false));
        }
        const bool waited_for = row.sent != last_sent::nothing;

        std::atomic<bool> left{false};
        std::thread leaving([&] {
            if (row.how == leave::destroy) h.w.reset();
            if (row.how == leave::to_none) h.w->open_receiver(nullptr);
            if (row.how == leave::to_another) h.w->open_receiver(&elsewhere);
            left = true;
        });
        const bool returned = eventually([&] { return left.load(); }, 20s);
        // An end that waits for the sender is released (it reads again and ends its side) before failing.
        if (!returned) stopped.resume_reading();
        leaving.join();
        ASSERT_TRUE(returned) << "the end waited for a sender that stopped answering";
        EXPECT_EQ(endings.pending(), waited_for ? 1u : 0u);
        if (row.how == leave::to_another) {
            EXPECT_TRUE(other.wait_accepted(1));
        }

        // Reading again, the sender gets what was written and ends its side; the ending closes behind it.
        stopped.resume_reading();
        EXPECT_TRUE(eventually([&] { return endings.pending() == 0; }));
        const auto texts = texts_of(stopped.received(), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), last), row.sent == last_sent::text ? 1 : 0);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), tally), row.sent == last_sent::tally ? 1 : 0);
    }
}

// A handle leaving a source whose host does not answer (a source that has just vanished, a wrong
// address: here a port whose backlog is full, so its connects wait) ends the connect under way at once.
// The connect waits an hour here: an end that waited for it would hold the call for the hour.
TEST(ReceiverWrapper, LeavingASourceThatDoesNotAnswerWaitsForNoConnect) {
    const struct {
        const char* what;
        bool destroy;
    } rows[] = {{"destroy", true}, {"connect to none", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_sender silent(fake_sender::mode::full_backlog);
        const std::string url = loopback_url(silent.port());
        handle h(nullptr, nullptr, "{}");
        std::atomic<int> passes{0};
        h.w->shared_settings().connect_wait = 1h;
        h.w->shared_settings().reconnect_pass_hook = [&](std::chrono::steady_clock::time_point) { ++passes; };
        const ZAVlib_source_t source{nullptr, url.c_str()};
        h.w->open_receiver(&source);
        // The first pass is on its way to its connect.
        ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
        std::atomic<bool> left{false};
        std::thread leaving([&] {
            if (row.destroy)
                h.w.reset();
            else
                h.w->open_receiver(nullptr);
            left = true;
        });
        const bool returned = eventually([&] { return left.load(); }, 20s);
        leaving.join();
        EXPECT_TRUE(returned) << "the end waited for the connect";
        EXPECT_EQ(passes.load(), 1);
    }
}

// A handle searching a name nobody lists stops at once when it is connected to nothing or destroyed:
// the stop wakes the search's wait on the finder and on the plug-in sources. The waits are an hour long
// here, so a search that were not woken would hold the call for the hour (and the test until its
// time-out). The discovery finder or a double; plug-in sources listed by a double or by the host.
TEST(ReceiverWrapper, ASearchByNameEndsWhenStopped) {
    const struct {
        const char* what;
        bool discovery, plugin_double, destroy;
    } rows[] = {
        {"double, host plug-ins, connect to none", false, false, false},
        {"double, host plug-ins, destroy", false, false, true},
        {"double, plug-in double, connect to none", false, true, false},
        {"double, plug-in double, destroy", false, true, true},
        {"discovery, host plug-ins, destroy", true, false, true},
        {"discovery, plug-in double, connect to none", true, true, false},
        {"discovery, plug-in double, destroy", true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        find_double find;
        if (row.plugin_double) zav_plugin_handler::set_test_interfaces(&find, nullptr);
        auto owned = std::make_unique<finder_double>();
        finder_double* finder = owned.get();
        if (row.discovery) owned.reset();  // the handle makes the discovery finder
        const rcv::codec_services codecs = double_services();
        auto w = std::make_unique<receiver_wrapper>(nullptr, nullptr, "{}", rcv::capture_settings{}, std::move(owned),
                                                    &codecs);
        w->shared_settings().search_wait = std::chrono::hours(1);
        const ZAVlib_source_t nobody{"NOBODY (never listed)", nullptr};
        w->open_receiver(&nobody);
        ASSERT_TRUE(w->has_wrap_thread());
        // Past the lists and into a wait (with the discovery finder, at least on the way to it).
        if (!row.discovery) {
            ASSERT_TRUE(eventually([&] { return finder->waits() >= 1; }));
        }
        if (row.plugin_double) {
            ASSERT_TRUE(eventually([&] { return find.gets.load() >= 1; }));
        }
        if (row.destroy) {
            w.reset();
        } else {
            w->open_receiver(nullptr);
            EXPECT_FALSE(w->has_wrap_thread());
            EXPECT_FALSE(w->has_receiver());
        }
        zav_plugin_handler::set_test_interfaces(nullptr, nullptr);
        EXPECT_EQ(find.listeners.load(), 0);
    }
}

// Connection metadata the exported call did not keep is said on the handle's log: a warning with the
// guard's words, paced per reason, so an application adding such texts in a loop leaves one line per
// reason and interval, and the next line says how many went unsaid; what is unsaid at the end is said then.
TEST(ReceiverWrapper, RefusedConnectionMetadataIsLoggedAtAPace) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    file_logger log("refused connection metadata");
    ASSERT_NE(log.logger(), nullptr);
    handle h(nullptr, nullptr);
    h.w->shared_settings().logger = log.logger();
    h.w->set_refusal_log_interval(std::chrono::nanoseconds(std::chrono::hours(1)).count());
    for (int i = 0; i < 1000; ++i) {
        h.w->connection_metadata_refused(lib::xml_refused_nodes);
        if (i % 10 == 0) h.w->connection_metadata_refused(lib::xml_refused_nesting);
    }
    // A reason of no known guard is said as it is; its text may be gone before the handle closes.
    for (int i = 0; i < 3; ++i) {
        const std::string other = "another guard";
        h.w->connection_metadata_refused(other.c_str());
    }
    h.w->set_refusal_log_interval(0);
    h.w->connection_metadata_refused(lib::xml_refused_nodes);

    const std::string said = "[warning] connection metadata not kept, as its source would drop it unread: ";
    const std::string nodes = said + "more than 65536 nodes (elements, attributes and texts)";
    const auto lines = [&] {
        std::vector<std::string> found;
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);)
            if (line.find(said) != std::string::npos) found.push_back(line.substr(line.find(said)));
        return found;
    };
    // What is still unsaid is said as the handle closes, as it has no timer to say it later.
    h.w->destroy();
    const std::string nesting = said + "nested more than 256 levels deep";
    const std::string closing = " more for this reason since its last line, said as the handle closes)";
    // The last line written is the sixth: once it is in, the log holds every line before it.
    ASSERT_TRUE(eventually([&] { return lines().size() >= 6; }, 30000ms));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           nodes,
                           nesting,
                           said + "another guard",
                           nodes + " (and 999 more for this reason since its last line)",
                           nesting + " (99" + closing,
                           said + "another guard (2" + closing,
                       }));
}

TEST(ReceiverWrapper, RoutingAndFailover) {
    fake_sender a;
    fake_sender b;
    const std::string url_a = loopback_url(a.port());
    const std::string url_b = loopback_url(b.port());
    handle h("A (s)", url_a.c_str());
    ASSERT_TRUE(a.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return texts_of(a.received(), 1).size() >= 5; }));

    // Two threads capture the way the exported loop does while the routing changes.
    std::atomic<bool> stop{false};
    auto capture_loop = [&](uint32_t slice) {
        while (!stop.load()) {
            ZAVlib_video_frame_v2_t v{};
            ZAVlib_audio_frame_v3_t au{};
            const int type = h.w->capture_v3(&v, &au, nullptr, slice);
            if (type == 1) h.w->free_video_v2(&v, false);
            if (type == 2) h.w->free_audio_v3(&au, false);
            if (type == 0 && slice > 0 && h.w->wait_if_held()) std::this_thread::yield();
        }
    };
    std::thread quick(capture_loop, 0);
    std::thread slow(capture_loop, 250);

    // Routed: A is asked for nothing, B serves the captures.
    ASSERT_TRUE(send_text(a, "<zav_routing name=\"B (s)\" ip=\"" + url_b + "\"/>"));
    ASSERT_TRUE(b.wait_accepted(1));
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : texts_of(a.received(), 1))
            if (t.find("<zav_enabled_streams video=\"false\" audio=\"false\" text=\"false\"") == 0) return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return texts_of(b.received(), 1).size() >= 5; }));
    stop.store(true);
    quick.join();
    slow.join();
    ASSERT_TRUE(send_text(b, "<from_b/>"));
    std::string text;
    ASSERT_TRUE(capture_text(*h.w, text));
    EXPECT_EQ(text, "<from_b/>");
    // The application's choice goes to the routed receiver.
    EXPECT_TRUE(h.w->enabled_streams_changed({1, 0, 1}));
    ASSERT_TRUE(eventually([&] {
        const auto t = texts_of(b.received(), 1);
        return !t.empty() && t.back().find("audio=\"false\"") != std::string::npos;
    }));

    // Routing ended: A is asked again for the application's latest choice.
    const size_t before = texts_of(a.received(), 1).size();
    ASSERT_TRUE(send_text(a, "<zav_routing/>"));
    ASSERT_TRUE(eventually([&] { return texts_of(a.received(), 1).size() > before; }));
    EXPECT_EQ(
        texts_of(a.received(), 1).back().rfind("<zav_enabled_streams video=\"true\" audio=\"false\" text=\"true\"", 0),
        0u)
        << texts_of(a.received(), 1).back();
    ASSERT_TRUE(send_text(a, "<from_a/>"));
    ASSERT_TRUE(capture_text(*h.w, text));
    EXPECT_EQ(text, "<from_a/>");
}

// A text captured through a routed receiver's nested handle is the outer handle's to take back: held
// over the end of the route it goes back with the free call, and one still held goes with destroy,
// each once (the address sanitizer would report a second release).
TEST(ReceiverWrapper, TextsFromANestedHandleGoBackOnce) {
    fake_sender a;
    fake_sender b;
    const std::string url_a = loopback_url(a.port());
    const std::string url_b = loopback_url(b.port());
    handle h("A (s)", url_a.c_str());
    ASSERT_TRUE(a.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return texts_of(a.received(), 1).size() >= 5; }));
    ASSERT_TRUE(send_text(a, "<zav_routing name=\"B (s)\" ip=\"" + url_b + "\"/>"));
    ASSERT_TRUE(b.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return texts_of(b.received(), 1).size() >= 5; }));
    ASSERT_TRUE(send_text(b, "<given_back/>"));
    ASSERT_TRUE(send_text(b, "<still_held/>"));
    std::vector<ZAVlib_metadata_frame_t> held;
    ASSERT_TRUE(eventually([&] {
        ZAVlib_metadata_frame_t m{};
        if (h.w->capture_v3(nullptr, nullptr, &m, 100) == 3) held.push_back(m);
        return held.size() == 2;
    }));
    EXPECT_STREQ(held[0].text, "<given_back/>");
    EXPECT_STREQ(held[1].text, "<still_held/>");

    ASSERT_TRUE(send_text(a, "<zav_routing/>"));
    ASSERT_TRUE(eventually([&] { return !h.w->native_receiver()->is_routed(); }));
    h.w->free_metadata(&held[0]);
    EXPECT_FALSE(heap_block_live(held[0].text));
    h.w.reset();
    EXPECT_FALSE(heap_block_live(held[1].text));
}

TEST(ReceiverWrapper, FailoverOnLossAndBack) {
    auto a = std::make_unique<fake_sender>();
    fake_sender b;
    const uint16_t port_a = a->port();
    const std::string url_a = loopback_url(port_a);
    const std::string url_b = loopback_url(b.port());
    handle h("A (s)", url_a.c_str());
    ASSERT_TRUE(a->wait_accepted(1));
    // A failover to A itself is never used; one to B is.
    ASSERT_TRUE(send_text(*a, "<zav_failover name=\"a (S)\" ip=\"\"/>"));
    ASSERT_TRUE(send_text(*a, "<zav_failover name=\"B (s)\" ip=\"" + url_b + "\"/>"));
    ASSERT_TRUE(send_text(*a, "<sync/>"));
    std::string text;
    ASSERT_TRUE(capture_text(*h.w, text));
    a.reset();
    ASSERT_TRUE(b.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return texts_of(b.received(), 1).size() >= 5; }));
    ASSERT_TRUE(send_text(b, "<from_b/>"));
    ASSERT_TRUE(capture_text(*h.w, text));
    EXPECT_EQ(text, "<from_b/>");

    // A back: the failover receiver goes.
    a = std::make_unique<fake_sender>(fake_sender::mode::normal, port_a);
    ASSERT_TRUE(a->wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return texts_of(a->received(), 1).size() >= 5; }));
    ASSERT_TRUE(send_text(*a, "<from_a/>"));
    ASSERT_TRUE(capture_text(*h.w, text));
    EXPECT_EQ(text, "<from_a/>");
    auto* r = h.w->native_receiver();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->is_routed());
}

TEST(ReceiverWrapper, RoutingToItselfEndsAtTheDepthBound) {
    // Every connection is told to route to this same sender: the chain ends nine receivers deep.
    const uint16_t port = [] {
        fake_sender probe;
        return probe.port();
    }();
    const std::string url = loopback_url(port);
    fake_sender a(fake_sender::mode::concurrent, port, "<zav_routing name=\"\" ip=\"" + url + "\"/>");
    handle h("SELF (s)", url.c_str());
    ASSERT_TRUE(a.wait_accepted(9, 20000ms));
    // The innermost receiver has read its routing instruction (and ignored it) once it delivers a later text.
    ASSERT_TRUE(eventually([&] { return texts_of(a.received(), 9).size() >= 5; }, 20000ms));
    ASSERT_TRUE(send_text(a, "<innermost/>"));
    std::string text;
    ASSERT_TRUE(capture_text(*h.w, text));
    EXPECT_EQ(text, "<innermost/>");
    EXPECT_EQ(a.accepted(), 9);
}

TEST(ReceiverWrapper, FailoverNotUsed) {
    fake_sender b;
    const std::string url_b = loopback_url(b.port());
    for (int c = 0; c < 3; ++c) {
        auto a = std::make_unique<fake_sender>();
        const std::string url_a = loopback_url(a->port());
        handle h("A (s)", url_a.c_str());
        ASSERT_TRUE(a->wait_accepted(1));
        if (c == 0) {
            // Withdrawn before the loss, as a sender withdraws it (both attributes empty).
            ASSERT_TRUE(send_text(*a, "<zav_failover name=\"B (s)\" ip=\"" + url_b + "\"/>"));
            ASSERT_TRUE(send_text(*a, "<zav_failover name=\"\" ip=\"\"/>"));
        } else if (c == 1) {
            ASSERT_TRUE(send_text(*a, "<zav_failover name=\"\" ip=\"" + url_a + "\"/>"));  // its own address
        } else {
            ASSERT_TRUE(send_text(*a, "<zav_failover name=\"a (S)\" ip=\"\"/>"));  // its own name
        }
        ASSERT_TRUE(send_text(*a, "<sync/>"));
        std::string text;
        ASSERT_TRUE(capture_text(*h.w, text));
        a.reset();
        // Several failed passes later (each looks the name up once), nothing stands in.
        auto* r = h.w->native_receiver();
        ASSERT_TRUE(eventually([&] { return !r->is_connected(); }));
        const int lookups = h.finder->lookups();
        ASSERT_TRUE(eventually([&] { return h.finder->lookups() >= lookups + 3; }));
        EXPECT_FALSE(r->is_routed()) << "case " << c;
    }
    EXPECT_EQ(b.accepted(), 0);
}

}  // namespace
}  // namespace zav::testing
