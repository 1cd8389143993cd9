// Slice, macroblock and block coding of the many-slice Tervik encoder.
//
// A slice walks its macroblock rows (every fourth row of the picture in the plain form, a contiguous
// band of rows in the skip-block form), fetches each macroblock, transforms and quantises its blocks,
// predicts their DC values, reorders them in zig-zag order and writes them with the LSB-first bit
// writer. Every write is bounded: a slice that would not fit its buffer (or whose length would not fit
// a 24-bit length field) stops and reports 0 bytes, leaving the caller to re-code at a lower quality.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_bit_writer.h"
#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_fetch.h"
#include "codec/tervik/tvk_forward_dct.h"
#include "codec/tervik/tvk_zigzag.h"

// DC predictor components.
enum tvk_component : int { tvk_component_y = 0, tvk_component_cb = 1, tvk_component_cr = 2, tvk_component_alpha = 3 };

// Block classes: bit 1 = the DC difference is nonzero, bit 0 = some AC coefficient is nonzero.
constexpr uint8_t tvk_class_dc = 2;
constexpr uint8_t tvk_class_ac = 1;

struct tvk_macroblock_state {
    alignas(16) int16_t blocks[16][64];                 // see tvk_fetch.h for the block indices
    int16_t dc_reset;                                   // 1024, or 128 with short DC
    int16_t dc_predictors[4];                           // Y, Cb, Cr, alpha
    const uint16_t* reciprocals;                        // the quantiser's, raster order
    alignas(16) uint16_t reciprocals_column_major[64];  // copied from it when a slice begins
    tvk_block_list_transform transform;
    uint8_t skip_block;
    uint8_t classes[16];    // set by the transform for the skip-block form only (skip_block)
    uint64_t ac_masks[16];  // bit tvk_ac_mask_bit(p): the AC coefficient at scan position p is nonzero
    uint8_t class_or;       // OR of the block classes of the last summary
    int32_t saving;         // bits that block prefixes save (negative: code without prefixes)
    uint32_t pending_skip_run;
};

struct tvk_encoder_slice {
    uint32_t index;
    uint32_t width;
    uint32_t end_line;
    uint32_t first_column;
    uint32_t first_line;
    uint32_t column;
    uint32_t line;
    uint8_t skip_block;
    uint8_t partial_width;  // width mod 16
    tvk_macroblock_state mb;
    const tvk_code_tables* code_tables;
    uint32_t type;
    tvk_fetch_function fetch_full;
    tvk_fetch_function fetch_last_rows;
    tvk_fetch_function fetch_right_edge;
    tvk_fetch_extra_function fetch_extra;
};

// The blocks of a type in coding order (block indices of tvk_fetch.h); count through *count.
const uint8_t* tvk_macroblock_block_order(uint32_t type, int* count);

// Largest coded macroblock of a type in bytes, pending skip run and prefixes included: the room a
// slice reserves before each macroblock.
size_t tvk_max_macroblock_bytes(uint32_t type);
// Largest coded slice for the given rows of macroblocks, lengths and padding included.
size_t tvk_max_slice_bytes(uint32_t type, uint32_t macroblocks_per_row, uint32_t rows, uint32_t extra_macroblocks);

void tvk_encoder_slice_setup(tvk_encoder_slice* slice, const uint16_t* reciprocals, const tvk_code_tables* tables,
                             uint32_t first_column, uint32_t first_line, uint32_t width, uint32_t end_line,
                             uint32_t source_class, uint32_t type, int skip_block, int short_dc, uint32_t flags,
                             uint32_t index);
void tvk_encoder_slice_reset(tvk_macroblock_state* mb, const uint16_t* reciprocals, int skip_block, int short_dc,
                             uint32_t flags);
// Back to the first line and column; all four DC predictors to 128 (short DC) or 1024; the quantiser's
// current reciprocals.
void tvk_encoder_slice_begin(tvk_encoder_slice* slice, int short_dc);

// Codes the slice into output (capacity bytes, scratch included). Returns the bytes written, or 0 when
// the slice does not fit (nothing is written past output + capacity).
size_t tvk_encoder_encode_slice(tvk_encoder_slice* slice, const tvk_encoder_picture* picture, uint8_t* output,
                                size_t capacity);

void tvk_encoder_transform_macroblock(tvk_macroblock_state* mb, uint32_t type);
void tvk_encoder_write_macroblock(tvk_macroblock_state* mb, const tvk_code_tables* tables, uint32_t type,
                                  tvk_bit_writer* writer);
void tvk_encoder_write_macroblock_skip(tvk_macroblock_state* mb, const tvk_code_tables* tables, uint32_t type,
                                       tvk_bit_writer* writer);
// OR of the block classes and the prefix saving; true when the macroblock can be skipped.
bool tvk_encoder_macroblock_skippable(tvk_macroblock_state* mb, uint32_t type);
// A block whose coefficients are in zig-zag order (the slice coder's blocks are column-major), with the
// mask of tvk_zigzag.h (scan position p at bit 64 - p).
void tvk_encoder_write_block(const tvk_code_tables* tables, const int16_t* block, tvk_bit_writer* writer,
                             uint64_t ac_mask, bool luma);
// Packed code (bits << 8 | length) of a DC difference.
uint32_t tvk_encoder_dc_code(const tvk_code_tables* tables, int difference, bool luma);
void tvk_encoder_write_skip_run(tvk_macroblock_state* mb, tvk_bit_writer* writer);
