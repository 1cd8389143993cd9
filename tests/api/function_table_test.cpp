// The function table in process: one constant table from every loader, entries that are the exports
// themselves, and the exports outside the table reachable from C.
#include <gtest/gtest.h>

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

} // namespace
} // namespace zav::testing
