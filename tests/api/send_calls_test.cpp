// The send calls around the road: creation, null handles, the status and key-frame calls with their
// time-outs, the metadata that receivers send back, and the target figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/received_payload.h"
#include "send/video_compressor.h"
#include "tests/api/c_header/c_header_check.h"
#include "tests/api/send_fixture.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// Runs the C-side helper built against the C header. The assertion reads a result of 0 as every
// call on a null handle having given its null result.
TEST(SendCalls, EveryCallOnANullHandleReturnsItsNullResultAndClearsRecords) {
    EXPECT_EQ(zav_c_send_calls_on_null_handle(), 0);
}

TEST(SendCalls, WithoutASenderFactoryCreationFails) {
    // The current factory and registration setting are saved and put back at the end. Because only
    // EXPECT is used, the restore still runs when the check fails, so later tests keep the normal
    // factory.
    const auto previous = zav::api::set_sender_factory(nullptr);
    const bool registration = zav::api::set_source_list_registration(false);
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = "send test no factory";
    // With no factory installed, creation has nothing to build a sender with and must give a null
    // handle.
    EXPECT_EQ(ZAVlib_send_create(&settings), nullptr);
    zav::api::set_sender_factory(previous);
    zav::api::set_source_list_registration(registration);
}

// Each row gives a machine-name length, a candidate length and the expected kept candidate length.
// The full name is the machine name, 3 more bytes and the candidate, capped at 253: 50 + 3 + 201 =
// 254, so the candidate is cut to 200. With no machine name the cap is 253 - 3 = 250. A 260-byte
// machine name leaves no room, so the result is 0.
TEST(SendCalls, SourceNameLimitKeepsTheFullNameWithin253Bytes) {
    const std::string machine(50, 'M');
    struct row {
        size_t machine_length, candidate_length, expected;
    } rows[] = {
        {50, 10, 10},                 // fits
        {50, 200, 200},               // 50 + 3 + 200 = 253: fits exactly
        {50, 201, 200},               // one over: cut to 253 - 53
        {0, 300, 250},  {260, 5, 0},  // the machine alone is too long
    };
    for (const row& r : rows) {
        const std::string m(r.machine_length, 'M'), c(r.candidate_length, 'c');
        // The two lengths are streamed into the failure message so a failing row can be told
        // apart.
        EXPECT_EQ(source_name_limit(m.c_str(), c.c_str()), r.expected) << r.machine_length << " " << r.candidate_length;
    }
}

// The fixture's factory records the arguments it was given in last_args. So this checks the create
// flags, and that the reported source name is the sender's full name with no address.
TEST_F(SendFixture, CreatePassesTheClaimedNameAndASecondHandleOfThatNameFails) {
    ASSERT_NE(create(), nullptr);
    EXPECT_FALSE(last_args.routing);
    EXPECT_TRUE(last_args.application_compressed);
    EXPECT_STREQ(ZAVlib_send_get_source_name(handle)->name, sender->full_name().c_str());
    EXPECT_EQ(ZAVlib_send_get_source_name(handle)->address, nullptr);
    destroy();
    // From C: the first handle by name is created, the second with the same name is not.
    EXPECT_EQ(zav_c_send_create_and_destroy(("send test c " + std::to_string(getpid())).c_str()), 1);
}

// A null tally pointer resets both flags to false. The on_destroy hook then shows that destroy
// clears a set tally before the sender is torn down.
TEST_F(SendFixture, DestroyClearsTheTallyAndEndsTheSender) {
    ASSERT_NE(create(), nullptr);
    ZAVlib_tally_t on{true, true};
    EXPECT_TRUE(ZAVlib_send_set_tally(handle, &on));
    EXPECT_EQ(sender->tally, std::make_pair(true, true));
    EXPECT_TRUE(ZAVlib_send_set_tally(handle, nullptr));
    EXPECT_EQ(sender->tally, std::make_pair(false, false));
    EXPECT_TRUE(ZAVlib_send_set_tally(handle, &on));
    std::pair<bool, bool> at_destroy{true, true};
    // The hook is installed after the last set_tally. at_destroy starts as {true, true}, so it
    // only becomes {false, false} if the hook runs and sees a cleared tally.
    sender->on_destroy = [&](sender_double& d) { at_destroy = d.tally; };
    destroy();
    EXPECT_EQ(at_destroy, std::make_pair(false, false));
}

TEST_F(SendFixture, SettingsReachTheSender) {
    ASSERT_NE(create(), nullptr);
    // Failover is passed through as name and address strings, and a null source resets both to
    // empty.
    const ZAVlib_source_t failover{"M (F)", "1.2.3.4:5"};
    ZAVlib_send_set_failover(handle, &failover);
    EXPECT_EQ(sender->failover, std::make_pair(std::string("M (F)"), std::string("1.2.3.4:5")));
    ZAVlib_send_set_failover(handle, nullptr);
    EXPECT_EQ(sender->failover, std::make_pair(std::string(), std::string()));

    // Of the three texts, the unclosed "<a>" is not kept. The well-formed one keeps its timecode
    // of 7. The one sent with INT64_MAX gets a different timecode, so exactly two entries are
    // stored.
    ZAVlib_metadata_frame_t bad{0, 7, "<a>"};
    ZAVlib_metadata_frame_t good{0, 7, "<a/>"};
    ZAVlib_metadata_frame_t synthesised{0, INT64_MAX, "<b/>"};
    ZAVlib_send_add_connection_metadata(handle, &bad);
    ZAVlib_send_add_connection_metadata(handle, &good);
    ZAVlib_send_add_connection_metadata(handle, &synthesised);
    ASSERT_EQ(sender->connection_metadata.size(), 2u);
    EXPECT_EQ(sender->connection_metadata[0], std::make_pair(std::string("<a/>"), int64_t{7}));
    EXPECT_NE(sender->connection_metadata[1].second, INT64_MAX);
    ZAVlib_send_clear_connection_metadata(handle);
    EXPECT_TRUE(sender->connection_metadata.empty());
}

// Each status call reports at once the first time it is made on a handle. After that it reports
// only when something has changed since that call last reported.
TEST_F(SendFixture, StatusCallsReportChangesAndTheNullStatusWakesEveryWaiter) {
    ASSERT_NE(create(), nullptr);
    ZAVlib_tally_t tally{true, true};
    EXPECT_TRUE(ZAVlib_send_get_tally(handle, &tally, 0));  // the first call reports at once
    EXPECT_FALSE(tally.program);
    EXPECT_FALSE(ZAVlib_send_get_tally(handle, &tally, 0));
    bool low = true, high = true, audio = true;
    // This is the first call of its kind, so it returns at once even with the wait-forever
    // time-out, giving 0 connections.
    EXPECT_EQ(ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(handle, &low, &high, &audio, 0xFFFFFFFFu), 0);

    // The owner() callbacks stand in for the receiver side. From these values, (1, 0, 2) reads
    // back as low true, high false, audio true with 2 audio receivers, and the connection count
    // reads back as 3.
    owner().on_tally(true, false);
    owner().on_receiver_counts(1, 0, 2);
    owner().on_connection_count(3);
    EXPECT_TRUE(ZAVlib_send_get_tally(handle, &tally, 0));
    EXPECT_TRUE(tally.program);
    EXPECT_FALSE(tally.preview);
    EXPECT_EQ(ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(handle, &low, &high, &audio, 0), 3);
    EXPECT_TRUE(low);
    EXPECT_FALSE(high);
    EXPECT_TRUE(audio);
    ZAVlib_send_status_t status{};
    // A status that starts from change count 0 reports true because the callbacks above changed
    // the state.
    EXPECT_TRUE(ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &status, 0));
    EXPECT_EQ(status.connections, 3);
    EXPECT_EQ(status.audio_receivers, 2);
    EXPECT_TRUE(status.program);
    // A report that changes nothing counts nothing.
    owner().on_tally(true, false);
    EXPECT_FALSE(ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &status, 0));

    // Three threads block with the wait-forever time-out, each in a different status call. A
    // status call with a null status pointer is expected to wake all of them at once.
    std::atomic<int> woken{0};
    const uint32_t seen = status.change_count;
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] { woken += ZAVlib_send_get_tally(handle, nullptr, 0xFFFFFFFFu); });
    waiters.emplace_back([&] {
        ZAVlib_send_status_t s{};
        // Starting from the last change count seen makes this call wait instead of returning on
        // changes it has already reported.
        s.change_count = seen;
        woken += ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &s, 0xFFFFFFFFu);
    });
    waiters.emplace_back([&] {
        // The return value is ignored; any return counts as woken.
        ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(handle, nullptr, nullptr, nullptr, 0xFFFFFFFFu);
        ++woken;
    });
    // Each waiter may still be on its way in; repeat the wake until all have seen one.
    while (woken.load() < 3) {
        // The null-status call itself returns true. The loop keeps waking because a thread that
        // has not yet entered its wait would miss a single wake.
        EXPECT_TRUE(ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, nullptr, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
}

// Ten texts arrive with timecodes 100 to 109. Only the nine newest are held, so "i=0" is already
// gone before any capture.
TEST_F(SendFixture, ReceivedMetadataKeepsTheNineNewestInOrder) {
    ASSERT_NE(create(), nullptr);
    for (int i = 0; i < 10; ++i) {
        const std::string text = "<m i=\"" + std::to_string(i) + "\"/>";
        const uint64_t tc = 100 + i;
        // The timecode is handed over as a pointer to its 8 raw bytes.
        owner().on_metadata(reinterpret_cast<const uint8_t*>(&tc), text.c_str());
    }
    EXPECT_EQ(ZAVlib_send_capture(handle, nullptr, 0), ZAVlib_frame_type_metadata);  // drops "i=1"
    ZAVlib_metadata_frame_t frame{};
    ASSERT_EQ(ZAVlib_send_capture(handle, &frame, 0), ZAVlib_frame_type_metadata);
    EXPECT_STREQ(frame.text, "<m i=\"2\"/>");
    EXPECT_EQ(frame.timecode, 102);
    // text_bytes counts the terminating zero, so it is the string length plus 1.
    EXPECT_EQ(frame.text_bytes, static_cast<int32_t>(std::strlen(frame.text) + 1));
    ZAVlib_send_free_metadata(handle, &frame);
    int left = 0;
    while (ZAVlib_send_capture(handle, nullptr, 0) == ZAVlib_frame_type_metadata) ++left;
    // After "i=1" was dropped and "i=2" captured, "i=3" to "i=9" remain, which is 7 texts.
    EXPECT_EQ(left, 7);
}

// The texts waiting for capture are bounded in bytes as well as in count: a new text pushes out the
// oldest until both bounds hold, the newest is always kept, nothing else is lost, and the storage of
// what is pushed out or freed (on any thread) goes back to the system.
TEST_F(SendFixture, ReceivedMetadataIsBoundedInBytesAndTheOldestGoFirst) {
    // Traces with the 1 MiB limit follow. Four texts of 300 KiB total 1200 KiB, so the oldest
    // goes, leaving 900 KiB. In the third row, 100 + 200 + 300 + 700 = 1300 KiB. Dropping 100 KiB
    // leaves 1200 KiB and dropping 200 KiB leaves 1000 KiB, so texts 2 and 3 stay. A 2 MiB text is
    // kept alone.
    ASSERT_NE(create(), nullptr);
    constexpr size_t k = 1024;
    constexpr uint64_t small_limit = 1u << 20;
    constexpr uint64_t default_limit = zavlib_send_context::received_metadata_bytes;
    constexpr size_t largest = (16u << 20) - 1;  // the longest text a receiver may send
    struct row {
        const char* name;
        uint64_t limit;
        std::vector<size_t> lengths;
        std::vector<int> kept;  // indexes of the texts captured, in order
    };
    const std::vector<row> rows = {
        {"within the bound", small_limit, {300 * k, 300 * k, 300 * k}, {0, 1, 2}},
        {"one text past it", small_limit, {300 * k, 300 * k, 300 * k, 300 * k}, {1, 2, 3}},
        {"as many of the oldest as it takes", small_limit, {100 * k, 200 * k, 300 * k, 700 * k}, {2, 3}},
        {"small texts beside a large one", small_limit, {900 * k, 10, 10, 10}, {0, 1, 2, 3}},
        {"the newest alone is larger", small_limit, {100 * k, 2u << 20}, {1}},
        {"nine texts at most", small_limit, std::vector<size_t>(10, 10), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"the default holds the largest text beside others",
         default_limit,
         {largest, 100 * k, largest, 100 * k},
         {1, 2, 3}},
    };
    // Mapped storage is measured against this starting figure. After each row's texts are freed it
    // must fall back to exactly this value.
    const uint64_t mapped_before = received_payload::mapped_bytes();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> lock(context().received_mutex);
            // Each row installs its own byte limit on the context. The write is made while
            // received_mutex is held.
            context().received_bytes_limit = r.limit;
        }
        std::vector<std::string> texts;
        for (size_t i = 0; i < r.lengths.size(); ++i) {
            // A different fill letter per text lets the content check tell which text was kept.
            std::string text(r.lengths[i], static_cast<char>('a' + i));
            // Using the index as the timecode lets the captured timecode be compared directly with
            // the row's kept index.
            const uint64_t tc = i;
            owner().on_metadata(reinterpret_cast<const uint8_t*>(&tc), text.c_str());
            texts.push_back(std::move(text));
            // A text as large as the limit is still kept as the newest, so the mapped-storage
            // bound is checked only for texts that fit.
            if (r.lengths[i] < r.limit) {
                EXPECT_LE(received_payload::mapped_bytes() - mapped_before, r.limit);
            }
        }
        std::vector<ZAVlib_metadata_frame_t> captured;
        ZAVlib_metadata_frame_t frame{};
        while (ZAVlib_send_capture(handle, &frame, 0) == ZAVlib_frame_type_metadata) captured.push_back(frame);
        // ASSERT stops the row before the loop below could index kept past its end.
        ASSERT_EQ(r.kept.size(), captured.size());
        for (size_t i = 0; i < captured.size(); ++i) {
            const int index = r.kept[i];
            EXPECT_EQ(index, captured[i].timecode);
            EXPECT_EQ(static_cast<int32_t>(texts[index].size() + 1), captured[i].text_bytes);
            EXPECT_TRUE(texts[index] == captured[i].text) << i;
        }
        // The application frees its texts on a thread of its own.
        std::thread([&] {
            // Freeing happens on a separate thread, as an application may do.
            for (const ZAVlib_metadata_frame_t& f : captured) ZAVlib_send_free_metadata(handle, &f);
        }).join();
        EXPECT_EQ(mapped_before, received_payload::mapped_bytes());
    }
}

// Each waiting send call, set up so that it waits, with what ends its wait.
struct wait_case {
    // arm puts a fresh handle into a state where the call would wait, for example by using up the
    // report a status call gives the first time. call returns whether the event was seen, and
    // cause fires that event through the callbacks.
    const char* name;
    std::function<void(SendFixture&, ZAVlib_send_handle_t)> arm;
    std::function<bool(ZAVlib_send_handle_t, uint32_t)> call;  // whether the event was seen
    std::function<void(zav::reference::send::callbacks&)> cause;
};

class SendWaits : public SendFixture {};

// For time-outs of 0, 1 and 300 ms, each call must return false after at least the time-out and
// within the scaled bound. 0xFFFFFFFE and 0xFFFFFFFF must both block until cause fires, which is
// then reported as seen.
TEST_F(SendWaits, EachWaitHonoursItsTimeOutAndWaitsWithoutLimitUntilTheEvent) {
    const std::vector<wait_case> cases = {
        {"capture", [](SendFixture&, ZAVlib_send_handle_t) {},
         [](ZAVlib_send_handle_t h, uint32_t t) {
             return ZAVlib_send_capture(h, nullptr, t) == ZAVlib_frame_type_metadata;
         },
         [](zav::reference::send::callbacks& o) { o.on_metadata(nullptr, "<x/>"); }},
        {"get_tally", [](SendFixture&, ZAVlib_send_handle_t h) { ZAVlib_send_get_tally(h, nullptr, 0); },
         [](ZAVlib_send_handle_t h, uint32_t t) { return ZAVlib_send_get_tally(h, nullptr, t); },
         [](zav::reference::send::callbacks& o) { o.on_tally(true, true); }},
        {"get_no_connections", [](SendFixture&, ZAVlib_send_handle_t) {},
         [](ZAVlib_send_handle_t h, uint32_t t) { return ZAVlib_send_get_no_connections(h, t) != 0; },
         [](zav::reference::send::callbacks& o) { o.on_connection_count(1); }},
        {"status", [](SendFixture&, ZAVlib_send_handle_t) {},
         [](ZAVlib_send_handle_t h, uint32_t t) {
             ZAVlib_send_status_t s{};
             // The call is given a starting change count of 1.
             s.change_count = 1;
             return ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(h, &s, t);
         },
         [](zav::reference::send::callbacks& o) { o.on_receiver_counts(1, 1, 1); }},
        {"simple_status",
         [](SendFixture&, ZAVlib_send_handle_t h) {
             ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(h, nullptr, nullptr, nullptr, 0);
         },
         [](ZAVlib_send_handle_t h, uint32_t t) {
             return ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(h, nullptr, nullptr, nullptr, t) != 0;
         },
         [](zav::reference::send::callbacks& o) { o.on_connection_count(2); }},
        {"wait_for_keyframe_request", [](SendFixture&, ZAVlib_send_handle_t) {},
         [](ZAVlib_send_handle_t h, uint32_t t) { return ZAVlib_send_wait_for_keyframe_request(h, t, nullptr); },
         [](zav::reference::send::callbacks& o) { o.on_keyframe_request(2); }},
    };
    // The upper slack is 5000 ms scaled by time_scale().
    const auto bound = std::chrono::milliseconds(static_cast<int64_t>(5000 * time_scale()));
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t timeout : {0u, 1u, 300u}) {
            // A fresh handle for every time-out keeps the first-call report and earlier events
            // from carrying over.
            ASSERT_NE(create(), nullptr);
            c.arm(*this, handle);
            const auto start = clock_type::now();
            EXPECT_FALSE(c.call(handle, timeout)) << timeout;
            const auto took = clock_type::now() - start;
            EXPECT_GE(took, std::chrono::milliseconds(timeout)) << timeout;
            EXPECT_LT(took, std::chrono::milliseconds(timeout) + bound) << timeout;
            destroy();
        }
        for (const uint32_t timeout : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
            ASSERT_NE(create(), nullptr);
            c.arm(*this, handle);
            std::atomic<bool> returned{false};
            bool seen = false;
            std::thread waiter([&] {
                seen = c.call(handle, timeout);
                returned = true;
            });
            // A waiter that has already returned after 20 ms, with nothing caused, did not wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(returned.load()) << timeout;  // nothing happened yet
            c.cause(owner());
            waiter.join();
            EXPECT_TRUE(seen) << timeout;
            destroy();
        }
    }
}

TEST_F(SendFixture, KeyframeRequestsAreRecordedPerStream) {
    ASSERT_NE(create(), nullptr);
    // The clock value is static so the capture-free lambda can read it. That is required for it to
    // be stored where a plain function such as clock_ns is restored at the end.
    static std::atomic<int64_t> now{0};
    now = 1000;
    context().monotonic_ns = [] { return now.load(); };
    ZAVlib_video_frame_v2_t full{}, proxy{}, alpha{};
    // These checks show H264 follows the full-quality request and tvk2 the proxy request. A264 is
    // never reported as needing a key frame.
    full.fourcc_code = ZAVlib_fourcc_H264;
    proxy.fourcc_code = ZAVlib_fourcc_tvk2;
    alpha.fourcc_code = ZAVlib_fourcc_A264;

    owner().on_keyframe_request(7);  // nothing pending: not even counted
    ZAVlib_send_status_t status{};
    // The first status call takes the current change count. The second returning false shows the
    // earlier request changed nothing.
    ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &status, 0);
    EXPECT_FALSE(ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(handle, &status, 0));

    owner().on_keyframe_request(1);
    now = 5000;
    // The request at 5000 sets the proxy time to 5000, while the full-quality time already pending
    // stays at 1000.
    owner().on_keyframe_request(2);  // the full-quality request time stays
    EXPECT_EQ(context().high_request_time, 1000);
    EXPECT_EQ(context().low_request_time, 5000);
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, &full));
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, &proxy));
    // A null frame counts as required while either stream's requirement is set.
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, nullptr));
    EXPECT_FALSE(ZAVlib_send_is_keyframe_required(handle, &alpha));
    // The alpha frame returns false at once even with the wait-forever time-out.
    EXPECT_FALSE(ZAVlib_send_wait_for_keyframe_request(handle, 0xFFFFFFFFu, &alpha));

    // Taking a request clears its pending byte only; the requirement stays until a key frame.
    EXPECT_TRUE(ZAVlib_send_wait_for_keyframe_request(handle, 0, &full));
    EXPECT_FALSE(ZAVlib_send_wait_for_keyframe_request(handle, 0, &full));
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, &full));
    // A null frame takes the proxy stream's pending request, so the next proxy call finds none.
    EXPECT_TRUE(ZAVlib_send_wait_for_keyframe_request(handle, 0, nullptr));
    EXPECT_FALSE(ZAVlib_send_wait_for_keyframe_request(handle, 0, &proxy));

    // A Tervik frame clears its stream's requirement whatever its content.
    std::vector<uint8_t> block(64, 0);
    // A zero-filled tvk2 frame clears the proxy requirement and leaves the full-quality one in
    // place.
    ZAVlib_video_frame_v2_t tvk = compressed_frame(ZAVlib_fourcc_tvk2, block);
    ZAVlib_send_send_video_v2(handle, &tvk);
    EXPECT_FALSE(ZAVlib_send_is_keyframe_required(handle, &proxy));
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, &full));
    // The real clock is put back so later tests do not read the frozen value.
    context().monotonic_ns = &Processing::ZAV::Plugins::Lib::clock_ns;
}

TEST_F(SendFixture, TheKeyframeRequestTextIsQueuedAndRecordedAsARequestOfBothStreams) {
    ASSERT_NE(create(), nullptr);
    // The keyframe request text is both queued for capture and taken as a request for both
    // streams. A null timecode pointer gives timecode 0.
    owner().on_metadata(nullptr, "<zav_video request_keyframe=\"true\"/>");
    EXPECT_TRUE(ZAVlib_send_wait_for_keyframe_request(handle, 0, nullptr));
    ZAVlib_video_frame_v2_t full{};
    full.fourcc_code = ZAVlib_fourcc_HEVC;
    // HEVC follows the full-quality stream, so the request makes it required.
    EXPECT_TRUE(ZAVlib_send_is_keyframe_required(handle, &full));
    ZAVlib_metadata_frame_t frame{};
    ASSERT_EQ(ZAVlib_send_capture(handle, &frame, 0), ZAVlib_frame_type_metadata);
    EXPECT_STREQ(frame.text, "<zav_video request_keyframe=\"true\"/>");
    EXPECT_EQ(frame.timecode, 0);
    ZAVlib_send_free_metadata(handle, &frame);
    // A receiver's other texts are only queued.
    owner().on_metadata(nullptr, "<orv_ptz_zoom zoom=\"1\"/>");
    owner().on_metadata(nullptr, "<orv_record_start/>");
    // Both other texts are simply waiting in the queue, one per capture.
    EXPECT_EQ(ZAVlib_send_capture(handle, nullptr, 0), ZAVlib_frame_type_metadata);
    EXPECT_EQ(ZAVlib_send_capture(handle, nullptr, 0), ZAVlib_frame_type_metadata);
}

// The clock starts at 1 s and ms is one millisecond in nanoseconds. The first request cannot be
// late because no key frame had been sent. 120 ms without a key frame after the second request
// counts as late, and is reported only once. The key frame sent 130 ms after the request answers
// it but is still late. A key frame 50 ms after the next request withdraws the report.
TEST_F(SendFixture, LatenessIsReportedOnceAndWithdrawnByTheNextTimelyKeyFrame) {
    ASSERT_NE(create(), nullptr);
    static std::atomic<int64_t> now{0};
    now = 1000000000;
    context().monotonic_ns = [] { return now.load(); };
    auto send = [&](bool key) {
        std::vector<uint8_t> block = h264_block(64, key);
        ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_H264, block);
        ZAVlib_send_send_video_v2(handle, &f);
    };
    const int64_t ms = 1000000;
    // No key frame sent yet: never late.
    owner().on_keyframe_request(1);
    now += 500 * ms;
    send(false);
    EXPECT_TRUE(sender->slow_reports.empty());
    send(true);  // answers it, and starts the count that lateness needs
    EXPECT_TRUE(sender->slow_reports.empty());

    owner().on_keyframe_request(1);
    now += 120 * ms;
    send(false);
    EXPECT_EQ(sender->slow_reports, std::vector<bool>{true});
    now += 10 * ms;
    send(false);
    send(true);  // late still: no withdrawal, but the request is answered
    EXPECT_EQ(sender->slow_reports, std::vector<bool>{true});

    owner().on_keyframe_request(1);
    now += 50 * ms;
    send(true);
    EXPECT_EQ(sender->slow_reports, (std::vector<bool>{true, false}));

    // The proxy stream allows 150 ms.
    owner().on_keyframe_request(0);
    now += 140 * ms;
    std::vector<uint8_t> block = h264_block(64, true);
    // The lower-case h264 fourcc takes the proxy stream, where 140 ms is not late, so no third
    // report appears.
    ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_h264, block);
    ZAVlib_send_send_video_v2(handle, &f);
    EXPECT_EQ(sender->slow_reports.size(), 2u);
    context().monotonic_ns = &Processing::ZAV::Plugins::Lib::clock_ns;
}

// No tracker value is given for H264 or a null frame, so both return -1. tvk2 reads the low
// tracker, while TVK2 is expected to give 98 here.
TEST_F(SendFixture, QualityFactorFollowsTheTrackerOfTheStream) {
    ASSERT_NE(create(), nullptr);
    ZAVlib_video_frame_v2_t f{};
    f.fourcc_code = ZAVlib_fourcc_H264;
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, &f), -1);
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, nullptr), -1);
    f.fourcc_code = ZAVlib_fourcc_tvk2;
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, &f), context().low_tracker.get_q_factor());
    f.fourcc_code = ZAVlib_fourcc_TVK2;
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, &f), 98);
}

// The frame is 540 lines with field_0, and the figure matches a 1080-line height. The rate
// 30000/1001 is taken as 30 whole frames per second. Frame size is the bit rate over 30 frames
// times 8 bits, which is rate / 240. A null handle is accepted for both calls.
TEST(SendCalls, TargetFiguresUseTheFrameHeightAndWholeFramesPerSecondIn64Bits) {
    namespace s = zav::reference::send;
    ZAVlib_video_frame_v2_t f{};
    f.fourcc_code = ZAVlib_fourcc_H264;
    f.width = 1920;
    f.height = 540;
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.field_mode = ZAVlib_frame_format_type_field_0;
    const int rate = s::tvk_target_bit_rate(1920, 1080, 30, ZAVlib_fourcc_H264);
    EXPECT_GT(rate, 0);
    EXPECT_EQ(ZAVlib_send_get_target_bit_rate(nullptr, &f), rate);
    EXPECT_EQ(ZAVlib_send_get_target_frame_size(nullptr, &f), rate / 240);
    f.fourcc_code = ZAVlib_fourcc_UYVY;
    // An uncompressed UYVY frame has no target, so the result is 0.
    EXPECT_EQ(ZAVlib_send_get_target_bit_rate(nullptr, &f), 0);
    f.rate_den = 0;
    // A zero rate denominator gives a frame size of 0.
    EXPECT_EQ(ZAVlib_send_get_target_frame_size(nullptr, &f), 0);
    // Values whose 32-bit sums would overflow give figures within 0..INT32_MAX.
    struct row {
        int32_t width, height, num, den;
        uint32_t code;
    } rows[] = {
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, ZAVlib_fourcc_TVK2},
        {INT32_MAX, INT32_MAX, INT32_MAX, 1, ZAVlib_fourcc_HEVC},
        {-5, -5, INT32_MIN, -1, ZAVlib_fourcc_tvk7},
        {65535, 65535, INT32_MAX, 3, ZAVlib_fourcc_H264},
    };
    // The rows use extreme or negative sizes and rates, with field_1 set. Each figure must come
    // out non-negative.
    for (const row& r : rows) {
        f.width = r.width;
        f.height = r.height;
        f.rate_num = r.num;
        f.rate_den = r.den;
        f.fourcc_code = r.code;
        f.field_mode = ZAVlib_frame_format_type_field_1;
        EXPECT_GE(ZAVlib_send_get_target_bit_rate(nullptr, &f), 0);
        EXPECT_GE(ZAVlib_send_get_target_frame_size(nullptr, &f), 0);
    }
}

}  // namespace
}  // namespace zav::testing
