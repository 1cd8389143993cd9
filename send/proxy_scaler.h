// The low-quality proxy's size rule and its four down-scalers. Every uncompressed picture also goes out
// fitted within 640 x 640 pixels for receivers of the low-quality stream; the sender builds it on its
// "zavs:lowQ" job thread while the calling thread compresses the full picture.
//
// The scalers step through the source in 16.16 fixed point and interpolate bilinearly with 8-bit
// weights: value = ((row r+1) x wy + (row r) x (256 - wy)) >> 16, a row's value being
// s[x+1] x wx + s[x] x (256 - wx). Products are unsigned 32-bit (a 16-bit sample times 256 x 256 does
// not fit a signed int) and steps and positions are 64-bit (width x 65536 overflows 32 bits from a width
// of 32,768). Chroma is taken from the nearest pair of row r. A source of one row (a field of height 1)
// reads that row for r + 1, which gives the same values as its zero weight would.
//
// Limits: the destination is never larger than the source in either direction, and both have at least
// one row and one pixel pair; the scalers write destination-height rows, allocate nothing and read only
// inside the source (source_width samples per row; for the packed and chroma forms, whole pairs).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::reference::send {

inline constexpr int proxy_max_side = 640;

struct proxy_size {
    int width = 0;
    int height = 0;
    bool needed = false;  // false: the full picture serves the low-quality stream too
};

// The proxy of a width x height picture; field: the picture is one field (frame height 2 x height). A
// side that the rule rounds to 0 (a very thin picture) becomes 2 wide or 1 high.
proxy_size proxy_size_for(int width, int height, bool field);

// Bytes of the proxy buffer for a working form (0 UYVY, 8 P216) at the proxy size, with room for the
// optional alpha plane; 0 for any other form.
int64_t proxy_buffer_bytes(int form, int width, int height);

// 16.16 step from a source size to a destination size: (source x 65536 - 1) / destination, 0 when the
// destination is 0.
int64_t proxy_step(int source, int destination);

// 8-bit plane -> 8-bit plane.
void downscale_plane8(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                      uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                      int destination_height);
// 16-bit plane -> 16-bit plane (luma of P216, alpha of PA16). Strides in bytes.
void downscale_plane16(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                       uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                       int destination_height);
// UYVY -> UYVY; widths are in pixels. Writes (destination_width + 1) / 2 pairs per row.
void downscale_uyvy(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                    uint8_t* destination, ptrdiff_t destination_stride, int destination_width, int destination_height);
// Interleaved 16-bit U, V pairs (one pair per two luma samples) -> the same; widths are luma samples.
void downscale_chroma16(const uint8_t* source, ptrdiff_t source_stride, int source_width, int source_height,
                        uint8_t* destination, ptrdiff_t destination_stride, int destination_width,
                        int destination_height);

}  // namespace zav::reference::send
