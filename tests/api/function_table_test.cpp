// The function table in process: one constant table from every loader, entries that are the exports
// themselves, and the exports outside the table reachable from C.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/api/c_header/c_header_check.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

TEST(FunctionTable, EveryLoaderReturnsTheOneTable) {
    const ZAVlib_API_table_t* table = ZAVlib_v5_load();
    ASSERT_NE(table, nullptr);
    for (auto* load : {&ZAVlib_v5_load, &ZAVlib_v4_5_load, &ZAVlib_v4_load, &ZAVlib_v3_load, &ZAVlib_v2_load}) {
        EXPECT_EQ(load(), table);
        EXPECT_EQ(load(), table);
    }
    EXPECT_EQ(table->initialize, &ZAVlib_initialize);
    EXPECT_EQ(table->recv_ptz_exposure_manual_v2, &ZAVlib_recv_ptz_exposure_manual_v2);
    EXPECT_EQ(sizeof(ZAVlib_API_table_t), 107 * sizeof(void*));
    ASSERT_TRUE(table->initialize());
    EXPECT_EQ(table->version(), ZAVlib_version());
    table->destroy();
}

TEST(FunctionTable, NamedExportsFromC) { EXPECT_EQ(zav_c_named_exports(), 56); }

// The interleaved sends return at once on a null handle without reading the frame (its data pointer is
// garbage, so a read would fault under the address sanitizer).
TEST(FunctionTable, InterleavedSendsOnNullHandleTouchNothing) {
    const ZAVlib_API_table_t* t = ZAVlib_v5_load();
    ZAVlib_audio_frame_interleaved_16s_t a16;
    ZAVlib_audio_frame_interleaved_32s_t a32;
    ZAVlib_audio_frame_interleaved_32f_t af;
    std::memset(&a16, 0xA5, sizeof a16);
    std::memset(&a32, 0xA5, sizeof a32);
    std::memset(&af, 0xA5, sizeof af);
    t->util_send_send_audio_interleaved_16s(nullptr, &a16);
    t->util_send_send_audio_interleaved_32s(nullptr, &a32);
    t->util_send_send_audio_interleaved_32f(nullptr, &af);
    for (auto* bytes : {reinterpret_cast<const unsigned char*>(&a16), reinterpret_cast<const unsigned char*>(&a32),
                        reinterpret_cast<const unsigned char*>(&af)}) {
        EXPECT_EQ(bytes[0], 0xA5);
    }
}

// The target rate needs no handle: 1080p "TVK2" at 30000/1001.
TEST(FunctionTable, TargetRateWithoutHandle) {
    ZAVlib_video_frame_v2_t f{};
    f.fourcc_code = ZAVlib_fourcc_TVK2;
    f.width = 1920;
    f.height = 1080;
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    EXPECT_EQ(ZAVlib_send_get_target_bit_rate(nullptr, &f), 112500000);
    EXPECT_EQ(ZAVlib_send_get_target_frame_size(nullptr, &f), 468750);
}

}  // namespace
}  // namespace zav::testing
