#pragma once
#include <cstdint>

namespace zav::kernels {

// Sets the first `width` bytes of each of `height` rows to `value` (one memset when the rows are
// contiguous). The codec framework makes a UYVA alpha plane opaque with value 255.
void fill_plane(uint8_t* dst, int stride, int width, int height, uint8_t value);

// Writes the little-endian word 0x1080 (bytes 0x80 0x10) into the first `width` words of each row:
// a UYVY picture of `width` pixels painted black (U = V = 128, Y = 16).
void fill_uyvy_black(uint8_t* dst, int stride, int width, int height);
void fill_uyvy_black_c(uint8_t* dst, int stride, int width, int height);

// Writes the low 16 bits of `value`, little-endian, into the first `width` 16-bit words of each row.
void fill_plane16(uint8_t* dst, int stride, int width, int height, int value);
void fill_plane16_c(uint8_t* dst, int stride, int width, int height, int value);

}  // namespace zav::kernels
