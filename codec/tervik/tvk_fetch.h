// Encoder input fetchers: copy one 16x16 macroblock of the caller's picture into the 16 blocks of a
// slice's macroblock buffer as 11-bit samples (8-bit samples times 8, 16-bit samples shifted right by 5;
// padding is mid-grey 1024).
//
// Block buffer: 16 blocks of 64 int16 in raster order: 0-3 Y top-left, top-right, bottom-left,
// bottom-right; 4-7 Cb; 8-11 Cr; 12-15 alpha top-left, top-right, bottom-left, bottom-right. For 4:2:2
// Cb 0 / Cr 0 hold chroma lines 0-7 of the macroblock (8 samples, one per pixel pair) and Cb 1 / Cr 1
// lines 8-15; 4:2:0 uses Cb 0 and Cr 0 only.
//
// Edges (every fetcher reads only pixels inside the picture):
//  - last rows (n = height - line lines, 1..15): each 8-line half of a block receives the lines that
//    exist and repeats its last one; a half that receives none is 1024. NV12 chroma gets n / 2 lines.
//  - right edge (c = width - column columns, 1..15; also the bottom-right corner): UYVY pads each luma
//    block after its last pixel pair by repeating that pair's two samples alternately (a block with no
//    column inside is 1024) and the chroma by repeating the last pair's U and V; every other layout pads
//    columns outside with 1024. Below the picture the packed layouts and the chroma of P216 and planar
//    4:2:2 follow the last-rows rule; one-plane fetches (P216, NV12 and planar luma, alpha) and NV12
//    chroma keep 1024.
// Width must be even for every class, and height even for the 4:2:0 classes.
#pragma once

#include <cstdint>

// The input picture of every encode call. Packed 4:2:2 uses plane 0; strides are in bytes.
struct tvk_encoder_picture {
    int32_t width;
    int32_t height;
    const uint8_t* planes[4];
    uint32_t strides[4];
};

// Source classes.
enum tvk_source_class : uint32_t {
    tvk_source_uyvy = 0,         // packed U Y0 V Y1
    tvk_source_yuy2 = 2,         // packed Y0 U Y1 V
    tvk_source_nv12_packed = 8,  // NV12 in one buffer: U/V plane at plane 0 + stride * height
    tvk_source_p216 = 16,        // 16-bit luma plane + 16-bit U/V plane (+ 16-bit alpha plane: PA16)
    tvk_source_uyva = 17,        // UYVY + 8-bit alpha plane (plane 1)
    tvk_source_nv12 = 257,       // NV12 in two planes
    tvk_source_yuv422p = 258,    // planar 4:2:2, 8 bits
};

enum tvk_block_index : int {
    tvk_block_y = 0,
    tvk_block_cb = 4,
    tvk_block_cr = 8,
    tvk_block_alpha = 12,
};

using tvk_fetch_function = void (*)(int16_t (*blocks)[64], const tvk_encoder_picture* picture, uint32_t column,
                                    uint32_t line);
using tvk_fetch_extra_function = void (*)(int16_t (*blocks)[64]);

constexpr uint32_t tvk_flag_simd = 8;

// Selectors: the fetcher for a source class, stream type and flags (tvk_flag_simd picks the SIMD forms
// where they exist), or null for a pair that is not supported.
tvk_fetch_function tvk_select_fetch_full(uint32_t source_class, uint32_t type, uint32_t flags);
tvk_fetch_function tvk_select_fetch_partial_height(uint32_t source_class, uint32_t type, uint32_t flags);
tvk_fetch_function tvk_select_fetch_partial_width(uint32_t source_class, uint32_t type, uint32_t flags);
// The 4:2:0 step for type 0 fed from a 4:2:2 class (0, 2, 16, 17); null otherwise.
tvk_fetch_extra_function tvk_select_fetch_extra(uint32_t source_class, uint32_t type, uint32_t flags);

// True when the class and type have fetchers and the picture size suits them.
bool tvk_fetch_supported(uint32_t source_class, uint32_t type, int32_t width, int32_t height);

// 4:2:0 step: chroma lines averaged in vertical pairs, (a + b + 1) >> 1, into Cb 0 and Cr 0.
void tvk_chroma_422_to_420(int16_t (*blocks)[64]);
void tvk_chroma_422_to_420_simd(int16_t (*blocks)[64]);

// One-plane fetchers: a 16x16 area of one plane (8-bit or 16-bit samples) into four blocks starting at
// `first` (top-left, top-right, bottom-left, bottom-right). `lines` and `columns` say how much of the
// area lies inside the picture (clipped: lines < 16; padded: any, outside stays 1024).
void tvk_fetch_macroblock_8bit(int16_t (*first)[64], const uint8_t* src, uint32_t stride);
void tvk_fetch_macroblock_8bit_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride);
void tvk_fetch_macroblock_8bit_clipped(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines);
void tvk_fetch_macroblock_8bit_clipped_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines);
void tvk_fetch_macroblock_8bit_padded(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines,
                                      uint32_t columns);
void tvk_fetch_macroblock_16bit(int16_t (*first)[64], const uint8_t* src, uint32_t stride);
void tvk_fetch_macroblock_16bit_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride);
void tvk_fetch_macroblock_16bit_clipped(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines);
void tvk_fetch_macroblock_16bit_clipped_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines);
void tvk_fetch_macroblock_16bit_padded(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines,
                                       uint32_t columns);
