// One picture line between "V210" (six pixels in four little-endian 32-bit words: Cb0 Y0 Cr0 | Y1 Cb2 Y2 |
// Cr2 Y3 Cb4 | Y4 Cr4 Y5, ten bits each from bit 0) and "P216" (a 16-bit luma line and a line of Cb/Cr
// pairs, samples in the top ten bits).
//
// Pixels go in pairs: an odd last pixel is neither read nor written. Only the source words and samples of
// the converted pairs are read. Writing V210 keeps the destination's two top bits of every word and the
// fields of the last group that lie beyond the converted pixels. No pointer needs any alignment.
#pragma once

#include <cstdint>

namespace zav::api {

// Advanced SIMD for runs of 24 pixels, the plain code for the rest.
void v210_to_p216_row(const uint8_t* v210, uint8_t* luma, uint8_t* chroma, int32_t width);
void p216_to_v210_row(const uint8_t* luma, const uint8_t* chroma, uint8_t* v210, int32_t width);

// The plain twins: the same bytes.
void v210_to_p216_row_c(const uint8_t* v210, uint8_t* luma, uint8_t* chroma, int32_t width);
void p216_to_v210_row_c(const uint8_t* luma, const uint8_t* chroma, uint8_t* v210, int32_t width);

}  // namespace zav::api
