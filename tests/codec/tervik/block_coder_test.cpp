// The slice coder's block list transform: its Advanced SIMD and plain forms against each other and
// against the raster transform and zig-zag reorder they replace (column-major coefficients, the same
// mask), on random blocks, quantisers and block lists, and on the blocks that drive each coefficient to
// its largest magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_encoder_slice.h"
#include "codec/tervik/tvk_forward_dct.h"
#include "codec/tervik/tvk_picture.h"
#include "codec/tervik/tvk_zigzag.h"
#include "tests/support/emulation.h"

namespace {

struct macroblock {
    alignas(16) int16_t blocks[16][64];
};

// The raster path: transform, zig-zag reorder and mask of one block; the mask with scan position p at
// bit tvk_ac_mask_bit(p), as the list transform gives it (tvk_zigzag_mask has it at bit 64 - p).
uint64_t raster_reference(const int16_t* in, const uint16_t* reciprocals, int16_t* zigzag) {
    std::memcpy(zigzag, in, 64 * sizeof(int16_t));
    tvk_forward_dct_scalar(zigzag, reciprocals);
    const uint64_t zigzag_mask = tvk_zigzag_mask(zigzag);
    uint64_t positions = 0;
    for (int p = 1; p < 64; ++p) positions |= ((zigzag_mask >> (64 - p)) & 1) << tvk_ac_mask_bit(p);
    return positions;
}

// Codes `list` of mb with both forms and checks every listed block against the raster path; the blocks
// not listed stay as they were.
void check_forms(const macroblock& mb, const std::vector<uint8_t>& list, const uint16_t* reciprocals,
                 const std::string& what) {
    uint16_t column_major[64];
    for (int i = 0; i < 64; ++i) column_major[tvk_column_major_index(i)] = reciprocals[i];
    macroblock plain = mb, simd = mb;
    uint64_t plain_masks[16] = {}, simd_masks[16] = {};
    tvk_forward_dct_blocks_scalar(plain.blocks, list.data(), static_cast<int>(list.size()), column_major, plain_masks);
    tvk_forward_dct_blocks(simd.blocks, list.data(), static_cast<int>(list.size()), column_major, simd_masks);
    ASSERT_EQ(0, std::memcmp(&plain, &simd, sizeof(plain))) << what;
    ASSERT_EQ(0, std::memcmp(plain_masks, simd_masks, sizeof(plain_masks))) << what;
    for (int b = 0; b < 16; ++b) {
        bool listed = false;
        for (uint8_t l : list) listed = listed || l == b;
        if (!listed) {
            ASSERT_EQ(0, std::memcmp(mb.blocks[b], plain.blocks[b], sizeof(mb.blocks[b]))) << what << " block " << b;
            continue;
        }
        int16_t zigzag[64];
        ASSERT_EQ(raster_reference(mb.blocks[b], reciprocals, zigzag), plain_masks[b]) << what << " block " << b;
        for (int p = 0; p < 64; ++p) {
            ASSERT_EQ(zigzag[p], plain.blocks[b][tvk_zigzag_scan_column_major[p]])
                << what << " block " << b << " position " << p;
        }
    }
}

TEST(TvkBlockCoder, FormsAgreeWithTheRasterPathOnRandomBlocks) {
    std::mt19937 rng(21);
    const int iterations = zav::testing::under_emulation() ? 150 : 400;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        macroblock mb;
        const int kind = iteration % 4;
        for (int b = 0; b < 16; ++b) {
            for (int i = 0; i < 64; ++i) {
                int v = 0;
                switch (kind) {
                    case 0: v = static_cast<int>(rng() % 2048); break;
                    case 1: v = (rng() & 1) ? 2047 : 0; break;
                    default:
                        v = std::clamp<int>(1024 + (i % 8) * 70 - (i / 8) * 55 + static_cast<int>(rng() % 96), 0, 2047);
                }
                mb.blocks[b][i] = static_cast<int16_t>(v);
            }
        }
        uint16_t reciprocals[64];
        for (uint16_t& r : reciprocals) r = kind == 3 ? static_cast<uint16_t>(1 + rng() % 32767) : uint16_t{32767};
        // A macroblock's list: some blocks in a shuffled order, the rest untouched.
        std::vector<uint8_t> list;
        for (uint8_t b = 0; b < 16; ++b) {
            if (rng() % 4 != 0) list.push_back(b);
        }
        std::shuffle(list.begin(), list.end(), rng);
        check_forms(mb, list, reciprocals, "iteration " + std::to_string(iteration));
    }
}

// For each coefficient (u, v), the block of 0 and 2047 following the sign of its basis function (and
// the opposite block) gives that coefficient its largest magnitude: the widest sums of both passes.
TEST(TvkBlockCoder, FormsAgreeOnTheLargestCoefficients) {
    uint16_t unit[64];
    for (uint16_t& r : unit) r = 32767;
    std::vector<uint8_t> list(16);
    for (int b = 0; b < 16; ++b) list[b] = static_cast<uint8_t>(b);
    for (int group = 0; group < 8; ++group) {
        macroblock mb;
        for (int b = 0; b < 16; ++b) {
            const int coefficient = group * 8 + b / 2;
            const int u = coefficient % 8, v = coefficient / 8;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    const double basis = std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
                    const bool high = (basis >= 0) != (b % 2 == 1);
                    mb.blocks[b][8 * y + x] = high ? 2047 : 0;
                }
            }
        }
        check_forms(mb, list, unit, "group " + std::to_string(group));
    }
}

// A macroblock's codes are the same bytes whether they go through the 64-bit bit run (roomy buffers) or
// through the writer's own stores (the last bytes of a tight buffer), in both forms and every type.
TEST(TvkBlockCoder, BitRunAndWriterWriteTheSameBytes) {
    const tvk_code_tables* tables = tvk_init_tables_once();
    std::mt19937 rng(31);
    uint16_t reciprocals[64];
    for (int iteration = 0; iteration < 60; ++iteration) {
        const uint32_t type = iteration % 2 ? tvk_type_422_alpha : tvk_type_422;
        const int skip_block = (iteration / 2) % 2;
        for (uint16_t& r : reciprocals) r = static_cast<uint16_t>(1 + rng() % 32767);
        tvk_macroblock_state mb;
        tvk_encoder_slice_reset(&mb, reciprocals, skip_block, 0, tvk_flag_simd);
        const int spread = 1 << (rng() % 12);  // flat to noisy: empty, DC-only and full blocks
        for (auto& block : mb.blocks) {
            const int base = static_cast<int>(rng() % 2048);
            for (int16_t& v : block) {
                v = static_cast<int16_t>(std::clamp(base + static_cast<int>(rng() % spread), 0, 2047));
            }
        }
        mb.pending_skip_run = rng() % 80;
        tvk_encoder_transform_macroblock(&mb, type);
        const size_t room = tvk_max_macroblock_bytes(type);
        std::vector<uint8_t> roomy(room + 64), tight(room + tvk_bit_writer::scratch_bytes + 1);
        tvk_bit_writer a, b;
        a.init(roomy.data(), roomy.size());
        b.init(tight.data(), tight.size());
        const uint32_t lead = rng() % 8;  // a partial first byte
        a.put_bits(1, static_cast<int>(lead + 1));
        b.put_bits(1, static_cast<int>(lead + 1));
        ASSERT_TRUE(b.has_room(room - 1));
        ASSERT_FALSE(b.has_room(room + tvk_bit_run::overhang_bytes));
        tvk_macroblock_state mb_b = mb;
        if (skip_block) {
            tvk_encoder_write_macroblock_skip(&mb, tables, type, &a);
            tvk_encoder_write_macroblock_skip(&mb_b, tables, type, &b);
        } else {
            tvk_encoder_write_macroblock(&mb, tables, type, &a);
            tvk_encoder_write_macroblock(&mb_b, tables, type, &b);
        }
        ASSERT_EQ(a.get_bit_count(), b.get_bit_count()) << iteration;
        a.align();
        b.align();
        ASSERT_EQ(0, std::memcmp(roomy.data(), tight.data(), a.byte_count())) << iteration;
    }
}

}  // namespace
