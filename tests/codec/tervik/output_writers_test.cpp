/*
 * Checks the Tervik output writers, which turn a macroblock's sixteen 8×8 blocks into UYVY, 16-bit
 * two-plane or alpha pixel rows. Each SIMD writer is run beside its plain `_c` form on the same
 * blocks and geometry, and the two must give identical bytes. Guarded planes must show no write
 * outside the asked lines and columns, and each written plane pointer must move on by exactly one
 * macroblock. Labelled blocks then trace which block, row and column every output byte comes from.
 * A last test checks that 4:4:4 chroma is averaged into the 4:2:2 places the same way in both
 * forms.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/tervik/tvk_output_writers.h"
#include "tests/support/guarded_picture.h"

namespace {

using zav::testing::guarded_plane;

// Sixteen blocks of 64 int16 samples; each block is 128 bytes, so the 32-byte alignment puts every
// block start on a 32-byte boundary.
struct alignas(32) writer_blocks {
    int16_t b[16][64];
};

// Blocks with random content in the layout a class's transform leaves: 8-bit samples at their row
// offsets, or 11-bit samples (with some out-of-range values to exercise the saturating shift).
writer_blocks random_blocks(std::mt19937& rng, bool sixteen) {
    // Zero-initialised so the result never depends on leftover stack contents.
    writer_blocks m{};
    for (auto& block : m.b) {
        if (sixteen) {
            for (int16_t& v : block) {
                // About one sample in 50 is a full random int16, which may be negative or above
                // 2047; the rest stay in 0..2047.
                v = rng() % 50 == 0 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(rng() % 2048);
            }
        } else {
            // Every int16 gets random bits, so both bytes are random wherever the row offsets put
            // the 8-bit samples.
            for (int16_t& v : block) v = static_cast<int16_t>(rng());
        }
    }
    return m;
}

// One writer under test: its SIMD form, its plain twin, whether it honours `columns`, which planes
// it writes and their bytes per pixel.
struct writer_pair {
    const char* name;
    tvk_output_writer simd, plain;
    bool partial;
    int planes;              // bit per plane written
    int bytes_per_pixel[3];  // of the planes written
};

// Plane masks in this table: 1 is plane 0 alone, 3 is planes 0 and 1, 4 is plane 2 alone.
const writer_pair writer_pairs[] = {
    {"422_uyvy_full", tvk_write_422_uyvy_full, tvk_write_422_uyvy_full_c, false, 1, {2, 0, 0}},
    {"422_uyvy_partial", tvk_write_422_uyvy_partial, tvk_write_422_uyvy_partial_c, true, 1, {2, 0, 0}},
    {"420_uyvy_full", tvk_write_420_uyvy_full, tvk_write_420_uyvy_full_c, false, 1, {2, 0, 0}},
    {"420_uyvy_partial", tvk_write_420_uyvy_partial, tvk_write_420_uyvy_partial_c, true, 1, {2, 0, 0}},
    {"422_p216_full", tvk_write_422_p216_full, tvk_write_422_p216_full_c, false, 3, {2, 2, 0}},
    {"422_p216_partial", tvk_write_422_p216_partial, tvk_write_422_p216_partial_c, true, 3, {2, 2, 0}},
    {"420_p216_full", tvk_write_420_p216_full, tvk_write_420_p216_full_c, false, 3, {2, 2, 0}},
    {"420_p216_partial", tvk_write_420_p216_partial, tvk_write_420_p216_partial_c, true, 3, {2, 2, 0}},
    {"alpha_8bit_full", tvk_write_alpha_8bit_full, tvk_write_alpha_8bit_full_c, false, 4, {0, 0, 1}},
    {"alpha_8bit_partial", tvk_write_alpha_8bit_partial, tvk_write_alpha_8bit_partial_c, true, 4, {0, 0, 1}},
    {"alpha_16bit_full", tvk_write_alpha_16bit_full, tvk_write_alpha_16bit_full_c, false, 4, {0, 0, 2}},
    {"alpha_16bit_partial", tvk_write_alpha_16bit_partial, tvk_write_alpha_16bit_partial_c, true, 4, {0, 0, 2}},
    {"fill_8bit_full", tvk_fill_alpha_8bit_full, tvk_fill_alpha_8bit_full_c, false, 4, {0, 0, 1}},
    {"fill_8bit_partial", tvk_fill_alpha_8bit_partial, tvk_fill_alpha_8bit_partial_c, true, 4, {0, 0, 1}},
    {"fill_16bit_full", tvk_fill_alpha_16bit_full, tvk_fill_alpha_16bit_full_c, false, 4, {0, 0, 2}},
    {"fill_16bit_partial", tvk_fill_alpha_16bit_partial, tvk_fill_alpha_16bit_partial_c, true, 4, {0, 0, 2}},
};

// Bytes a writer may touch on one line of a plane: whole pixel pairs, or exactly the columns for fills.
int64_t line_bytes(const writer_pair& w, int plane, uint32_t columns) {
    const int bpp = w.bytes_per_pixel[plane];
    // A full writer always spans 16 pixels, whatever `columns` holds.
    if (!w.partial) return 16 * bpp;
    // The prefix test picks the fill writers, which touch exactly `columns` pixels.
    if (std::string(w.name).rfind("fill", 0) == 0) return columns * bpp;
    // Other partial writers round up to a whole pixel pair: 5 columns at 2 bytes gives (5 + 1) / 2
    // * 2 * 2 = 12 bytes.
    return (columns + 1) / 2 * 2 * bpp;
}

// Each writer and its twin write identical bytes, exactly the lines and columns asked for (guarded
// planes with padded strides catch anything outside), and advance their planes by one macroblock.
TEST(TvkOutputWriters, SimdEqualsPlainWithinTheMacroblock) {
    // A fixed seed keeps every failure reproducible.
    std::mt19937 rng(5);
    for (const writer_pair& w : writer_pairs) {
        // The p216 and 16-bit writers read 11-bit samples; the others read 8-bit samples at their
        // row offsets.
        const bool sixteen = std::string(w.name).find("p216") != std::string::npos ||
                             std::string(w.name).find("16bit") != std::string::npos;
        for (int round = 0; round < 40; ++round) {
            // A partial writer gets 1 to 15 columns; a full writer always gets 16.
            const uint32_t columns = w.partial ? 1 + rng() % 15 : 16;
            // Round 0 is a whole macroblock (the writers' unrolled path), the rest any height.
            const uint32_t lines = round == 0 ? 16 : 1 + rng() % 16;
            writer_blocks blocks = random_blocks(rng, sixteen);
            // Captured pixels per form and plane; planes a writer doesn't touch stay empty in both
            // forms, so they compare equal.
            std::vector<uint8_t> results[2][3];
            // Extra stride padding of 0, 2, 4, 6 or 8 bytes, always even.
            const int pad = static_cast<int>(rng() % 5) * 2;
            // Form 0 runs the SIMD writer and form 1 the plain one, on the same blocks, columns,
            // lines and padding.
            for (int form = 0; form < 2; ++form) {
                std::vector<guarded_plane> planes;
                // Value-initialised, so fields not set below start at zero.
                tvk_output_macroblock mb{};
                mb.blocks = blocks.b;
                mb.columns = columns;
                mb.lines = lines;
                for (int p = 0; p < 3; ++p) {
                    const bool written = (w.planes >> p) & 1;
                    // An unwritten plane still gets a one-byte line, so its pointer is valid and
                    // the test can check that it does not move.
                    const int64_t used = written ? line_bytes(w, p, columns) : 1;
                    planes.emplace_back(used, static_cast<int>(lines), static_cast<int>(used) + pad,
                                        static_cast<int>(rng() % 16));
                    mb.planes[p] = planes[p].data();
                    // 16-bit planes advance by the stride rounded down to even: an odd stride one
                    // above the real one must land on the same lines.
                    mb.strides[p] = planes[p].stride() + (sixteen && written ? 1 : 0);
                }
                // Plane 1 takes plane 0's stride value; for the p216 rows both planes have 2 bytes
                // per pixel and the same padding.
                if (w.planes == 3) mb.strides[1] = mb.strides[0];
                // The starting pointers, kept so the advance can be measured after the call.
                uint8_t* const before[3] = {mb.planes[0], mb.planes[1], mb.planes[2]};
                (form == 0 ? w.simd : w.plain)(&mb);
                for (int p = 0; p < 3; ++p) {
                    // ASSERT stops this test at the first stray write, before any output
                    // comparison runs on damaged planes.
                    ASSERT_TRUE(planes[p].outside_unchanged())
                        << w.name << " plane " << p << ": " << planes[p].outside_changes();
                    if ((w.planes >> p) & 1) {
                        // The advance is one macroblock's width, 16 × bytes per pixel, even for a
                        // partial or short call: 32 bytes for UYVY.
                        EXPECT_EQ(16 * w.bytes_per_pixel[p], mb.planes[p] - before[p]) << w.name;
                        results[form][p] = planes[p].pixels();
                    } else {
                        // Planes outside the mask must keep their pointer.
                        EXPECT_EQ(before[p], mb.planes[p]) << w.name;
                    }
                }
            }
            // SIMD and plain output must match byte for byte on every plane.
            for (int p = 0; p < 3; ++p) EXPECT_EQ(results[0][p], results[1][p]) << w.name << " plane " << p;
        }
    }
}

// The raw int16 storage of one block place.
int16_t* block(writer_blocks& m, int place) { return m.b[place]; }
void set8(writer_blocks& m, int place, int row, int column, uint8_t v) {
    // 8-bit samples sit as bytes inside the int16 storage, at the row offset the 8-bit transform
    // uses plus the column.
    reinterpret_cast<uint8_t*>(m.b[place])[tvk_idct_8bit_row_offset(row) + column] = v;
}

// Distinct values per block, row and column: where each output byte comes from.
writer_blocks labelled_8bit() {
    writer_blocks m{};
    for (int place = 0; place < 16; ++place) {
        for (int r = 0; r < 8; ++r) {
            // The label holds the place, the row and only the column's parity: place 3, row 2,
            // column 5 gives 48 + 4 + 1 = 53, and the largest, place 15, row 7 with an odd column,
            // gives 255.
            for (int j = 0; j < 8; ++j) set8(m, place, r, j, static_cast<uint8_t>(place * 16 + r * 2 + (j & 1)));
        }
    }
    return m;
}

TEST(TvkOutputWriters, UyvyLinesComeFromTheirBlocks) {
    for (bool simd : {true, false}) {
        writer_blocks m = labelled_8bit();
        for (bool chroma420 : {false, true}) {
            // 16 lines of 40 bytes: 32 written bytes for 16 UYVY pixels plus 8 bytes of padding.
            std::vector<uint8_t> out(16 * 40, 0);
            tvk_output_macroblock mb{};
            mb.blocks = m.b;
            mb.planes[0] = out.data();
            mb.strides[0] = 40;
            mb.lines = 16;
            auto writer = chroma420 ? (simd ? tvk_write_420_uyvy_full : tvk_write_420_uyvy_full_c)
                                    : (simd ? tvk_write_422_uyvy_full : tvk_write_422_uyvy_full_c);
            writer(&mb);
            for (int i = 0; i < 16; ++i) {
                const uint8_t* line = out.data() + 40 * i;
                const int row = i & 7;
                const int yl = i < 8 ? tvk_place_y_top_left : tvk_place_y_bottom_left;
                const int yr = i < 8 ? tvk_place_y_top_right : tvk_place_y_bottom_right;
                const int crow = chroma420 ? i / 2 : row;
                const int cb = chroma420 || i < 8 ? tvk_place_cb_left_upper : tvk_place_cb_left_lower;
                const int cr = chroma420 || i < 8 ? tvk_place_cr_left_upper : tvk_place_cr_left_lower;
                for (int j = 0; j < 8; ++j) {
                    // Pixel pairs 0..3 come from the left Y block and pairs 4..7 from the right
                    // one.
                    const int y_place = j < 4 ? yl : yr;
                    // Bytes run Cb, Y, Cr, Y: chroma column j fills pair j, the first Y byte comes
                    // from an even column (parity 0) and the second from an odd one (parity 1).
                    EXPECT_EQ(cb * 16 + crow * 2 + (j & 1), line[4 * j]) << i << "," << j;
                    EXPECT_EQ(y_place * 16 + row * 2 + 0, line[4 * j + 1]) << i << "," << j;
                    EXPECT_EQ(cr * 16 + crow * 2 + (j & 1), line[4 * j + 2]) << i << "," << j;
                    EXPECT_EQ(y_place * 16 + row * 2 + 1, line[4 * j + 3]) << i << "," << j;
                }
                for (int x = 32; x < 40; ++x) EXPECT_EQ(0, line[x]);  // stride padding untouched
            }
            // A full macroblock advances 16 pixels × 2 bytes = 32.
            EXPECT_EQ(out.data() + 32, mb.planes[0]);
        }
    }
}

// 16-bit output: 11-bit samples shifted left 5, U and V interleaved, 4:2:0 chroma rows 0, 0, 1, 1 ...
TEST(TvkOutputWriters, P216WordsAndChromaRows) {
    for (bool simd : {true, false}) {
        writer_blocks m{};
        for (int place = 0; place < 16; ++place) {
            // Labels place × 100 + index reach at most 1500 + 63 = 1563, so each stays a valid
            // 11-bit sample.
            for (int k = 0; k < 64; ++k) block(m, place)[k] = static_cast<int16_t>(place * 100 + k);
        }
        // The largest 11-bit sample, shifted left 5, must give 2047 << 5 = 65504 with no overflow.
        block(m, tvk_place_y_top_left)[0] = 2047;
        std::vector<uint16_t> y(16 * 16), uv(16 * 16);
        tvk_output_macroblock mb{};
        mb.blocks = m.b;
        mb.planes[0] = reinterpret_cast<uint8_t*>(y.data());
        mb.planes[1] = reinterpret_cast<uint8_t*>(uv.data());
        // 32 bytes per line is exactly 16 uint16 samples, so `y` and `uv` have no padding.
        mb.strides[0] = mb.strides[1] = 32;
        mb.lines = 16;
        (simd ? tvk_write_420_p216_full : tvk_write_420_p216_full_c)(&mb);
        EXPECT_EQ(65504, y[0]);
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 8; ++j) {
                // Line i of the UV plane takes chroma row i / 2 from the upper places, Cb in even
                // words and Cr in odd words, 8 pairs per line.
                EXPECT_EQ((tvk_place_cb_left_upper * 100 + 8 * (i / 2) + j) << 5, uv[16 * i + 2 * j]) << i;
                EXPECT_EQ((tvk_place_cr_left_upper * 100 + 8 * (i / 2) + j) << 5, uv[16 * i + 2 * j + 1]) << i;
            }
            const int yr = i < 8 ? tvk_place_y_top_right : tvk_place_y_bottom_right;
            // Word 15 of each line is column 7 of the right Y block, row i & 7.
            EXPECT_EQ((yr * 100 + 8 * (i & 7) + 7) << 5, y[16 * i + 15]) << i;
        }
    }
}

// A partial macroblock of 5 columns writes three pixel pairs (12 UYVY bytes) and still advances 32.
TEST(TvkOutputWriters, PartialMacroblockWritesWholePairs) {
    writer_blocks m = labelled_8bit();
    std::vector<uint8_t> out(64, 0xAA);
    tvk_output_macroblock mb{};
    mb.blocks = m.b;
    mb.planes[0] = out.data();
    mb.strides[0] = 64;
    mb.columns = 5;
    mb.lines = 1;
    tvk_write_422_uyvy_partial(&mb);
    EXPECT_EQ(out.data() + 32, mb.planes[0]);
    // line_bytes gives 12 for 5 columns, so bytes 0..11 change and bytes 12..63 keep 0xAA.
    for (int x = 0; x < 64; ++x) EXPECT_EQ(x >= 12, out[x] == 0xAA) << x;
}

// 4:4:4 chroma reaches the 4:2:2 places as rounded averages of column pairs, left block then right.
TEST(TvkOutputWriters, Chroma444AveragesColumnPairs) {
    // A fixed seed keeps every failure reproducible.
    std::mt19937 rng(9);
    for (bool sixteen : {false, true}) {
        writer_blocks m = random_blocks(rng, sixteen);
        // The 16-bit case keeps only 0..2047 samples, so the expected averages below are taken
        // over 11-bit inputs.
        if (sixteen) {
            for (auto& b : m.b) {
                for (int16_t& v : b) v = static_cast<int16_t>(rng() % 2048);
            }
        }
        // `a` and `c` are the two forms' working copies; `m` keeps the source for the expected
        // values.
        writer_blocks a = m, c = m;
        tvk_output_macroblock ma{}, mc{};
        ma.blocks = a.b;
        mc.blocks = c.b;
        (sixteen ? tvk_chroma_444_to_422_16bit : tvk_chroma_444_to_422_8bit)(&ma);
        (sixteen ? tvk_chroma_444_to_422_16bit_c : tvk_chroma_444_to_422_8bit_c)(&mc);
        // Both forms must agree on every byte of all sixteen places, not only the pairs checked
        // next.
        EXPECT_EQ(0, std::memcmp(&a, &c, sizeof(a)));
        // The first place of each pair receives the averages; the second is its right-hand
        // neighbour as a source.
        const int pairs[4][2] = {{4, 8}, {5, 9}, {6, 10}, {7, 11}};
        for (const auto& p : pairs) {
            for (int r = 0; r < 8; ++r) {
                for (int j = 0; j < 8; ++j) {
                    const int src_place = j < 4 ? p[0] : p[1];
                    // Output column j takes source columns 2(j & 3) and 2(j & 3) + 1: j = 5 reads
                    // columns 2 and 3 of the second place.
                    const int col = 2 * (j & 3);
                    int s0, s1, got;
                    if (sixteen) {
                        s0 = m.b[src_place][8 * r + col];
                        s1 = m.b[src_place][8 * r + col + 1];
                        got = a.b[p[0]][8 * r + j];
                    } else {
                        const auto* src =
                            reinterpret_cast<const uint8_t*>(m.b[src_place]) + tvk_idct_8bit_row_offset(r);
                        s0 = src[col];
                        s1 = src[col + 1];
                        got = reinterpret_cast<const uint8_t*>(a.b[p[0]])[tvk_idct_8bit_row_offset(r) + j];
                    }
                    // The average rounds half up: 3 and 4 give (3 + 4 + 1) >> 1 = 4.
                    EXPECT_EQ((s0 + s1 + 1) >> 1, got);
                }
            }
        }
    }
}

}  // namespace
