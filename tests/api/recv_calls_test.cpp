// The receive calls over a receiver double: what create hands the receiver (colour table, bandwidth,
// fields, texts), the capture loop's slicing and should-wait path, the time-outs of the three captures,
// the first-version capture, what the forwarding calls pass on, and the texts they refuse because a
// source would drop them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/receive_port.h"
#include "foundation/xml_text.h"
#include "tests/api/c_header/c_header_check.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::api::receive_port;
using zav::api::receive_port_settings;
using zav::reference::recv::capture_settings;
using clock_type = std::chrono::steady_clock;

// One record per text the double's send_metadata received; `version_1` holds the flag the
// forwarding call passed, which the Forwarding test expects false for both plain texts and the
// key-frame request.
struct sent_text {
    std::string text;
    int64_t timecode;
    bool version_1;
};

// Records what the calls forward. A capture slice waits (real time) for a frame another thread
// offers, or, with `advance` set, moves a fake clock by the slice and returns at once.
class port_double : public receive_port {
public:
    // Keeps what create handed the port. Name and address stay optional so that a null pointer is
    // told apart from a string, and CreateSettings can check that an empty name arrived as null; a
    // null receiver name or JSON becomes "(null)" so tests can compare plain strings.
    explicit port_double(const receive_port_settings& s)
        : capture(s.capture),
          name(s.source.name ? std::optional<std::string>(s.source.name) : std::nullopt),
          address(s.source.address ? std::optional<std::string>(s.source.address) : std::nullopt),
          receiver_name(s.receiver_name ? s.receiver_name : "(null)"),
          json(s.json_settings ? s.json_settings : "(null)") {}

    // Offers one frame of this type to the capture in progress (or the next one).
    void offer(int type) {
        // The lock orders this against a slice waiting on another thread. If no slice is waiting,
        // `offered` stays set and the next slice takes it at once, because its wait predicate is
        // already true.
        std::lock_guard guard(lock);
        offered = type;
        ready.notify_all();
    }

    void destroy() override { destroyed = true; }
    void open_receiver(const ZAVlib_source_t* source) override {
        // Records each connect as "name|address", with "(null)" for an absent part and "(none)"
        // for no source. Forwarding expects {"", ""} to arrive as "(none)" and {"HOST (b)", ""} as
        // "HOST (b)|(null)", so empty strings are turned into null before they reach the port.
        opened.push_back(source == nullptr ? "(none)"
                                           : std::string(source->name ? source->name : "(null)") + "|" +
                                                 (source->address ? source->address : "(null)"));
    }
    // Every slice records its time-out so CaptureLoopSlicing can compare the sequence. Each offer
    // ends exactly one slice, because the taken type is reset to 0.
    int slice(uint32_t timeout_ms) {
        std::unique_lock guard(lock);
        slices.push_back(timeout_ms);
        if (advance) {
            // The widening to 64 bits comes before the multiply: 250 ms gives 250,000,000 ticks,
            // and 0xFFFFFFFF ms would wrap in 32-bit arithmetic. No real time passes, and 0 means
            // no frame.
            advance(int64_t{timeout_ms} * 1000000);
            return 0;
        }
        // The predicate makes an earlier offer return at once and keeps spurious wake-ups from
        // ending the slice. With a time-out of 0 the predicate is checked only once.
        ready.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return offered != 0; });
        const int type = offered;
        offered = 0;
        return type;
    }
    // Copies the records as the exported call handed them in, before filling them, so
    // FirstVersionCapture can see what a first-version capture set up in the newer records.
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t*,
                   uint32_t timeout_ms) override {
        if (video != nullptr) video_in = *video;
        if (audio != nullptr) audio_in = *audio;
        const int type = slice(timeout_ms);
        if (type == ZAVlib_frame_type_video && video != nullptr) {
            video->width = 16;
            video->height = 8;
            video->stride_bytes = 32;
            // Points into the double's own buffer, so the test can check that the older record
            // ends up with this very address.
            video->data = picture;
            // The strdup'd text is freed by free_video_v2 when it is called with keep; the audio
            // branch below pairs the same way with free_audio_v2.
            video->metadata = strdup("<frame/>");
        } else if (type == ZAVlib_frame_type_audio && audio != nullptr) {
            audio->samples = 4;
            audio->data = samples;
            audio->stride_bytes = 16;
            audio->metadata = strdup("<block/>");
        }
        return type;
    }
    // Ignores the records and reports only the slice's type; the loop and time-out tests use it.
    int capture_v3(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, ZAVlib_metadata_frame_t*,
                   uint32_t timeout_ms) override {
        return slice(timeout_ms);
    }
    bool wait_if_held() override { return false; }
    // Answers true for the first `should_wait_calls` calls and false afterwards, standing in for a
    // port that is still opening; the capture loop sleeps between these answers.
    bool capture_should_wait() override {
        if (should_wait_calls <= 0) return false;
        --should_wait_calls;
        return true;
    }
    void free_video(const ZAVlib_video_frame_t*) override { freed.push_back("video"); }
    // With keep, the newer record is given up while its picture buffer stays with the caller. Only
    // the metadata text strdup'd in capture_v2 is freed here, and the log entry records the keep.
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep) override {
        freed.push_back(keep ? "video_v2 keep" : "video_v2");
        if (keep) std::free(const_cast<char*>(frame->metadata));
    }
    void free_audio(const ZAVlib_audio_frame_t*) override { freed.push_back("audio"); }
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep) override {
        freed.push_back(keep ? "audio_v2 keep" : "audio_v2");
        if (keep) std::free(const_cast<char*>(frame->metadata));
    }
    void free_audio_v3(const ZAVlib_audio_frame_v3_t*, bool keep) override {
        freed.push_back(keep ? "audio_v3 keep" : "audio_v3");
    }
    void free_metadata(const ZAVlib_metadata_frame_t*) override { freed.push_back("metadata"); }
    void free_string(const char*) override { freed.push_back("string"); }
    // Records every text and reports success, so any refusal a test sees comes from the exported
    // call's own checks.
    bool send_metadata(const char* text, int64_t timecode, bool version_1) override {
        sent.push_back({text, timecode, version_1});
        return true;
    }
    bool set_tally(bool program, bool preview) override {
        tally = {program, preview};
        return true;
    }
    // Fixed values, so a test can tell that the call passed them through. Forwarding reads 5 back
    // as the queue's audio frames.
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t*) override {
        if (total != nullptr) *total = {1, 2, 3};
    }
    void get_queue(ZAVlib_recv_queue_t* queue) override { *queue = {4, 5, 6}; }
    // `connection_metadata` holds the texts that were kept and `refused` holds the reasons the
    // call reported for texts a source would drop; clear empties only the kept list.
    void add_connection_metadata(const char* text) override { connection_metadata.emplace_back(text); }
    void connection_metadata_refused(const char* reason) override { refused.emplace_back(reason); }
    void clear_connection_metadata() override { connection_metadata.clear(); }
    int get_no_connections() override { return 1; }
    bool ptz_is_supported() override { return true; }
    bool recording_is_supported() override { return true; }
    bool kvm_is_supported() override { return true; }
    char* get_web_control() override { return nullptr; }
    bool recording_is_recording() override { return true; }
    char* recording_get_filename() override { return nullptr; }
    char* recording_get_error() override { return nullptr; }
    bool recording_get_times(ZAVlib_recv_recording_time_t*) override { return true; }
    // True only when both functions are non-null. Forwarding passes two functions and checks the
    // user pointer as well.
    void set_video_allocator(void* user, reference::recv::video_allocate_function a,
                             reference::recv::video_free_function f) override {
        allocator_user = user;
        video_allocators = a != nullptr && f != nullptr;
    }
    void set_audio_allocator(void* user, reference::recv::audio_allocate_function,
                             reference::recv::audio_free_function) override {
        allocator_user = user;
    }
    bool enabled_streams_changed(const reference::recv::enabled_streams& t) override {
        triple = t;
        return true;
    }

    capture_settings capture;
    std::optional<std::string> name, address;
    std::string receiver_name, json;
    std::mutex lock;
    std::condition_variable ready;
    int offered = 0;
    std::vector<uint32_t> slices;
    // When empty, slices wait in real time for an offer; CaptureLoopSlicing sets it to move the
    // fake clock instead.
    std::function<void(int64_t)> advance;
    int should_wait_calls = 0;
    bool destroyed = false;
    std::vector<std::string> opened, freed, connection_metadata, refused;
    std::vector<sent_text> sent;
    std::pair<bool, bool> tally{false, false};
    void* allocator_user = nullptr;
    bool video_allocators = false;
    // Starts at 9s, which no forwarded flag produces, so an untouched record differs from a
    // forwarded {1, 0, 1}.
    reference::recv::enabled_streams triple{9, 9, 9};
    ZAVlib_video_frame_v2_t video_in{};
    ZAVlib_audio_frame_v2_t audio_in{};
    uint8_t picture[256] = {};
    float samples[8] = {};
};

// Installs a factory that builds doubles and remembers the last one.
class double_factory {
public:
    // Every create made through the exported calls builds a double from here; `last` points at the
    // newest, and `built` lets ColourTable prove that a refused request built nothing.
    double_factory() {
        zav::api::set_receive_port_factory([this](const receive_port_settings& s) {
            ++built;
            auto d = std::make_unique<port_double>(s);
            last = d.get();
            return d;
        });
    }
    // Puts back an empty factory so that tests after this one do not build doubles through a
    // lambda whose `this` is gone.
    ~double_factory() { zav::api::set_receive_port_factory({}); }
    int built = 0;
    port_double* last = nullptr;
};

// Any 32-bit value into an enumeration field, as a C caller can store it.
template <class Enum>
void set_raw(Enum& field, int32_t value) {
    // The enumeration must be exactly four bytes so the copy fills the whole field. This stores
    // values such as 306 or 0x7fffffff that have no enumerator, as a C caller could, without any
    // conversion.
    static_assert(sizeof(Enum) == sizeof value);
    std::memcpy(&field, &value, sizeof value);
}

// Destroys the handle at the end of its scope, so in a loop each row's handle is gone before the
// next create sets `last`.
struct handle {
    explicit handle(ZAVlib_recv_handle_t h) : h(h) {}
    ~handle() { ZAVlib_recv_destroy(h); }
    ZAVlib_recv_handle_t h;
};

// The check is built as C and its result must be 0.
TEST(RecvCalls, NullHandlesFromC) { EXPECT_EQ(zav_c_find_recv_null_handles(), 0); }

// Each row maps a raw colour request to the capture settings the port gets. For example, 101 gives
// format and alpha 8 with natural depth and kept fields, and 304 gives video and audio level 3.
// 306 is absent from the table.
TEST(RecvCalls, ColourTable) {
    double_factory factory;
    const struct {
        int32_t request, format, format_alpha;
        bool natural_depth, keep_fields;
        int32_t video_level, audio_level;
    } rows[] = {
        {0, 2, 1, false, false, 0, 0},  {1, 0, 1, false, false, 0, 0},  {2, 4, 3, false, false, 0, 0},
        {3, 0, 3, false, false, 0, 0},  {100, 0, 0, false, true, 0, 0}, {101, 8, 8, true, true, 0, 0},
        {300, 0, 0, false, true, 1, 0}, {301, 0, 0, false, true, 2, 0}, {302, 0, 0, false, true, 3, 0},
        {303, 0, 0, false, true, 4, 0}, {304, 0, 0, false, true, 3, 3}, {305, 0, 0, false, true, 4, 4},
        {307, 0, 0, false, true, 5, 0}, {308, 0, 0, false, true, 5, 5}, {309, 8, 8, true, true, 2, 0},
        {310, 8, 8, true, true, 3, 0},  {311, 8, 8, true, true, 4, 0},  {312, 8, 8, true, true, 5, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        set_raw(settings.color_request, row.request);
        handle h(ZAVlib_recv_create_v4(&settings, nullptr));
        ASSERT_NE(h.h, nullptr);
        const capture_settings& c = factory.last->capture;
        EXPECT_EQ(c.video_format, row.format);
        EXPECT_EQ(c.video_format_alpha, row.format_alpha);
        EXPECT_EQ(c.natural_depth, row.natural_depth);
        EXPECT_EQ(c.keep_fields, row.keep_fields);
        EXPECT_EQ(c.compressed_video_level, row.video_level);
        EXPECT_EQ(c.compressed_audio_level, row.audio_level);
    }
    // Outside the table: null, and nothing was built.
    const int built = factory.built;
    // The values just outside each block (-1, 4, 99, 102, 299, 313), the gap at 306 and the
    // largest int: create returns null and `built` must not move.
    for (const int32_t request : {306, -1, 4, 99, 102, 299, 313, 0x7fffffff}) {
        SCOPED_TRACE(request);
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        set_raw(settings.color_request, request);
        EXPECT_EQ(ZAVlib_recv_create_v4(&settings, nullptr), nullptr);
    }
    EXPECT_EQ(factory.built, built);
}

// -10 asks for metadata only, 0 for the lowest bandwidth, 10 for audio only and 100 for the
// highest. 5 and -1 still create a handle and set none of the three flags.
TEST(RecvCalls, CreateSettings) {
    double_factory factory;
    const struct {
        int32_t bandwidth;
        bool lowest, metadata_only, audio_only;
    } bandwidths[] = {
        {-10, false, true, false},  {0, true, false, false},  {10, false, false, true},
        {100, false, false, false}, {5, false, false, false}, {-1, false, false, false},
    };
    for (const auto& b : bandwidths) {
        SCOPED_TRACE(b.bandwidth);
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        set_raw(settings.bandwidth_request, b.bandwidth);
        handle h(ZAVlib_recv_create_v3(&settings));
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(factory.last->capture.lowest_bandwidth, b.lowest);
        EXPECT_EQ(factory.last->capture.metadata_only, b.metadata_only);
        EXPECT_EQ(factory.last->capture.audio_only, b.audio_only);
    }
    {
        // Null settings are the defaults: UYVY/BGRA, highest, fields allowed, no texts.
        handle h(ZAVlib_recv_create_v4(nullptr, "{\"a\": 1}"));
        const port_double& d = *factory.last;
        EXPECT_EQ(d.capture.video_format, 0);
        EXPECT_EQ(d.capture.video_format_alpha, 1);
        EXPECT_FALSE(d.capture.fields_disallowed);
        EXPECT_FALSE(d.name.has_value());
        EXPECT_EQ(d.json, "{\"a\": 1}");
    }
    {
        // Empty texts count as absent; fields off; the receiver name passes.
        ZAVlib_recv_create_v3_t settings{
            {"", "10.0.0.1:5961"}, ZAVlib_recv_color_format_BGRX_BGRA, ZAVlib_recv_bandwidth_highest, false, "rx"};
        handle h(ZAVlib_recv_create_v4(&settings, nullptr));
        const port_double& d = *factory.last;
        EXPECT_FALSE(d.name.has_value());
        EXPECT_EQ(d.address, "10.0.0.1:5961");
        EXPECT_TRUE(d.capture.fields_disallowed);
        EXPECT_EQ(d.receiver_name, "rx");
        EXPECT_EQ(d.json, "(null)");
    }
    {
        // Older settings: the first version means highest quality with fields.
        const ZAVlib_recv_create_t v1{{"HOST (a)", nullptr}, ZAVlib_recv_color_format_RGBX_RGBA};
        handle h(ZAVlib_recv_create(&v1));
        EXPECT_EQ(factory.last->name, "HOST (a)");
        EXPECT_EQ(factory.last->capture.video_format, 4);
        EXPECT_FALSE(factory.last->capture.lowest_bandwidth);
        EXPECT_FALSE(factory.last->capture.fields_disallowed);
        // This record has no receiver name, so the port sees null, recorded as "(null)".
        const ZAVlib_recv_create_v2_t v2{
            {nullptr, nullptr}, ZAVlib_recv_color_format_UYVY_BGRA, ZAVlib_recv_bandwidth_lowest, false};
        handle h2(ZAVlib_recv_create2(&v2));
        EXPECT_TRUE(factory.last->capture.lowest_bandwidth);
        EXPECT_TRUE(factory.last->capture.fields_disallowed);
        EXPECT_EQ(factory.last->receiver_name, "(null)");
    }
}

// The loop itself on a fake clock: slices of at most 250 ms, should-wait sleeps of 10 ms.
TEST(RecvCalls, CaptureLoopSlicing) {
    receive_port_settings settings;
    // The fake clock starts at one second in nanoseconds. The loop's own sleeps and `port.advance`
    // below move this same value, so the loop sees time pass without waiting.
    int64_t now = 1000000000;
    std::vector<int64_t> sleeps;
    const zav::api::capture_clock fake{[&] { return now; },
                                       [&](int64_t ticks) {
                                           sleeps.push_back(ticks / 1000000);
                                           now += ticks;
                                       }};
    // Traces: 600 ms gives slices of 250, 250 and 100. For 300 ms with three should-wait answers,
    // three 10 ms sleeps leave 270 ms, so slices of 250 and 20. For 25 ms the sleeps are 10, 10
    // and the 5 ms left, and no slice follows.
    const struct {
        const char* what;
        uint32_t timeout;
        int should_wait_calls;  // how many times the port asks captures to wait
        std::vector<int64_t> sleeps;
        std::vector<uint32_t> slices;
    } cases[] = {
        {"600 ms on an idle receiver", 600, 0, {}, {250, 250, 100}},
        {"250 ms", 250, 0, {}, {250}},
        {"time-out 0", 0, 0, {}, {0}},
        {"time-out 0 while opening: nothing", 0, 1, {}, {}},
        {"opening for three steps, then captures", 300, 3, {10, 10, 10}, {250, 20}},
        {"opening past the deadline", 25, 100, {10, 10, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port_double port(settings);
        port.advance = [&](int64_t ticks) { now += ticks; };
        port.should_wait_calls = c.should_wait_calls;
        sleeps.clear();
        // The loop asks the port whether to wait, then calls the slice function with at most the
        // remaining time, and returns the first non-zero type or 0 at the deadline.
        const int result = zav::api::capture_loop(
            port, c.timeout, [&](uint32_t slice) { return port.capture_v3(nullptr, nullptr, nullptr, slice); }, fake);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(port.slices, c.slices);
    }
    // A frame ends the loop at once, whatever time is left.
    port_double port(settings);
    // Offered before the loop starts, so the first slice returns it at once and only one 250 ms
    // slice is recorded, despite the longest time-out.
    port.offer(ZAVlib_frame_type_metadata);
    EXPECT_EQ(
        zav::api::capture_loop(
            port, 0xFFFFFFFFu, [&](uint32_t slice) { return port.capture_v3(nullptr, nullptr, nullptr, slice); }, fake),
        ZAVlib_frame_type_metadata);
    EXPECT_EQ(port.slices, std::vector<uint32_t>{250});
}

// The three exported captures: 0 at once, 1 and 300 after about that time, the two longest only when
// another thread offers a frame.
TEST(RecvCalls, CaptureTimeOuts) {
    double_factory factory;
    handle h(ZAVlib_recv_create_v3(nullptr));
    port_double& port = *factory.last;
    using capture_call = int (*)(ZAVlib_recv_handle_t, uint32_t);
    const struct {
        const char* name;
        capture_call call;
    } calls[] = {
        {"capture_v3",
         [](ZAVlib_recv_handle_t r, uint32_t t) {
             ZAVlib_video_frame_v2_t v{};
             return static_cast<int>(ZAVlib_recv_capture_v3(r, &v, nullptr, nullptr, t));
         }},
        {"capture_v2",
         [](ZAVlib_recv_handle_t r, uint32_t t) {
             ZAVlib_metadata_frame_t m{};
             return static_cast<int>(ZAVlib_recv_capture_v2(r, nullptr, nullptr, &m, t));
         }},
        {"capture",
         [](ZAVlib_recv_handle_t r, uint32_t t) {
             ZAVlib_metadata_frame_t m{};
             return static_cast<int>(ZAVlib_recv_capture(r, nullptr, nullptr, &m, t));
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // Real time is used here: each capture must report none no sooner than its time-out, and
        // within a margin after it.
        for (const uint32_t timeout : {0u, 1u, 300u}) {
            const auto start = clock_type::now();
            EXPECT_EQ(c.call(h.h, timeout), ZAVlib_frame_type_none);
            const auto took = clock_type::now() - start;
            EXPECT_GE(took, std::chrono::milliseconds(timeout));
            EXPECT_LT(took, std::chrono::milliseconds(timeout) + scaled(2s));
        }
        // For the two largest time-outs the call must still be waiting after 50 ms, and an offer
        // from this thread must end it with that type.
        for (const uint32_t timeout : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
            // Atomic because the waiter thread writes it while this thread reads it; `result` is
            // read only after the join.
            std::atomic<bool> done{false};
            int result = -1;
            std::thread waiter([&] {
                result = c.call(h.h, timeout);
                done = true;
            });
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(done);
            port.offer(ZAVlib_frame_type_metadata);
            waiter.join();
            EXPECT_EQ(result, ZAVlib_frame_type_metadata);
        }
    }
}

TEST(RecvCalls, FirstVersionCapture) {
    double_factory factory;
    handle h(ZAVlib_recv_create_v3(nullptr));
    port_double& port = *factory.last;

    ZAVlib_video_frame_t video{};
    ZAVlib_audio_frame_t audio{};
    // Offered first, so the slice inside the capture returns video at once.
    port.offer(ZAVlib_frame_type_video);
    ASSERT_EQ(ZAVlib_recv_capture(h.h, &video, &audio, nullptr, 1000), ZAVlib_frame_type_video);
    // What the newer record started as.
    EXPECT_EQ(port.video_in.fourcc_code, ZAVlib_fourcc_UYVY);
    EXPECT_EQ(port.video_in.rate_num, 30000);
    EXPECT_EQ(port.video_in.rate_den, 1001);
    EXPECT_EQ(port.video_in.field_mode, ZAVlib_frame_format_type_progressive);
    // INT64_MAX timecodes, 30000/1001, progressive, 48 kHz and two channels are what the
    // first-version capture put into the newer records before passing them on.
    EXPECT_EQ(port.video_in.timecode, INT64_MAX);
    EXPECT_EQ(port.audio_in.rate_hz, 48000);
    EXPECT_EQ(port.audio_in.channels, 2);
    EXPECT_EQ(port.audio_in.timecode, INT64_MAX);
    // The older record got the leading fields and keeps the buffer; the newer one was given up.
    EXPECT_EQ(video.width, 16);
    EXPECT_EQ(video.height, 8);
    EXPECT_EQ(video.fourcc_code, ZAVlib_fourcc_UYVY);
    EXPECT_EQ(video.data, port.picture);
    EXPECT_EQ(video.stride_bytes, 32);
    // The only free so far is the newer record, released with keep; the older record still owns
    // the picture buffer until it is freed below.
    EXPECT_EQ(port.freed, std::vector<std::string>{"video_v2 keep"});
    ZAVlib_recv_free_video(h.h, &video);

    port.offer(ZAVlib_frame_type_audio);
    ASSERT_EQ(ZAVlib_recv_capture(h.h, nullptr, &audio, nullptr, 1000), ZAVlib_frame_type_audio);
    EXPECT_EQ(audio.rate_hz, 48000);
    EXPECT_EQ(audio.samples, 4);
    EXPECT_EQ(audio.data, port.samples);
    EXPECT_EQ(audio.stride_bytes, 16);
    ZAVlib_recv_free_audio(h.h, &audio);
    // Each first-version free shows up as its own entry after the keep entry from its capture.
    EXPECT_EQ(port.freed, (std::vector<std::string>{"video_v2 keep", "video", "audio_v2 keep", "audio"}));

    // A kind the caller did not ask for is not offered a record.
    port.offer(ZAVlib_frame_type_metadata);
    // Cleared so that a video record offered again would set a rate here; it stays 0 because only
    // metadata was asked for.
    port.video_in = {};
    ZAVlib_metadata_frame_t metadata{};
    EXPECT_EQ(ZAVlib_recv_capture(h.h, nullptr, nullptr, &metadata, 1000), ZAVlib_frame_type_metadata);
    EXPECT_EQ(port.video_in.rate_num, 0);
}

std::string repeated(const std::string& piece, uint64_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (uint64_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A text a source of this library would drop on arrival, for its nodes (elements, attributes, runs of
// character data and CDATA sections, counted as the source counts them) or its nesting: the send
// call says false and sends nothing, and connection metadata of that shape is not kept but reported
// to the handle with the guard's reason, for its log. A text at the bound goes as written.
void check_texts_the_source_would_drop(ZAVlib_recv_handle_t h, port_double& port) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    // Counts taken beforehand so that only this function's effects are compared, since Forwarding
    // already sent and kept texts.
    const size_t sent_before = port.sent.size(), kept_before = port.connection_metadata.size(),
                 refused_before = port.refused.size();
    // Elements: the root plus bound-1 <e/> gives exactly the bound, and one more <e/> crosses it.
    // Attributes are counted the same way on one element.
    const uint64_t bound = lib::max_xml_nodes;
    // An element, its character data and a CDATA section. With a bound of 10, for example,
    // (10-1)/3 = 3 repeats give 9 nodes plus the root, exactly 10, and the trailing x adds one
    // more.
    const std::string mixed = "<e>t</e><![CDATA[c]]>";  // three nodes
    const char* const nodes = lib::xml_refused_nodes;
    const char* const nesting = lib::xml_refused_nesting;
    const struct {
        const char* what;
        std::string text;
        const char* refusal;  // null: taken
    } cases[] = {
        {"elements at the bound", "<m>" + repeated("<e/>", bound - 1) + "</m>", nullptr},
        {"one element more", "<m>" + repeated("<e/>", bound) + "</m>", nodes},
        {"attributes at the bound", "<m" + repeated(" a='1'", bound - 1) + "/>", nullptr},
        {"one attribute more", "<m" + repeated(" a='1'", bound) + "/>", nodes},
        {"texts and CDATA at the bound", "<m>" + repeated(mixed, (bound - 1) / 3) + "</m>", nullptr},
        {"texts and CDATA past it", "<m>" + repeated(mixed, (bound - 1) / 3) + "x</m>", nodes},
        {"100,000 small elements, 2 MiB", "<m>" + repeated("<e>0123456789abcd</e>", 100000) + "</m>", nodes},
        {"nested 257 deep", repeated("<a>", 257) + repeated("</a>", 257), nesting},
    };
    std::vector<std::string> taken, refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ZAVlib_metadata_frame_t frame{0, 9, c.text.c_str()};
        // Each text also goes in as connection metadata. A taken text must be kept, and a refused
        // one must produce the guard's reason instead.
        EXPECT_EQ(ZAVlib_recv_send_metadata(h, &frame), c.refusal == nullptr);
        ZAVlib_recv_add_connection_metadata(h, &frame);
        if (c.refusal == nullptr) taken.push_back(c.text);
        if (c.refusal != nullptr) refusals.emplace_back(c.refusal);
    }
    // Sent and kept texts must both equal the taken cases, in order, and the reasons must match
    // the refusals in order.
    std::vector<std::string> sent, kept(port.connection_metadata.begin() + kept_before, port.connection_metadata.end());
    for (size_t i = sent_before; i < port.sent.size(); ++i) sent.push_back(port.sent[i].text);
    EXPECT_TRUE(sent == taken) << sent.size() << " sent, " << taken.size() << " taken";
    EXPECT_TRUE(kept == taken) << kept.size() << " kept, " << taken.size() << " taken";
    EXPECT_EQ(std::vector<std::string>(port.refused.begin() + refused_before, port.refused.end()), refusals);
}

TEST(RecvCalls, Forwarding) {
    double_factory factory;
    handle h(ZAVlib_recv_create_v3(nullptr));
    port_double& port = *factory.last;

    // Metadata must be well-formed XML; refusals send nothing.
    const struct {
        const char* text;
        bool sent;
    } texts[] = {{"<a>", false}, {"<a></b", false}, {"text outside", false}, {"<a x=\"1\"/>", true}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        const ZAVlib_metadata_frame_t frame{0, 1234, t.text};
        EXPECT_EQ(ZAVlib_recv_send_metadata(h.h, &frame), t.sent);
    }
    // A null frame or null text is refused, and nothing reaches the port.
    EXPECT_FALSE(ZAVlib_recv_send_metadata(h.h, nullptr));
    const ZAVlib_metadata_frame_t no_text{0, 0, nullptr};
    EXPECT_FALSE(ZAVlib_recv_send_metadata(h.h, &no_text));
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].text, "<a x=\"1\"/>");
    EXPECT_EQ(port.sent[0].timecode, 1234);
    EXPECT_FALSE(port.sent[0].version_1);

    // The key-frame request: this exact text, timecode 0.
    EXPECT_TRUE(ZAVlib_recv_request_keyframe(h.h));
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[1].text, "<zav_video request_keyframe=\"true\"/>");
    EXPECT_EQ(port.sent[1].timecode, 0);
    EXPECT_FALSE(port.sent[1].version_1);

    // Connection metadata is not checked as XML; null or empty texts are ignored.
    const ZAVlib_metadata_frame_t loose{0, 0, "not < xml"}, empty{0, 0, ""};
    ZAVlib_recv_add_connection_metadata(h.h, &loose);
    ZAVlib_recv_add_connection_metadata(h.h, &empty);
    ZAVlib_recv_add_connection_metadata(h.h, &no_text);
    ZAVlib_recv_add_connection_metadata(h.h, nullptr);
    EXPECT_EQ(port.connection_metadata, std::vector<std::string>{"not < xml"});
    // "not < xml" was kept rather than refused, since connection metadata skips the XML check.
    EXPECT_TRUE(port.refused.empty());
    check_texts_the_source_would_drop(h.h, port);

    // A null tally is refused; a real one passes both flags through in order.
    EXPECT_FALSE(ZAVlib_recv_set_tally(h.h, nullptr));
    const ZAVlib_tally_t tally{false, true};
    EXPECT_TRUE(ZAVlib_recv_set_tally(h.h, &tally));
    EXPECT_EQ(port.tally, std::make_pair(false, true));

    // Empty name and address together count as no source, and a named source with an empty address
    // arrives with a null address.
    const ZAVlib_source_t empty_source{"", ""}, named{"HOST (b)", ""};
    ZAVlib_recv_connect(h.h, &empty_source);
    ZAVlib_recv_connect(h.h, &named);
    ZAVlib_recv_connect(h.h, nullptr);
    EXPECT_EQ(port.opened, (std::vector<std::string>{"(none)", "HOST (b)|(null)", "(none)"}));

    // The call forwards its three flags in order as the enabled-streams record.
    EXPECT_TRUE(ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF(h.h, true, false, true));
    EXPECT_EQ(port.triple, (reference::recv::enabled_streams{1, 0, 1}));

    int user = 0;
    // Captureless lambdas stand in for the C allocator and free functions.
    ZAVlib_recv_set_video_allocator(
        h.h, &user, [](void*, ZAVlib_video_frame_v2_t*) { return true; },
        [](void*, ZAVlib_video_frame_v2_t*) { return true; });
    EXPECT_EQ(port.allocator_user, &user);
    EXPECT_TRUE(port.video_allocators);

    ZAVlib_recv_queue_t queue{};
    ZAVlib_recv_get_queue(h.h, &queue);
    EXPECT_EQ(queue.audio_frames, 5);
    EXPECT_EQ(ZAVlib_recv_get_no_connections(h.h), 1);
    EXPECT_TRUE(ZAVlib_recv_kvm_is_supported(h.h));

    ZAVlib_recv_handle_t raw = h.h;
    // Cleared so the handle's destructor does not destroy this handle again; it then passes null
    // to destroy.
    h.h = nullptr;
    ZAVlib_recv_destroy(raw);  // destroy, then free: the double is gone (ASan would see a second free)
}

}  // namespace
}  // namespace zav::testing
