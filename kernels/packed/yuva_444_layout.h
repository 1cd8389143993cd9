// Byte positions of the 4:4:4 formats with four bytes per pixel, and the step that reads 16 such pixels
// as the 16 two-byte units of 8 UYVY pairs: chroma U of the even pixel or V of the even pixel (for the odd
// unit), luma of each pixel, and each pixel's alpha. The odd pixel's U and V are dropped, never averaged.
// Only for use inside kernels/.
#pragma once

#include <cstdint>

#include "kernels/neon.h"

namespace zav::kernels {

struct ayuv_layout {  // bytes Y, U, V, A
    static constexpr int y = 0, u = 1, v = 2, a = 3;
};
struct vuya_layout {  // bytes V, U, Y, A
    static constexpr int v = 0, u = 1, y = 2, a = 3;
};

struct uyvy_units16 {
    uint8x16_t chroma, luma, alpha;
};

template <typename Layout>
inline uyvy_units16 load_444_as_uyvy_units(const uint8_t* src) {
    const uint8x16x4_t p = zav_vld4q_u8(src);
    // trn1 takes lanes 0, 2, 4, ... of U and puts lanes 0, 2, 4, ... of V beside them: U0 V0 U2 V2 ...
    return {zav_vtrn1q_u8(p.val[Layout::u], p.val[Layout::v]), p.val[Layout::y], p.val[Layout::a]};
}

}  // namespace zav::kernels
