/*
 * Tests receiver_plugin, the receiver that gets its media and texts from a plug-in through a
 * receive interface. stub_receive plays the plug-in host: it records the creation settings, counts
 * creates and destroys, and logs every text the receiver sends it. plugin_fixture builds one
 * receiver on its own stub and fresh shared settings. It wraps both sides: the plug-in's
 * allocate-then-deliver calls for video, audio and metadata, and the application's capture, queue
 * and performance calls. Every buffer a test allocates must go back through a deliver call, and
 * every captured frame through its free call, or the allocator counts checked at the end stay
 * above zero.
 */
#include "recv/receiver_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recv/fourcc.h"
#include "tests/recv/receiver_support.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using rcv::receiver_plugin;

// A receive interface standing in for the plug-in host: one instance that logs the texts it is sent.
class stub_receive : public ZAV_plugin_interface_v2::recv_interface {
public:
    // The single recv_instance the stub hands out. The mutex lets texts() read the log while
    // another thread, such as the plug-in thread in CaptureTimeOutsAndWakeUps, makes the receiver
    // send.
    class instance : public recv_instance {
    public:
        // The timestamp argument is ignored; only a std::string copy of the text is kept.
        void send_metadata(const char* text, int64_t) override {
            std::lock_guard lock(mutex);
            texts.emplace_back(text);
        }
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    // Copies the settings so tests can check the name, URL, callbacks pointer and version. With
    // refuse set it returns false before *out is written. Otherwise every receiver made on this
    // stub gets the address of the same inst, so they share one log.
    bool create_instance(void** out, const ZAV_plugin_recv_create_t* settings) override {
        record = *settings;
        ++created;
        if (refuse) return false;
        // A plug-in that reports its connection before its create operation has returned.
        if (connect_in_create) settings->callbacks->connection_state(true);
        *out = static_cast<recv_instance*>(&inst);
        return true;
    }
    // Only counts. inst belongs to the stub, so its texts stay readable after the receiver is
    // gone.
    void destroy_instance(void*) override { ++destroyed; }
    // Returns a copy taken under the lock, so callers compare a stable snapshot.
    std::vector<std::string> texts() {
        std::lock_guard lock(inst.mutex);
        return inst.texts;
    }
    void clear() {
        std::lock_guard lock(inst.mutex);
        inst.texts.clear();
    }

    instance inst;
    // Value-initialised, so fields read as zero or null if create_instance never ran.
    ZAV_plugin_recv_create_t record{};
    bool refuse = false;
    bool connect_in_create = false;
    int created = 0, destroyed = 0;
};

// memcpy reads 4 bytes at any offset without alignment concerns. The value is in host order, the
// same order the tests use when they write header words with memcpy.
uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// r must stay declared after stub and shared, because its initializer uses both and members are
// built in declaration order.
struct plugin_fixture {
    explicit plugin_fixture(rcv::capture_settings capture = {}, rcv::enabled_streams triple = rcv::all_streams_enabled)
        : shared(make_shared_settings()),
          r(std::make_unique<receiver_plugin>("PLUG (a)", "plug://a", capture, nullptr, *shared, triple, &stub)) {}
    // Destroys the receiver while the stub it calls destroy_instance on and the shared settings it
    // borrows still exist. Tests that already reset r leave nothing for this to do.
    ~plugin_fixture() { r.reset(); }

    // Slot 0 then 3; returns what the plug-in was told.
    struct told {
        // fourcc, stride and data are what allocate_video writes back. frame is what must be
        // passed to video_frame afterwards.
        int32_t fourcc = 0;
        int32_t stride = 0;
        uint8_t* data = nullptr;
        ZAVlib_video_frame_v2_t* frame = nullptr;
    };
    // size becomes data_size, which only compressed formats use. kind becomes stream_kind, whose
    // effect CompressedHeaderConversion shows. The default 16 x 8 picture is used unless a row
    // sets other sizes.
    told alloc_video(uint32_t fourcc, int32_t w = 16, int32_t h = 8, uint32_t size = 0, int32_t kind = 1) {
        plugin_video_format f{};
        f.fourcc = fourcc;
        f.width = w;
        f.height = h;
        f.data_size = size;
        f.stream_kind = kind;
        told t;
        t.frame = r->allocate_video(&f, &t.fourcc, &t.stride, &t.data);
        return t;
    }
    // A compressed frame in the plug-in's own header layout.
    void video_compressed(uint32_t fourcc, uint32_t size, bool key, uint32_t claimed = UINT32_MAX) {
        told t = alloc_video(fourcc, 16, 8, size);
        // An ASSERT in a void helper returns only from the helper. The calling test goes on but is
        // marked failed.
        ASSERT_NE(t.data, nullptr);
        const uint32_t flags = key ? 1u : 0u;
        std::memcpy(t.data + 24, &flags, 4);
        // UINT32_MAX stands for claiming the real size. HostileSizesGetNoBuffer passes 17 and then
        // 16 for a 16-byte buffer.
        const uint32_t data_size = claimed == UINT32_MAX ? size : claimed;
        std::memcpy(t.data + 28, &data_size, 4);
        std::memset(t.data + 32, 0, 4);
        r->video_frame(t.frame, false, nullptr);
    }
    // Copies exactly s.size() bytes with no terminator. With discard set, the receiver is asked to
    // free the text instead of queueing it.
    void text(const std::string& s, bool discard = false) {
        plugin_metadata_info info{};
        info.length = static_cast<int32_t>(s.size());
        char* p = nullptr;
        r->allocate_metadata(&info, &p);
        ASSERT_NE(p, nullptr);
        std::memcpy(p, s.data(), s.size());
        r->metadata_frame(p, discard, &info);
    }
    // Asks for metadata only. Other return values, such as 0 for nothing and the 100 StatusTexts
    // expects after a status change, leave out untouched. On type 3 it checks that text_bytes
    // counts the terminator ("<t/>" gives 5) and frees the frame.
    int capture_text(std::string& out, uint32_t timeout = 0) {
        ZAVlib_metadata_frame_t m{};
        const int type = r->capture_v3(nullptr, nullptr, &m, timeout);
        if (type == 3) {
            out = m.text;
            EXPECT_EQ(m.text_bytes, static_cast<int32_t>(out.size() + 1));
            r->free_metadata(&m);
        }
        return type;
    }
    ZAVlib_recv_queue_t queue() {
        ZAVlib_recv_queue_t q{};
        r->get_queue(&q);
        return q;
    }
    // get_performance fills totals and dropped counts; only the dropped counts are returned.
    ZAVlib_recv_performance_t dropped() {
        ZAVlib_recv_performance_t t{}, d{};
        r->get_performance(&t, &d);
        return d;
    }

    stub_receive stub;
    std::unique_ptr<rcv::shared_receive_settings> shared;
    std::unique_ptr<receiver_plugin> r;
};

// Sets only the output video format and the two compressed levels; every other capture setting
// keeps its default.
rcv::capture_settings levels(int32_t video_format, int32_t video, int32_t audio) {
    rcv::capture_settings c;
    c.video_format = video_format;
    c.compressed_video_level = video;
    c.compressed_audio_level = audio;
    return c;
}

TEST(ReceiverPlugin, CreationRecordAndRefusal) {
    plugin_fixture f;
    EXPECT_FALSE(f.r->creation_failed());
    EXPECT_STREQ(f.stub.record.source_name, "PLUG (a)");
    EXPECT_STREQ(f.stub.record.source_url, "plug://a");
    EXPECT_EQ(f.stub.record.callbacks, static_cast<ZAV_recv_callbacks*>(f.r.get()));
    // The receiver fills in version 1 and a null reserved pointer in the creation record.
    EXPECT_EQ(f.stub.record.version, 1);
    EXPECT_EQ(f.stub.record.reserved0, nullptr);
    f.r.reset();
    EXPECT_EQ(f.stub.destroyed, 1);

    stub_receive refusing;
    refusing.refuse = true;
    auto shared = make_shared_settings();
    // refusing is declared before r, so it outlives the receiver that points at it.
    receiver_plugin r("X", "plug://x", {}, nullptr, *shared, rcv::all_streams_enabled, &refusing);
    EXPECT_TRUE(r.creation_failed());
    EXPECT_FALSE(r.send_to_plugin("<a/>", 0));

    // Connected before the instance was known: the opening texts go out at the plug-in's next call.
    stub_receive early;
    early.connect_in_create = true;
    receiver_plugin e("E", "plug://e", {}, nullptr, *shared, rcv::all_streams_enabled, &early);
    // Nothing is sent from inside create_instance, since the receiver holds no instance to send to
    // yet.
    EXPECT_TRUE(early.texts().empty());
    char* none = nullptr;
    e.allocate_metadata(nullptr, &none);
    // The default opening: version, high quality, all streams on, and both tallies off.
    EXPECT_EQ(early.texts(), (std::vector<std::string>{
                                 "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>",
                                 "<zav_video quality=\"high\"/>",
                                 "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>",
                                 "<zav_tally on_program=\"false\" on_preview=\"false\"/>",
                             }));
}

TEST(ReceiverPlugin, ControlTextsOnEveryConnection) {
    rcv::capture_settings low;
    low.lowest_bandwidth = true;
    plugin_fixture f(low);
    // While disconnected, sending is refused, and texts added with add_connection_metadata are
    // stored instead.
    EXPECT_FALSE(f.r->send_to_plugin("<lost/>", 0));  // disconnected: dropped
    f.r->add_connection_metadata("<kept/>");
    f.r->add_connection_metadata("<zav_video quality=\"high\"/>");  // ignored
    // This one is not replayed either: the opening below carries only the receiver's own all-true
    // enabled_streams text.
    f.r->add_connection_metadata("<zav_enabled_streams video=\"false\"/>");
    // A tally set while disconnected is remembered and appears in the next opening with on_program
    // true.
    f.r->set_tally(true, false);
    EXPECT_TRUE(f.stub.texts().empty());
    const std::vector<std::string> opening = {
        "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>",
        "<zav_video quality=\"low\"/>",
        "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>",
        "<zav_tally on_program=\"true\" on_preview=\"false\"/>",
        "<kept/>",
    };
    // Two rounds show that the whole opening, including the stored text and the current tally, is
    // sent again on each reconnection.
    for (int round = 0; round < 2; ++round) {
        f.stub.clear();
        f.r->connection_state(false);
        f.r->connection_state(true);
        EXPECT_EQ(f.stub.texts(), opening) << round;
    }
    f.stub.clear();
    f.r->set_tally(true, false);  // unchanged: not sent
    f.r->set_tally(true, true);
    // The triple already in effect returns false and sends nothing. A changed triple returns true
    // and sends one text with video false.
    EXPECT_FALSE(f.r->set_enabled_streams({1, 1, 1}, true, false));
    EXPECT_TRUE(f.r->set_enabled_streams({0, 1, 1}, true, false));
    EXPECT_TRUE(f.r->send_to_plugin("<app/>", 5));
    // An empty text is refused and sends nothing, even when connected.
    EXPECT_FALSE(f.r->send_to_plugin("", 5));
    EXPECT_EQ(f.stub.texts(), (std::vector<std::string>{
                                  "<zav_tally on_program=\"true\" on_preview=\"true\"/>",
                                  "<zav_enabled_streams video=\"false\" audio=\"true\" text=\"true\"/>",
                                  "<app/>",
                              }));
    // Audio only: no quality text, video off whatever the triple says.
    rcv::capture_settings audio_only;
    audio_only.audio_only = true;
    plugin_fixture g(audio_only);
    // One connection_state(true) is enough; no earlier disconnect is needed.
    g.r->connection_state(true);
    EXPECT_EQ(g.stub.texts(), (std::vector<std::string>{
                                  "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>",
                                  "<zav_enabled_streams video=\"false\" audio=\"true\" text=\"true\"/>",
                                  "<zav_tally on_program=\"false\" on_preview=\"false\"/>",
                              }));
}

// Each row makes a fresh receiver from an output format and a compressed video level, offers a
// fourcc and checks what the plug-in is told to deliver. Formats 0 and 8 keep UYVY, 1 and 2 ask
// for BGRX, and 3 and 4 ask for RGBX. H264 is kept from level 3, HEVC from 4, and A264 and AEVC
// only at 5. Anything refused becomes UYVY.
TEST(ReceiverPlugin, VideoFormatsAskedFor) {
    const uint32_t H264 = rcv::fourcc_H264, HEVC = rcv::fourcc_HEVC, A264 = rcv::fourcc_A264, AEVC = rcv::fourcc_AEVC,
                   UYVY = rcv::fourcc_UYVY;
    struct row {
        int32_t format, level;
        uint32_t offered, told;
    } rows[] = {
        {0, 0, UYVY, rcv::fourcc_UYVY},
        {1, 0, UYVY, rcv::fourcc_BGRX},
        {2, 0, UYVY, rcv::fourcc_BGRX},
        {3, 0, UYVY, rcv::fourcc_RGBX},
        {4, 0, UYVY, rcv::fourcc_RGBX},
        {8, 0, UYVY, rcv::fourcc_UYVY},
        {0, 3, H264, H264},
        {0, 3, HEVC, rcv::fourcc_UYVY},
        {0, 4, HEVC, HEVC},
        {0, 4, A264, rcv::fourcc_UYVY},
        {0, 5, A264, A264},
        {0, 5, AEVC, AEVC},
        {0, 2, H264, rcv::fourcc_UYVY},
    };
    for (const row& r : rows) {
        plugin_fixture f(levels(r.format, r.level, 0));
        auto t = f.alloc_video(r.offered, 16, 8, 100);
        ASSERT_NE(t.frame, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(t.fourcc), r.told) << r.format << " " << r.level;
        ASSERT_NE(t.data, nullptr);
        // A kept compressed format gets stride 0. Its frame reports 144 bytes, the data size 100
        // plus 44, which is the value CompressedHeaderConversion reads as the header's first word.
        if (r.told == r.offered && r.told != UYVY) {
            EXPECT_EQ(t.stride, 0);
            EXPECT_EQ(t.frame->stride_bytes, 144);
        } else {
            // A 16-pixel row is 32 bytes for UYVY (2 bytes per pixel) and 64 for BGRX or RGBX (4
            // bytes per pixel), so at least 32 covers every uncompressed row.
            EXPECT_GE(t.stride, 32);
        }
        f.r->video_frame(t.frame, true, nullptr);  // the discard flag frees it
    }
}

// At level 5 all four formats are kept. With stream kind 0, HEVC and AEVC come out under their
// lower-case fourcc. The tag at offset 4 names the base codec: H264 for H264 and A264, HEVC for
// HEVC and AEVC. The captured header starts with 44, carries a sequence number at 24 and zero at
// 28. The plug-in's words from offsets 24 to 32 follow at 32 to 40.
TEST(ReceiverPlugin, CompressedHeaderConversion) {
    struct row {
        uint32_t offered;
        int32_t kind;
        uint32_t fourcc, tag;
    } rows[] = {
        {rcv::fourcc_H264, 1, rcv::fourcc_H264, rcv::fourcc_H264},
        {rcv::fourcc_A264, 1, rcv::fourcc_A264, rcv::fourcc_H264},
        {rcv::fourcc_HEVC, 0, rcv::fourcc_lower(rcv::fourcc_HEVC), rcv::fourcc_HEVC},
        {rcv::fourcc_AEVC, 0, rcv::fourcc_lower(rcv::fourcc_AEVC), rcv::fourcc_HEVC},
    };
    for (const row& r : rows) {
        plugin_fixture f(levels(0, 5, 0));
        f.r->connection_state(true);
        for (uint32_t i = 0; i < 3; ++i) {
            auto t = f.alloc_video(r.offered, 16, 8, 20, r.kind);
            ASSERT_NE(t.data, nullptr);
            // Only the first frame is flagged as a key frame. The claimed 12 bytes fit in the 20
            // allocated.
            const uint32_t words[3] = {i == 0 ? 1u : 0u, 12, 8};
            std::memcpy(t.data + 24, words, 12);
            f.r->video_frame(t.frame, false, nullptr);
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ZAVlib_video_frame_v2_t v{};
            ASSERT_EQ(f.r->capture_v3(&v, nullptr, nullptr, 0), 1);
            EXPECT_EQ(v.fourcc_code, r.fourcc);
            EXPECT_EQ(read32(v.data), 44u);
            EXPECT_EQ(read32(v.data + 4), r.tag);
            EXPECT_EQ(read32(v.data + 24), i);  // sequence
            EXPECT_EQ(read32(v.data + 28), 0u);
            // Each plug-in word has moved 8 bytes along: flags to 32, size to 36, the third word
            // to 40.
            EXPECT_EQ(read32(v.data + 32), i == 0 ? 1u : 0u);
            EXPECT_EQ(read32(v.data + 36), 12u);
            EXPECT_EQ(read32(v.data + 40), 8u);
            f.r->free_video_v2(&v, false);
        }
    }
}

// Eight uncompressed frames against a bound of 5 leave 5 queued and 3 dropped.
TEST(ReceiverPlugin, VideoQueueBounds) {
    // Uncompressed: at most 5 wait, the rest is dropped and counted.
    plugin_fixture f;
    for (int i = 0; i < 8; ++i) {
        auto t = f.alloc_video(rcv::fourcc_UYVY);
        f.r->video_frame(t.frame, false, nullptr);
    }
    EXPECT_EQ(f.queue().video_frames, 5);
    EXPECT_EQ(f.dropped().video_frames, 3);

    // Compressed: non-key frames stop at 240; a key frame above 60 empties the queue.
    plugin_fixture g(levels(0, 3, 0));
    g.video_compressed(rcv::fourcc_H264, 4, true);
    // 1 key frame plus 300 others is 301 frames; 240 wait and 61 are dropped.
    for (int i = 0; i < 300; ++i) g.video_compressed(rcv::fourcc_H264, 4, false);
    EXPECT_EQ(g.queue().video_frames, 240);
    EXPECT_EQ(g.dropped().video_frames, 61);
    // More than 60 frames wait, so this key frame empties the queue. The 240 waiting frames join
    // the 61 dropped (301 in all), and only the new key frame remains.
    g.video_compressed(rcv::fourcc_H264, 4, true);
    EXPECT_EQ(g.queue().video_frames, 1);
    EXPECT_EQ(g.dropped().video_frames, 301);
    ZAVlib_video_frame_v2_t v{};
    ASSERT_EQ(g.r->capture_v3(&v, nullptr, nullptr, 0), 1);
    EXPECT_EQ(read32(v.data + 24), 301u);  // the dropped frames took their numbers: the gap shows
    g.r->free_video_v2(&v, false);
    // Every dropped frame has returned its buffer to the shared video allocator.
    EXPECT_EQ(g.shared->video_allocator.outstanding(), 0u);
}

// Each hostile format still gets a frame, but with no data. Delivering it counts a refused
// delivery and queues nothing, so the count equals the 6 video rows.
TEST(ReceiverPlugin, HostileSizesGetNoBuffer) {
    plugin_fixture f(levels(0, 3, 3));
    struct row {
        const char* name;
        uint32_t fourcc;
        int32_t width, height;
        uint32_t size;
    } video_rows[] = {
        {"compressed size 0xFFFFFFFF", rcv::fourcc_H264, 16, 8, 0xFFFFFFFFu},
        {"compressed size 0", rcv::fourcc_H264, 16, 8, 0},
        {"width 0", rcv::fourcc_UYVY, 0, 8, 0},
        {"width -1", rcv::fourcc_UYVY, -1, 8, 0},
        {"height -1", rcv::fourcc_UYVY, 16, -1, 0},
        {"huge picture", rcv::fourcc_UYVY, 0x7fffffff, 0x7fffffff, 0},
    };
    for (const row& r : video_rows) {
        auto t = f.alloc_video(r.fourcc, r.width, r.height, r.size);
        ASSERT_NE(t.frame, nullptr) << r.name;
        EXPECT_EQ(t.data, nullptr) << r.name;
        f.r->video_frame(t.frame, false, nullptr);  // without data: counted, not queued
    }
    EXPECT_EQ(f.r->refused_deliveries(), std::size(video_rows));
    EXPECT_EQ(f.queue().video_frames, 0);

    struct audio_row {
        const char* name;
        uint32_t fourcc;
        int32_t samples, channels, rate;
        uint32_t size;
    } audio_rows[] = {
        {"AAC size 0xFFFFFFFF", 255, 1024, 2, 48000, 0xFFFFFFFFu},
        {"samples 0", rcv::fourcc_FLTp, 0, 2, 48000, 0},
        {"channels -1", rcv::fourcc_FLTp, 64, -1, 48000, 0},
        {"rate 0", rcv::fourcc_FLTp, 64, 2, 0, 0},
    };
    for (const audio_row& r : audio_rows) {
        plugin_audio_format a{};
        a.fourcc = r.fourcc;
        a.samples = r.samples;
        a.channels = r.channels;
        a.sample_rate = r.rate;
        a.data_size = r.size;
        int32_t fourcc = 0, stride = 0;
        // The pointer value 1 is never dereferenced. It only shows that the receiver writes null
        // back rather than leaving the output alone.
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        ZAVlib_audio_frame_v3_t* frame = f.r->allocate_audio(&a, &fourcc, &stride, &data);
        ASSERT_NE(frame, nullptr) << r.name;
        EXPECT_EQ(data, nullptr) << r.name;
        f.r->audio_frame(frame, false, nullptr);
    }
    EXPECT_EQ(f.queue().audio_frames, 0);

    // A negative length and the largest int32 both get no buffer.
    for (int32_t length : {-1, 0x7fffffff}) {
        plugin_metadata_info info{};
        info.length = length;
        char* text = reinterpret_cast<char*>(1);
        f.r->allocate_metadata(&info, &text);
        EXPECT_EQ(text, nullptr) << length;
    }

    // A header claiming more than its buffer is dropped.
    f.video_compressed(rcv::fourcc_H264, 16, true, 17);
    EXPECT_EQ(f.queue().video_frames, 0);
    f.video_compressed(rcv::fourcc_H264, 16, true, 16);
    EXPECT_EQ(f.queue().video_frames, 1);
}

// Compressed audio is kept only from a level: 255 from 3 and Opus from 5. Below that, the plug-in
// is told FLTp. An FLTp stride of 256 is 64 samples times 4 bytes; a kept compressed format gets
// stride 0.
TEST(ReceiverPlugin, AudioKinds) {
    struct row {
        int32_t level;
        uint32_t offered, told;
    } rows[] = {
        {0, rcv::fourcc_FLTp, rcv::fourcc_FLTp},
        {2, 255, rcv::fourcc_FLTp},
        {3, 255, 255},
        {4, rcv::fourcc_Opus, rcv::fourcc_FLTp},
        {5, rcv::fourcc_Opus, rcv::fourcc_Opus},
    };
    for (const row& r : rows) {
        plugin_fixture f(levels(0, 0, r.level));
        plugin_audio_format a{};
        a.fourcc = r.offered;
        a.samples = 64;
        a.channels = 2;
        a.sample_rate = 48000;
        a.data_size = 10;
        int32_t fourcc = 0, stride = -1;
        uint8_t* data = nullptr;
        ZAVlib_audio_frame_v3_t* frame = f.r->allocate_audio(&a, &fourcc, &stride, &data);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(fourcc), r.told) << r.level;
        EXPECT_EQ(stride, r.told == rcv::fourcc_FLTp ? 256 : 0) << r.level;
        // The size word goes at offset 28, as in the video header. The captured frame shows it 8
        // bytes along at 36, with the tag at 4.
        if (r.told == 255) std::memcpy(data + 28, &a.data_size, 4);
        f.r->audio_frame(frame, false, nullptr);
        ZAVlib_audio_frame_v3_t v3{};
        ASSERT_EQ(f.r->capture_v3(nullptr, &v3, nullptr, 0), 2);
        EXPECT_EQ(v3.fourcc_code, r.told);
        if (r.told == 255) {
            EXPECT_EQ(read32(v3.data + 4), 255u);  // the tag a native AAC frame carries
            EXPECT_EQ(read32(v3.data + 36), 10u);
        }
        f.r->free_audio_v3(&v3, false);
    }
}

// capture_v2 cannot hand out Opus, so both queued Opus frames are freed and it returns 0 for
// nothing. Behind a later Opus frame, the text is served instead.
TEST(ReceiverPlugin, CaptureV2SkipsCompressedAudio) {
    plugin_fixture f(levels(0, 0, 5));
    plugin_audio_format a{};
    a.fourcc = rcv::fourcc_Opus;
    a.samples = 960;
    a.channels = 2;
    a.sample_rate = 48000;
    a.data_size = 10;
    int32_t fourcc = 0, stride = 0;
    uint8_t* data = nullptr;
    for (int i = 0; i < 2; ++i) f.r->audio_frame(f.r->allocate_audio(&a, &fourcc, &stride, &data), false, nullptr);
    ZAVlib_audio_frame_v2_t v2{};
    EXPECT_EQ(f.r->capture_v2(nullptr, &v2, nullptr, 0), 0);
    f.r->audio_frame(f.r->allocate_audio(&a, &fourcc, &stride, &data), false, nullptr);
    f.text("<after/>");
    ZAVlib_metadata_frame_t m{};
    EXPECT_EQ(f.r->capture_v2(nullptr, &v2, &m, 0), 3);  // the Opus frame goes, the text is served
    EXPECT_STREQ(m.text, "<after/>");
    f.r->free_metadata(&m);
    EXPECT_EQ(f.shared->audio_allocator.outstanding(), 0u);

    a.fourcc = rcv::fourcc_FLTp;
    f.r->audio_frame(f.r->allocate_audio(&a, &fourcc, &stride, &data), false, nullptr);
    ASSERT_EQ(f.r->capture_v2(nullptr, &v2, nullptr, 0), 2);
    EXPECT_EQ(v2.samples, 960);
    // 3840 is 960 samples times 4 bytes for one channel plane.
    EXPECT_EQ(v2.stride_bytes, 3840);
    f.r->free_audio_v2(&v2, false);
    EXPECT_EQ(f.shared->audio_allocator.outstanding(), 0u);
}

TEST(ReceiverPlugin, StatusTexts) {
    plugin_fixture f;
    std::string text;
    f.text("<orv_record_started filename=\"a.mov\"/>");
    // A status text first returns 100, for the changed state. The next capture returns the same
    // text as an ordinary 3, so the application still sees it.
    EXPECT_EQ(f.capture_text(text), 100);
    EXPECT_EQ(f.capture_text(text), 3);
    EXPECT_EQ(text, "<orv_record_started filename=\"a.mov\"/>");
    EXPECT_TRUE(f.r->recording_is_recording());
    char* name = f.r->recording_get_filename();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a.mov");
    f.r->free_string(name);

    struct row {
        const char* text;
        int64_t frames, start;
    } rows[] = {
        {"<orv_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"30\"/>", 30, 10},
        {"<orv_recording start_timecode=\"x\" num_frames=\"12a\"/>", 30, 10},  // not numbers: kept
        {"<orv_recording start_timecode=\"5\"/>", 0, 5},                       // absent: 0
        {"<orv_recording start_timecode=\"7\"", 0, 5},                         // malformed: nothing
    };
    for (const row& r : rows) {
        f.text(r.text);
        ZAVlib_recv_recording_time_t t{};
        ASSERT_TRUE(f.r->recording_get_times(&t));
        EXPECT_EQ(t.frame_count, r.frames) << r.text;
        EXPECT_EQ(t.start_timecode, r.start) << r.text;
        EXPECT_EQ(f.capture_text(text), 3) << r.text;  // no status change, the text is still queued
        EXPECT_EQ(text, r.text);
    }

    // "TRUE" counts as true, so the match ignores case. kvm is not mentioned and stays false.
    f.text("<zav_capabilities orv_record=\"TRUE\" orv_ptz=\"true\" web_control=\"http://x/\"/>");
    EXPECT_EQ(f.capture_text(text), 100);
    EXPECT_TRUE(f.r->recording_is_supported());
    EXPECT_TRUE(f.r->ptz_is_supported());
    EXPECT_FALSE(f.r->kvm_is_supported());
    char* web = f.r->get_web_control();
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web, "http://x/");
    f.r->free_string(web);
    EXPECT_EQ(f.capture_text(text), 3);

    f.text("<orv_record_error error=\"disk full\"/>");
    EXPECT_EQ(f.capture_text(text), 100);
    char* error = f.r->recording_get_error();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "disk full");
    f.r->free_string(error);
    EXPECT_EQ(f.capture_text(text), 3);

    // Deep nesting is refused by the guarded parse, the text still reaches the application.
    std::string deep = "<zav_capabilities orv_ptz=\"false\">";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    f.text(deep);
    // ptz stays true from the earlier capabilities text, because the refused parse changes
    // nothing.
    EXPECT_TRUE(f.r->ptz_is_supported());
    EXPECT_EQ(f.capture_text(text), 3);
    EXPECT_EQ(text.size(), deep.size());

    // The 64-text bound; discarded texts are freed.
    for (int i = 0; i < 70; ++i) f.text("<t/>");
    f.text("<gone/>", true);
    EXPECT_EQ(f.queue().metadata_frames, 64);
    EXPECT_EQ(f.dropped().metadata_frames, 6);
}

TEST(ReceiverPlugin, CaptureTimeOutsAndWakeUps) {
    plugin_fixture f;
    std::string text;
    // A time-out of 0 returns at once with nothing.
    EXPECT_EQ(f.capture_text(text, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.capture_text(text, 250), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    for (uint32_t timeout : {250u, 0xFFFFFFFFu}) {
        std::thread plugin_thread([&] {
            std::this_thread::sleep_for(20ms);
            f.text("<late/>");
        });
        // The 250 ms case is widened to a scaled 2 s so that a slow machine still sees the late
        // text. 0xFFFFFFFF also returns as soon as the text arrives.
        EXPECT_EQ(f.capture_text(text, timeout == 250u ? static_cast<uint32_t>(scaled(2000ms).count()) : timeout), 3);
        plugin_thread.join();
    }

    // One thread waits for video only, one for audio only: each is woken by its own kind (a lost wake-up
    // shows as the whole time-out).
    const auto limit = static_cast<uint32_t>(scaled(4000ms).count());
    std::atomic<int> video_result{-1}, audio_result{-1};
    std::thread video_thread([&] {
        ZAVlib_video_frame_v2_t v{};
        video_result = f.r->capture_v3(&v, nullptr, nullptr, limit);
        if (video_result == 1) f.r->free_video_v2(&v, false);
    });
    std::thread audio_thread([&] {
        ZAVlib_audio_frame_v3_t a{};
        audio_result = f.r->capture_v3(nullptr, &a, nullptr, limit);
        if (audio_result == 2) f.r->free_audio_v3(&a, false);
    });
    std::this_thread::sleep_for(20ms);
    const auto sent = std::chrono::steady_clock::now();
    auto t = f.alloc_video(rcv::fourcc_UYVY);
    f.r->video_frame(t.frame, false, nullptr);
    plugin_audio_format a{};
    a.fourcc = rcv::fourcc_FLTp;
    a.samples = 64;
    a.channels = 1;
    a.sample_rate = 48000;
    int32_t fourcc = 0, stride = 0;
    uint8_t* data = nullptr;
    // data_size is left at 0 for an uncompressed FLTp block of 64 samples on one channel.
    f.r->audio_frame(f.r->allocate_audio(&a, &fourcc, &stride, &data), false, nullptr);
    video_thread.join();
    audio_thread.join();
    EXPECT_EQ(video_result.load(), 1);
    EXPECT_EQ(audio_result.load(), 2);
    // Well under the 4 s limit, so neither thread waited out its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, scaled(2000ms));
}

// Three UYVY frames and one compressed frame hold 4 video buffers; the text does not use that
// allocator. Destroying the receiver destroys the instance once and returns all 4.
TEST(ReceiverPlugin, DestructionFreesQueuedFrames) {
    plugin_fixture f(levels(0, 3, 5));
    for (int i = 0; i < 3; ++i) {
        auto t = f.alloc_video(rcv::fourcc_UYVY);
        f.r->video_frame(t.frame, false, nullptr);
    }
    f.video_compressed(rcv::fourcc_H264, 8, true);
    f.text("<t/>");
    EXPECT_EQ(f.shared->video_allocator.outstanding(), 4u);
    f.r.reset();
    EXPECT_EQ(f.stub.destroyed, 1);
    EXPECT_EQ(f.shared->video_allocator.outstanding(), 0u);
}

}  // namespace
}  // namespace zav::testing
