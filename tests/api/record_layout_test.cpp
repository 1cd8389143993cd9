// The exported records: four-character codes, defaults as C sees them, and older versions brought up to the
// newest. Sizes and offsets are checked at compile time by the header itself, in C and in C++.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/record_versions.h"
#include "tests/api/c_header/c_header_check.h"
#include "zav/zav.h"

namespace {

// Checks the exported records from several sides: each four-character code read back as its
// letters, the defaults a C caller gets against those the library uses for a null settings
// pointer, a call made through the C header, and the upgrade of older frame and settings records
// to the newest one. Destination records start filled with a repeated non-zero byte, so any field
// an upgrade or default does not write keeps that pattern and fails its check. Each test stands
// alone and shares no state.
TEST(ExportedRecords, FourCharacterCodesSpellTheirNames) {
    const struct {
        uint32_t code;
        const char* name;
    } codes[] = {
        {ZAVlib_fourcc_UYVY, "UYVY"}, {ZAVlib_fourcc_UYVA, "UYVA"}, {ZAVlib_fourcc_P216, "P216"},
        {ZAVlib_fourcc_PA16, "PA16"}, {ZAVlib_fourcc_I420, "I420"}, {ZAVlib_fourcc_YV12, "YV12"},
        {ZAVlib_fourcc_NV12, "NV12"}, {ZAVlib_fourcc_BGRA, "BGRA"}, {ZAVlib_fourcc_BGRX, "BGRX"},
        {ZAVlib_fourcc_RGBA, "RGBA"}, {ZAVlib_fourcc_RGBX, "RGBX"}, {ZAVlib_fourcc_V210, "V210"},
        {ZAVlib_fourcc_TVK0, "TVK0"}, {ZAVlib_fourcc_TVK2, "TVK2"}, {ZAVlib_fourcc_TVK7, "TVK7"},
        {ZAVlib_fourcc_tvk0, "tvk0"}, {ZAVlib_fourcc_tvk2, "tvk2"}, {ZAVlib_fourcc_tvk7, "tvk7"},
        {ZAVlib_fourcc_H264, "H264"}, {ZAVlib_fourcc_HEVC, "HEVC"}, {ZAVlib_fourcc_A264, "A264"},
        {ZAVlib_fourcc_AEVC, "AEVC"}, {ZAVlib_fourcc_h264, "h264"}, {ZAVlib_fourcc_hevc, "hevc"},
        {ZAVlib_fourcc_a264, "a264"}, {ZAVlib_fourcc_aevc, "aevc"}, {ZAVlib_fourcc_FLTp, "FLTp"},
        {ZAVlib_fourcc_Opus, "Opus"},
    };
    for (const auto& c : codes) {
        // Five bytes with the last left zero, so EXPECT_STREQ compares exactly the four copied
        // characters.
        char bytes[5] = {};
        std::memcpy(bytes, &c.code, 4);  // lowest byte first
        EXPECT_STREQ(bytes, c.name);
    }
    // AAC is checked as the plain value 255, not as four letters.
    EXPECT_EQ(ZAVlib_fourcc_AAC, 255);
}

TEST(ExportedRecords, DefaultsAreTheSameInCAndInTheLibrary) {
    ZAVlib_find_create_t find;
    ZAVlib_recv_create_v3_t recv;
    ZAVlib_send_create_t send;
    ZAVlib_routing_create_t routing;
    // Filling with 0x5A first means a field that zav_c_default_settings skips is left non-null and
    // non-zero, so the checks below catch it.
    std::memset(&find, 0x5A, sizeof find);
    std::memset(&recv, 0x5A, sizeof recv);
    std::memset(&send, 0x5A, sizeof send);
    std::memset(&routing, 0x5A, sizeof routing);
    zav_c_default_settings(&find, &recv, &send, &routing);

    EXPECT_TRUE(find.include_local);
    EXPECT_EQ(find.groups, nullptr);
    EXPECT_EQ(find.extra_addresses, nullptr);
    EXPECT_EQ(recv.source.name, nullptr);
    EXPECT_EQ(recv.source.address, nullptr);
    EXPECT_EQ(recv.color_request, 1);
    EXPECT_EQ(recv.bandwidth_request, 100);
    EXPECT_TRUE(recv.allow_fields);
    EXPECT_EQ(recv.receiver_name, nullptr);
    EXPECT_EQ(send.name, nullptr);
    EXPECT_EQ(send.groups, nullptr);
    EXPECT_TRUE(send.pace_video);
    EXPECT_TRUE(send.pace_audio);
    EXPECT_EQ(routing.name, nullptr);
    EXPECT_EQ(routing.groups, nullptr);

    // A null settings pointer inside the library means exactly these records.
    const auto lib_find = zav::api::find_settings_or_defaults(nullptr);
    const auto lib_recv = zav::api::recv_settings_or_defaults(nullptr);
    const auto lib_send = zav::api::send_settings_or_defaults(nullptr);
    const auto lib_routing = zav::api::routing_settings_or_defaults(nullptr);
    // Field by field, the library's null-pointer defaults must equal what the C side got; the
    // fields compared are the ones both sides expose here.
    EXPECT_EQ(lib_find.include_local, find.include_local);
    EXPECT_EQ(lib_find.groups, find.groups);
    EXPECT_EQ(lib_find.extra_addresses, find.extra_addresses);
    EXPECT_EQ(lib_recv.color_request, recv.color_request);
    EXPECT_EQ(lib_recv.bandwidth_request, recv.bandwidth_request);
    EXPECT_EQ(lib_recv.allow_fields, recv.allow_fields);
    EXPECT_EQ(lib_recv.receiver_name, recv.receiver_name);
    EXPECT_EQ(lib_send.pace_video, send.pace_video);
    EXPECT_EQ(lib_send.pace_audio, send.pace_audio);
    EXPECT_EQ(lib_routing.name, routing.name);

    // A given record is used as it is.
    ZAVlib_send_create_t mine{"camera", "studio", false, true};
    // A record that is passed in is returned as given, so an explicit false for pace_video
    // survives and is not replaced by the default true.
    EXPECT_STREQ(zav::api::send_settings_or_defaults(&mine).name, "camera");
    EXPECT_FALSE(zav::api::send_settings_or_defaults(&mine).pace_video);
}

TEST(ExportedRecords, CallsWorkFromC) {
    // Level 0 must give full scale, 32767; level 20 must give one tenth of that, truncated to
    // 3276.
    EXPECT_EQ(zav_c_full_scale_16s(0, 1.0f), 32767);
    EXPECT_EQ(zav_c_full_scale_16s(20, 1.0f), 3276);
}

// The new record's fields start as garbage, so a field the upgrade forgets shows.
template <typename T>
T garbage() {
    // Left uninitialised and then set byte by byte to 0xA7, so pointers come out non-null and
    // integers come out non-zero.
    T t;
    std::memset(&t, 0xA7, sizeof t);
    return t;
}

TEST(RecordVersions, OlderVideoAndAudioFramesGetTheNewFields) {
    uint8_t pixels[4];
    float samples[4];
    const char* text = "<x/>";

    const ZAVlib_video_frame_t video{
        1920, 1080, ZAVlib_fourcc_UYVY, 60000, 1001, 1.5f, ZAVlib_frame_format_type_field_1, 1234, pixels, 3840};
    auto video_v2 = garbage<ZAVlib_video_frame_v2_t>();
    // A non-null source makes upgrade return the address of the destination it filled.
    ASSERT_EQ(zav::api::upgrade(&video, video_v2), &video_v2);
    EXPECT_EQ(video_v2.width, 1920);
    EXPECT_EQ(video_v2.height, 1080);
    EXPECT_EQ(video_v2.fourcc_code, ZAVlib_fourcc_UYVY);
    EXPECT_EQ(video_v2.rate_num, 60000);
    EXPECT_EQ(video_v2.rate_den, 1001);
    EXPECT_EQ(video_v2.aspect, 1.5f);
    EXPECT_EQ(video_v2.field_mode, ZAVlib_frame_format_type_field_1);
    EXPECT_EQ(video_v2.timecode, 1234);
    EXPECT_EQ(video_v2.data, pixels);
    EXPECT_EQ(video_v2.stride_bytes, 3840);
    // The first version has neither metadata nor timestamp, so the upgrade must write null and 0
    // over the garbage.
    EXPECT_EQ(video_v2.metadata, nullptr);
    EXPECT_EQ(video_v2.timestamp, 0);  // sent with the current time

    // A v2 audio record has no fourcc_code, so the upgrade must add FLTp; its float data pointer
    // comes through as a byte pointer, and its metadata and timestamp carry over.
    const ZAVlib_audio_frame_v2_t audio_v2{48000, 2, 2, 99, samples, 8, text, 777};
    auto audio_v3 = garbage<ZAVlib_audio_frame_v3_t>();
    ASSERT_EQ(zav::api::upgrade(&audio_v2, audio_v3), &audio_v3);
    EXPECT_EQ(audio_v3.rate_hz, 48000);
    EXPECT_EQ(audio_v3.channels, 2);
    EXPECT_EQ(audio_v3.samples, 2);
    EXPECT_EQ(audio_v3.timecode, 99);
    EXPECT_EQ(audio_v3.fourcc_code, ZAVlib_fourcc_FLTp);
    EXPECT_EQ(audio_v3.data, reinterpret_cast<uint8_t*>(samples));
    EXPECT_EQ(audio_v3.stride_bytes, 8);
    EXPECT_EQ(audio_v3.metadata, text);
    EXPECT_EQ(audio_v3.timestamp, 777);

    const ZAVlib_audio_frame_t audio_v1{44100, 1, 4, 5, samples, 16};
    // Reset to garbage so that values left over from the v2 upgrade cannot pass as results of the
    // v1 upgrade.
    audio_v3 = garbage<ZAVlib_audio_frame_v3_t>();
    ASSERT_EQ(zav::api::upgrade(&audio_v1, audio_v3), &audio_v3);
    EXPECT_EQ(audio_v3.rate_hz, 44100);
    EXPECT_EQ(audio_v3.samples, 4);
    EXPECT_EQ(audio_v3.fourcc_code, ZAVlib_fourcc_FLTp);
    EXPECT_EQ(audio_v3.stride_bytes, 16);
    EXPECT_EQ(audio_v3.metadata, nullptr);
    // Like the first-version video record, a v1 audio record lacks both metadata and timestamp, so
    // both come out as their empty defaults.
    EXPECT_EQ(audio_v3.timestamp, 0);

    // A null record stays null.
    EXPECT_EQ(zav::api::upgrade(static_cast<const ZAVlib_video_frame_t*>(nullptr), video_v2), nullptr);
    EXPECT_EQ(zav::api::upgrade(static_cast<const ZAVlib_audio_frame_t*>(nullptr), audio_v3), nullptr);

    // The first-version capture copies the leading fields back.
    ZAVlib_video_frame_t video_back = garbage<ZAVlib_video_frame_t>();
    // Goes the other way: the fields the two versions share are copied from the v2 record into a
    // first-version record filled with garbage.
    zav::api::copy_leading_fields(video_v2, video_back);
    EXPECT_EQ(video_back.width, 1920);
    EXPECT_EQ(video_back.field_mode, ZAVlib_frame_format_type_field_1);
    EXPECT_EQ(video_back.timecode, 1234);
    EXPECT_EQ(video_back.data, pixels);
    EXPECT_EQ(video_back.stride_bytes, 3840);
}

TEST(RecordVersions, OlderSettingsGetTheNewFields) {
    const ZAVlib_find_create_v1_t find_v1{false, "a,b"};
    auto find = garbage<ZAVlib_find_create_t>();
    // The v1 find record carries only include_local and groups; extra_addresses must come out
    // null.
    ASSERT_EQ(zav::api::upgrade(&find_v1, find), &find);
    EXPECT_FALSE(find.include_local);
    EXPECT_STREQ(find.groups, "a,b");
    EXPECT_EQ(find.extra_addresses, nullptr);

    const ZAVlib_recv_create_t recv_v1{{"HOST (cam)", "10.0.0.1:5961"}, ZAVlib_recv_color_format_BGRX_BGRA};
    auto recv = garbage<ZAVlib_recv_create_v3_t>();
    // Only source and colour come from v1; bandwidth must become the highest, allow_fields true
    // and receiver_name null.
    ASSERT_EQ(zav::api::upgrade(&recv_v1, recv), &recv);
    EXPECT_STREQ(recv.source.name, "HOST (cam)");
    EXPECT_STREQ(recv.source.address, "10.0.0.1:5961");
    EXPECT_EQ(recv.color_request, ZAVlib_recv_color_format_BGRX_BGRA);
    EXPECT_EQ(recv.bandwidth_request, ZAVlib_recv_bandwidth_highest);
    EXPECT_TRUE(recv.allow_fields);
    EXPECT_EQ(recv.receiver_name, nullptr);

    const ZAVlib_recv_create_v2_t recv_v2{
        {"HOST (cam)", nullptr}, ZAVlib_recv_color_format_P216_PA16, ZAVlib_recv_bandwidth_audio_only, false};
    recv = garbage<ZAVlib_recv_create_v3_t>();
    // v2 already carries bandwidth and allow_fields, so its false allow_fields and audio-only
    // bandwidth are kept; only receiver_name is added as null.
    ASSERT_EQ(zav::api::upgrade(&recv_v2, recv), &recv);
    EXPECT_EQ(recv.source.address, nullptr);
    EXPECT_EQ(recv.color_request, ZAVlib_recv_color_format_P216_PA16);
    EXPECT_EQ(recv.bandwidth_request, ZAVlib_recv_bandwidth_audio_only);
    EXPECT_FALSE(recv.allow_fields);
    EXPECT_EQ(recv.receiver_name, nullptr);

    // Settings upgrades also return null for a null source.
    EXPECT_EQ(zav::api::upgrade(static_cast<const ZAVlib_recv_create_t*>(nullptr), recv), nullptr);
    EXPECT_EQ(zav::api::upgrade(static_cast<const ZAVlib_find_create_v1_t*>(nullptr), find), nullptr);
}

}  // namespace
