/*
 * Smooths rows in place through one driver: it keeps a buffer of the previous row's unsmoothed
 * samples, lets a step function do as many leading samples of each row as it can with Advanced
 * SIMD, and finishes the row with a scalar loop. The plain forms pass a step that does nothing, so
 * the scalar loop does every sample.
 */
#include "recv/smooth_rows.h"

#include <cstring>
#include <vector>

#include "kernels/neon.h"

namespace zav::reference::recv {

namespace {

// Reads below and here before writing row[x], so on the last row, where next is row itself, the
// edge still uses the unsmoothed sample. Example: saved 10, here 20, below 31 gives (10 + 40 + 31)
// >> 2 = 20, and saved becomes 20. Sums in uint32_t cannot overflow for 16-bit samples.
template <class T>
void smooth_tail(T* row, T* saved, const T* next, int64_t from, int64_t count) {
    for (int64_t x = from; x < count; ++x) {
        const uint32_t below = next[x];
        const uint32_t here = row[x];
        row[x] = static_cast<T>((saved[x] + 2 * here + below) >> 2);
        saved[x] = static_cast<T>(here);
    }
}

template <class T, class Step>
void smooth(uint8_t* first_row, int64_t stride, int64_t count, int32_t rows, Step step) {
    if (first_row == nullptr || count <= 0 || rows <= 0) return;
    // saved starts as a copy of the first row, so that row's neighbour above is itself (the edge
    // repeated).
    std::vector<T> saved(static_cast<size_t>(count));
    std::memcpy(saved.data(), first_row, static_cast<size_t>(count) * sizeof(T));
    for (int32_t i = 0; i < rows; ++i) {
        // Signed stride x i lets a negative stride walk upward in memory.
        T* row = reinterpret_cast<T*>(first_row + stride * i);
        const T* next = i + 1 < rows ? reinterpret_cast<const T*>(first_row + stride * (i + 1)) : row;
        // The step returns how many leading samples it finished; smooth_tail does the rest, so a
        // step may stop anywhere.
        const int64_t done = step(row, saved.data(), next, count);
        smooth_tail(row, saved.data(), next, done, count);
    }
}

int64_t no_step(void*, void*, const void*, int64_t) { return 0; }

int64_t neon_step_8(uint8_t* row, uint8_t* saved, const uint8_t* next, int64_t count) {
    int64_t x = 0;
    // Widening adds keep above + 2 x here + below (at most 1020) in 16 bits; vshrn divides by 4
    // while narrowing. here reaches saved only after all three loads.
    for (; x + 16 <= count; x += 16) {
        const uint8x16_t above = vld1q_u8(saved + x);
        const uint8x16_t here = vld1q_u8(row + x);
        const uint8x16_t below = vld1q_u8(next + x);
        uint16x8_t lo = vaddl_u8(vget_low_u8(above), vget_low_u8(below));
        uint16x8_t hi = vaddl_u8(vget_high_u8(above), vget_high_u8(below));
        lo = vaddq_u16(lo, vshll_n_u8(vget_low_u8(here), 1));
        hi = vaddq_u16(hi, vshll_n_u8(vget_high_u8(here), 1));
        vst1q_u8(saved + x, here);
        vst1q_u8(row + x, vcombine_u8(vshrn_n_u16(lo, 2), vshrn_n_u16(hi, 2)));
    }
    return x;
}

int64_t neon_step_16(uint16_t* row, uint16_t* saved, const uint16_t* next, int64_t count) {
    int64_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const uint16x8_t above = vld1q_u16(saved + x);
        const uint16x8_t here = vld1q_u16(row + x);
        const uint16x8_t below = vld1q_u16(next + x);
        uint32x4_t lo = vaddl_u16(vget_low_u16(above), vget_low_u16(below));
        uint32x4_t hi = vaddl_u16(vget_high_u16(above), vget_high_u16(below));
        lo = vaddq_u32(lo, vshll_n_u16(vget_low_u16(here), 1));
        hi = vaddq_u32(hi, vshll_n_u16(vget_high_u16(here), 1));
        vst1q_u16(saved + x, here);
        vst1q_u16(row + x, vcombine_u16(vshrn_n_u32(lo, 2), vshrn_n_u32(hi, 2)));
    }
    return x;
}

}  // namespace

void smooth_rows_121(uint8_t* first_row, int64_t stride, int64_t row_bytes, int32_t rows) {
    smooth<uint8_t>(first_row, stride, row_bytes, rows, neon_step_8);
}

void smooth_rows_121_plain(uint8_t* first_row, int64_t stride, int64_t row_bytes, int32_t rows) {
    smooth<uint8_t>(first_row, stride, row_bytes, rows,
                    [](uint8_t* r, uint8_t* s, const uint8_t* n, int64_t c) { return no_step(r, s, n, c); });
}

void smooth_rows_121_16(uint8_t* first_row, int64_t stride, int64_t row_samples, int32_t rows) {
    smooth<uint16_t>(first_row, stride, row_samples, rows, neon_step_16);
}

void smooth_rows_121_16_plain(uint8_t* first_row, int64_t stride, int64_t row_samples, int32_t rows) {
    smooth<uint16_t>(first_row, stride, row_samples, rows,
                     [](uint16_t* r, uint16_t* s, const uint16_t* n, int64_t c) { return no_step(r, s, n, c); });
}

}  // namespace zav::reference::recv
