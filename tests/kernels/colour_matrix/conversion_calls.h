// Adapters from the colour-matrix conversions' own argument lists to the table runner's picture_args,
// so one test can drive every conversion shape the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "tests/support/conversion_table.h"

namespace zav::testing::colour_matrix {

// One source plane, one destination plane.
using plane_to_plane = void (*)(const uint8_t*, int, uint8_t*, int, int, int);
// UYVY plane and alpha plane to one destination plane.
using uyva_to_plane = void (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
// One source plane to UYVY and alpha planes, with the all-opaque flag.
using plane_to_uyva = void (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int, bool*);
// One source plane to R, G and B planes sharing one stride.
using plane_to_planar = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*, int, int, int);

inline conversion_call call(plane_to_plane f) {
    return [f](const picture_args& a) {
        f(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.width, a.height);
        return int64_t{0};
    };
}

inline conversion_call call(uyva_to_plane f) {
    return [f](const picture_args& a) {
        f(a.src[0], a.src_stride[0], a.src[1], a.src_stride[1], a.dst[0], a.dst_stride[0], a.width, a.height);
        return int64_t{0};
    };
}

// With `flag` the call passes a flag pointer and returns the stored value (0 or 1; 7 when the byte was
// not stored); without it the call passes null.
inline conversion_call call(plane_to_uyva f, bool flag) {
    return [f, flag](const picture_args& a) {
        if (!flag) {
            f(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.dst[1], a.dst_stride[1], a.width, a.height,
              nullptr);
            return int64_t{0};
        }
        bool opaque;
        const uint8_t unset = 7;
        std::memcpy(&opaque, &unset, 1);
        f(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.dst[1], a.dst_stride[1], a.width, a.height, &opaque);
        uint8_t stored;
        std::memcpy(&stored, &opaque, 1);
        return int64_t{stored};
    };
}

// The three destination planes share the stride of plane 0.
inline conversion_call call(plane_to_planar f) {
    return [f](const picture_args& a) {
        f(a.src[0], a.src_stride[0], a.dst[0], a.dst[1], a.dst[2], a.dst_stride[0], a.width, a.height);
        return int64_t{0};
    };
}

// Bytes a run of `width` pixels touches when only whole pairs are converted.
inline int64_t pair_bytes(int width, int bytes_per_pixel) { return 2 * int64_t{bytes_per_pixel} * (width / 2); }

}  // namespace zav::testing::colour_matrix
