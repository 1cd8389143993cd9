/*
 * Fits a picture within proxy_max_side on both sides, keeping its shape, and shrinks 8-bit planes,
 * 16-bit planes, packed UYVY and interleaved 16-bit chroma to that size. Each scaler gets its
 * 16.16 steps from proxy_step. For each destination row it finds the source row pair and vertical
 * weight with rows_at, then mixes four samples with blend. The 16-bit forms read and write through
 * load16 and store16, so rows need no particular alignment. The functions share no state and write
 * only the destination they are given.
 */
#include "send/proxy_scaler.h"

#include <algorithm>

namespace zav::reference::send {

namespace {

// Clears the low bit, so a non-negative value rounds down to even: 361 becomes 360.
int even(int v) { return v & ~1; }
// Truncates the quotient toward zero, and gives 0 instead of dividing by zero.
int divide_or_zero(int64_t a, int64_t b) { return b == 0 ? 0 : static_cast<int>(a / b); }

// One row pair of a scaler: rows r and r + 1 (the same row for a one-row source) and the vertical
// weight.
struct row_pair {
    const uint8_t* top;
    const uint8_t* bottom;
    uint32_t wy;
};

// y is a 16.16 position: its integer part picks row r, and bits 8 to 15 of the fraction give the
// weight of row r + 1. For example, y = 0x18000 gives r = 1 and wy = 128, an even mix of rows 1
// and 2. r + 1 is clamped to the last row, so the bottom row never reads past the source.
row_pair rows_at(const uint8_t* source, ptrdiff_t stride, int height, int64_t y) {
    const int64_t r = y >> 16;
    const int64_t r1 = std::min<int64_t>(r + 1, height - 1);
    return {source + r * stride, source + r1 * stride, static_cast<uint32_t>((y >> 8) & 255)};
}

// Bilinear value of samples s and s + 1 of two rows, from loaded samples. Unsigned 32-bit: a 16-bit
// sample times 256 x 256 exceeds INT32_MAX.
inline uint32_t blend(uint32_t t0, uint32_t t1, uint32_t b0, uint32_t b1, uint32_t wx, uint32_t wy) {
    // With t0 = 0, t1 = 255, wx = 128 and wy = 0: top is 32640, and (32640 x 256) >> 16 gives 127.
    // The largest product, 65535 x 256 x 256 = 4294901760, still fits 32 unsigned bits.
    const uint32_t top = t1 * wx + t0 * (256 - wx);
    const uint32_t bottom = b1 * wx + b0 * (256 - wx);
    return (bottom * wy + top * (256 - wy)) >> 16;
}

// Index counts 16-bit samples, not bytes; the copy reads in native byte order and accepts any
// alignment.
inline uint16_t load16(const uint8_t* row, int64_t index) {
    uint16_t v;
    __builtin_memcpy(&v, row + 2 * index, 2);
    return v;
}

inline void store16(uint8_t* row, int64_t index, uint16_t v) { __builtin_memcpy(row + 2 * index, &v, 2); }

}  // namespace

// The rule compares the frame height (twice the height for a field) against the width, but it
// never returns a height above the picture's own height. For 1920 x 1080 progressive, h1 =
// even(1080 x 640 / 1920) = 360, giving 640 x 360. For a 720 x 288 field, the frame is 576 and h1
// = 512, so the result is 640 x 288. For 1000 x 2000, h1 = 1280 > 640, so the width becomes
// even(409600 / 1280) = 320 and the result is 320 x 640.
proxy_size proxy_size_for(int width, int height, bool field) {
    proxy_size p;
    // A non-positive side gives a 0 x 0 size with needed false.
    if (width <= 0 || height <= 0) return p;
    const int64_t w = width;
    const int64_t frame = field ? int64_t{height} * 2 : height;
    const int64_t side = proxy_max_side;
    if (w <= side && frame <= side) {
        p.width = width;
        p.height = height;
    } else if (w <= side) {
        p.width = static_cast<int>(std::min<int64_t>(w, even(divide_or_zero(w * side, frame))));
        p.height = static_cast<int>(std::min<int64_t>(height, side));
    } else {
        const int64_t h1 = even(divide_or_zero(frame * side, w));
        if (h1 <= side) {
            p.width = proxy_max_side;
            p.height = static_cast<int>(std::min<int64_t>(height, h1));
        } else {
            p.width = static_cast<int>(std::min<int64_t>(w, even(divide_or_zero(side * side, h1))));
            p.height = static_cast<int>(std::min<int64_t>(height, side));
        }
    }
    // A side that rounds to nothing still gets the smallest picture the codec takes: one pixel pair wide,
    // one row high.
    p.width = std::max(p.width, std::min(width, 2));
    p.height = std::max(p.height, 1);
    // needed compares the height with the frame height. A field's proxy height is at most height,
    // which is below frame, so a field always reports needed.
    p.needed = !(p.width == width && p.height == frame);
    return p;
}

// The multiplier covers the picture form plus the optional alpha plane: UYVY takes 2 bytes per
// pixel and its alpha 1. P216 takes 16-bit luma plus 16-bit interleaved chroma, 4 bytes per pixel,
// and its 16-bit alpha 2. The product is 64-bit, so large areas do not overflow.
int64_t proxy_buffer_bytes(int form, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t area = int64_t{width} * height;
    if (form == 0) return 3 * area + 32;
    if (form == 8) return 6 * area + 32;
    return 0;
}

// For 1920 to 640, the step is (1920 x 65536 - 1) / 640 = 196607, one below 3.0 in 16.16. For
// equal sizes it is 65535, just under 1.0.
int64_t proxy_step(int source, int destination) {
    if (destination <= 0) return 0;
    return (int64_t{source} * 65536 - 1) / destination;
}

void downscale_plane8(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                      uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                      int destination_height) {
    // A destination width or height of 0 gives a zero step and an empty loop, so nothing is
    // written.
    if (source_width < 1 || source_height < 1) return;
    const int64_t step_x = proxy_step(source_width, destination_width);
    const int64_t step_y = proxy_step(source_height, destination_height);
    // The right neighbour is clamped to the last column, so the final column blends with itself
    // rather than reading beyond the row.
    const int64_t last = source_width - 1;
    int64_t y = 0;
    for (int j = 0; j < destination_height; ++j, y += step_y) {
        const row_pair rows = rows_at(source, source_stride, source_height, y);
        uint8_t* out = destination + j * destination_stride;
        int64_t x = 0;
        for (int i = 0; i < destination_width; ++i, x += step_x) {
            const int64_t s = x >> 16;
            const int64_t s1 = std::min(s + 1, last);
            const uint32_t wx = static_cast<uint32_t>((x >> 8) & 255);
            out[i] =
                static_cast<uint8_t>(blend(rows.top[s], rows.top[s1], rows.bottom[s], rows.bottom[s1], wx, rows.wy));
        }
    }
}

// Strides are in bytes while s and s1 count 16-bit samples. The blended value is at most 65535, so
// the cast to uint16_t loses nothing.
void downscale_plane16(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                       uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                       int destination_height) {
    if (source_width < 1 || source_height < 1) return;
    const int64_t step_x = proxy_step(source_width, destination_width);
    const int64_t step_y = proxy_step(source_height, destination_height);
    const int64_t last = source_width - 1;
    int64_t y = 0;
    for (int j = 0; j < destination_height; ++j, y += step_y) {
        const row_pair rows = rows_at(source, source_stride, source_height, y);
        uint8_t* out = destination + j * destination_stride;
        int64_t x = 0;
        for (int i = 0; i < destination_width; ++i, x += step_x) {
            const int64_t s = x >> 16;
            const int64_t s1 = std::min(s + 1, last);
            const uint32_t wx = static_cast<uint32_t>((x >> 8) & 255);
            store16(out, i,
                    static_cast<uint16_t>(blend(load16(rows.top, s), load16(rows.top, s1), load16(rows.bottom, s),
                                                load16(rows.bottom, s1), wx, rows.wy)));
        }
    }
}

// Luma is interpolated bilinearly at two positions per output pair. Chroma is copied from the
// source pair that holds the first position. Most pairs take a loop without clamping, and only the
// trailing ones clamp each position.
void downscale_uyvy(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                    uint8_t* destination, ptrdiff_t destination_stride, int destination_width, int destination_height) {
    if (source_width < 2 || source_height < 1) return;
    const int64_t step_x = proxy_step(source_width, destination_width);
    const int64_t step_y = proxy_step(source_height, destination_height);
    const int64_t last = source_width - 1;
    // An odd destination width rounds up to a whole pair, so the destination row needs room for 4
    // x pairs bytes.
    const int pairs = (destination_width + 1) / 2;
    // Pairs whose second luma position still has a sample after it: all but at most the last one, which
    // takes the clamped path.
    int inner = pairs;
    while (inner > 0 && (2 * int64_t{inner - 1} + 1) * step_x >= (last << 16)) --inner;
    int64_t y = 0;
    for (int j = 0; j < destination_height; ++j, y += step_y) {
        const row_pair rows = rows_at(source, source_stride, source_height, y);
        // With the +1 offset, top[2 * s] is luma s and top[2 * s + 2] is luma s + 1.
        const uint8_t* top = rows.top + 1;  // luma sample s of a row sits at byte 2s + 1
        const uint8_t* bottom = rows.bottom + 1;
        uint8_t* out = destination + j * destination_stride;
        int64_t x = 0;
        int p = 0;
        for (; p < inner; ++p, x += 2 * step_x, out += 4) {
            // x advances two steps per pair, so the pair's second luma sits one step further at x
            // + step_x.
            const int64_t s0 = x >> 16, s1 = (x + step_x) >> 16;
            const uint32_t wx0 = static_cast<uint32_t>((x >> 8) & 255);
            const uint32_t wx1 = static_cast<uint32_t>(((x + step_x) >> 8) & 255);
            // Chroma of the pair holding sample s, row r only.
            out[0] = rows.top[4 * (s0 >> 1)];
            out[2] = rows.top[4 * (s0 >> 1) + 2];
            out[1] = static_cast<uint8_t>(
                blend(top[2 * s0], top[2 * s0 + 2], bottom[2 * s0], bottom[2 * s0 + 2], wx0, rows.wy));
            out[3] = static_cast<uint8_t>(
                blend(top[2 * s1], top[2 * s1 + 2], bottom[2 * s1], bottom[2 * s1 + 2], wx1, rows.wy));
        }
        // Here each position is clamped to last, and its neighbour too. A position at or past the
        // last sample then blends that sample with itself.
        for (; p < pairs; ++p, x += 2 * step_x, out += 4) {
            const int64_t positions[2] = {x, x + step_x};
            uint8_t luma[2];
            for (int k = 0; k < 2; ++k) {
                const int64_t s = std::min(positions[k] >> 16, last);
                const int64_t s1 = std::min(s + 1, last);
                const uint32_t wx = static_cast<uint32_t>((positions[k] >> 8) & 255);
                luma[k] =
                    static_cast<uint8_t>(blend(top[2 * s], top[2 * s1], bottom[2 * s], bottom[2 * s1], wx, rows.wy));
            }
            // The chroma pair comes from the clamped first position, so its index never passes the
            // pair that holds the last sample.
            const int64_t pair = std::min(x >> 16, last) >> 1;
            out[0] = rows.top[4 * pair];
            out[1] = luma[0];
            out[2] = rows.top[4 * pair + 2];
            out[3] = luma[1];
        }
    }
}

// Chroma is not interpolated. Each output pair copies the U and V of the source pair at or just
// left of its position, from row r only. The destination row takes 2 x pairs 16-bit U, V values.
void downscale_chroma16(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                        uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                        int destination_height) {
    if (source_width < 2 || source_height < 1) return;
    const int64_t step_x = proxy_step(source_width, destination_width);
    const int64_t step_y = proxy_step(source_height, destination_height);
    // This is the index of the last pair's U. A width of 1920 gives 1918, so reading at 1918 and
    // 1919 stays within the row.
    const int64_t last_pair_start = (source_width - 1) & ~int64_t{1};
    const int pairs = (destination_width + 1) / 2;
    int64_t y = 0;
    for (int j = 0; j < destination_height; ++j, y += step_y) {
        // y >> 16 stays below source_height, because the step is just under the true ratio.
        const uint8_t* row = source + (y >> 16) * source_stride;
        uint8_t* out = destination + j * destination_stride;
        int64_t x = 0;
        for (int p = 0; p < pairs; ++p, x += 2 * step_x) {
            // Clearing the low bit aligns the position to the U of its pair; the minimum keeps it
            // at or before the last pair.
            const int64_t index = std::min((x >> 16) & ~int64_t{1}, last_pair_start);
            store16(out, 2 * p, load16(row, index));
            store16(out, 2 * p + 1, load16(row, index + 1));
        }
    }
}

}  // namespace zav::reference::send
