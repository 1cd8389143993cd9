// Vertical [1 2 1]/4 smoothing in place, for interleaved frames handed to applications that do not
// accept fields: each sample of row i becomes (row i-1 + 2 x row i + row i+1) / 4, truncated, from the
// unsmoothed rows; the rows beyond the first and last repeat the edge. One saved copy of the previous
// row's unsmoothed samples makes it work in place.
//
// The Advanced SIMD forms take 16 bytes (8 16-bit samples) a step and finish the rest one sample at a
// time; the plain forms are their reference. Strides are in bytes and may be negative; nothing is
// read or written outside rows x row length.
#pragma once

#include <cstdint>

namespace zav::reference::recv {

void smooth_rows_121(uint8_t* first_row, int64_t stride, int64_t row_bytes, int32_t rows);
void smooth_rows_121_plain(uint8_t* first_row, int64_t stride, int64_t row_bytes, int32_t rows);
// 16-bit samples (native byte order); row length in samples.
void smooth_rows_121_16(uint8_t* first_row, int64_t stride, int64_t row_samples, int32_t rows);
void smooth_rows_121_16_plain(uint8_t* first_row, int64_t stride, int64_t row_samples, int32_t rows);

}  // namespace zav::reference::recv
