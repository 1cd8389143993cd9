#include "codec/tervik/tvk_encoder_slice.h"

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "codec/tervik/tvk_picture.h"
#include "kernels/neon.h"

namespace {

constexpr uint8_t order_420[] = {0, 1, 2, 3, 4, 8};
constexpr uint8_t order_422[] = {0, 1, 2, 3, 4, 8, 5, 9};
constexpr uint8_t order_444[] = {0, 1, 2, 3, 4, 8, 5, 9, 6, 10, 7, 11};
constexpr uint8_t order_422_alpha[] = {0, 1, 2, 3, 4, 8, 5, 9, 12, 13, 14, 15};
constexpr uint8_t order_444_alpha[] = {0, 1, 2, 3, 4, 8, 5, 9, 6, 10, 7, 11, 12, 13, 14, 15};

inline int component_of(int block) { return block >> 2; }
inline bool is_luma_table(int block) { return block < 4 || block >= 12; }

// Worst cases in bits: a DC code of 21 bits, 63 escapes of 24 bits and the end of block, plus a
// 2-bit prefix; a skip run for a whole row of the widest picture (4096 macroblocks).
constexpr size_t max_block_bits = 2 + 21 + 63 * 24 + 4;
constexpr size_t max_skip_run_bits = (4096 / 31) * 5 + 9;
// End of a row: trailing skip run, padding, next row's length word.
constexpr size_t row_tail_bytes = max_skip_run_bits / 8 + 2 + 3;

constexpr size_t max_macroblock_bytes(size_t blocks) {
    return (blocks * max_block_bits + max_skip_run_bits + 2 + 7) / 8 + 1;
}

}  // namespace

const uint8_t* tvk_macroblock_block_order(uint32_t type, int* count) {
    switch (type) {
        case tvk_type_420: *count = 6; return order_420;
        case tvk_type_422: *count = 8; return order_422;
        case tvk_type_444: *count = 12; return order_444;
        case tvk_type_422_alpha: *count = 12; return order_422_alpha;
        case tvk_type_444_alpha: *count = 16; return order_444_alpha;
        default: *count = 0; return order_420;
    }
}

size_t tvk_max_macroblock_bytes(uint32_t type) {
    return max_macroblock_bytes(static_cast<size_t>(tvk_type_blocks_per_macroblock(type)));
}

size_t tvk_max_slice_bytes(uint32_t type, uint32_t macroblocks_per_row, uint32_t rows, uint32_t extra_macroblocks) {
    const size_t per_mb = tvk_max_macroblock_bytes(type);
    const size_t per_row = 3 + static_cast<size_t>(macroblocks_per_row) * per_mb + row_tail_bytes;
    return 3 + static_cast<size_t>(rows) * per_row + static_cast<size_t>(extra_macroblocks) * per_mb + row_tail_bytes +
           tvk_bit_writer::scratch_bytes;
}

namespace {

// The block coder reads the reciprocals column-major, like its coefficients.
void copy_reciprocals(tvk_macroblock_state* mb) {
    for (int i = 0; i < 64; ++i) mb->reciprocals_column_major[tvk_column_major_index(i)] = mb->reciprocals[i];
}

}  // namespace

void tvk_encoder_slice_reset(tvk_macroblock_state* mb, const uint16_t* reciprocals, int skip_block, int short_dc,
                             uint32_t flags) {
    std::memset(mb, 0, sizeof(*mb));
    mb->dc_reset = short_dc ? 128 : 1024;
    for (int16_t& p : mb->dc_predictors) p = mb->dc_reset;
    mb->reciprocals = reciprocals;
    copy_reciprocals(mb);
    mb->skip_block = skip_block ? 1 : 0;
    const bool simd = (flags & tvk_flag_simd) != 0;
    mb->transform = simd ? tvk_forward_dct_blocks : tvk_forward_dct_blocks_scalar;
}

void tvk_encoder_slice_setup(tvk_encoder_slice* slice, const uint16_t* reciprocals, const tvk_code_tables* tables,
                             uint32_t first_column, uint32_t first_line, uint32_t width, uint32_t end_line,
                             uint32_t source_class, uint32_t type, int skip_block, int short_dc, uint32_t flags,
                             uint32_t index) {
    slice->index = index;
    slice->width = width;
    slice->end_line = end_line;
    slice->first_column = first_column;
    slice->first_line = first_line;
    slice->column = first_column;
    slice->line = first_line;
    slice->skip_block = skip_block ? 1 : 0;
    slice->partial_width = static_cast<uint8_t>(width % 16);
    slice->code_tables = tables;
    slice->type = type;
    slice->fetch_full = tvk_select_fetch_full(source_class, type, flags);
    slice->fetch_last_rows = tvk_select_fetch_partial_height(source_class, type, flags);
    slice->fetch_right_edge = tvk_select_fetch_partial_width(source_class, type, flags);
    slice->fetch_extra = tvk_select_fetch_extra(source_class, type, flags);
    tvk_encoder_slice_reset(&slice->mb, reciprocals, skip_block, short_dc, flags);
}

void tvk_encoder_slice_begin(tvk_encoder_slice* slice, int short_dc) {
    slice->column = slice->first_column;
    slice->line = slice->first_line;
    slice->mb.dc_reset = short_dc ? 128 : 1024;
    for (int16_t& p : slice->mb.dc_predictors) p = slice->mb.dc_reset;
    slice->mb.pending_skip_run = 0;
    copy_reciprocals(&slice->mb);
}

namespace {

// DC prediction of a macroblock's blocks in coding order, unrolled for the type's order so that the
// predictors stay in registers. The block classes serve the skip-block form only.
template <size_t Count>
[[gnu::always_inline]] inline void predict_dc(tvk_macroblock_state* mb, const uint8_t (&order)[Count]) {
    int16_t predictors[4] = {mb->dc_predictors[0], mb->dc_predictors[1], mb->dc_predictors[2], mb->dc_predictors[3]};
    const bool classes = mb->skip_block != 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < Count; ++i) {
        const int b = order[i];
        int16_t* block = mb->blocks[b];
        int16_t& predictor = predictors[component_of(b)];
        const int16_t dc = block[0];
        const int16_t difference = static_cast<int16_t>(predictor - dc);
        predictor = dc;
        block[0] = difference;
        if (classes) {
            mb->classes[b] =
                static_cast<uint8_t>((difference != 0 ? tvk_class_dc : 0) | (mb->ac_masks[b] != 0 ? tvk_class_ac : 0));
        }
    }
    for (int c = 0; c < 4; ++c) mb->dc_predictors[c] = predictors[c];
}

}  // namespace

void tvk_encoder_transform_macroblock(tvk_macroblock_state* mb, uint32_t type) {
    int count = 0;
    const uint8_t* order = tvk_macroblock_block_order(type, &count);
    mb->transform(mb->blocks, order, count, mb->reciprocals_column_major, mb->ac_masks);
    switch (type) {
        case tvk_type_420: predict_dc(mb, order_420); break;
        case tvk_type_422: predict_dc(mb, order_422); break;
        case tvk_type_444: predict_dc(mb, order_444); break;
        case tvk_type_422_alpha: predict_dc(mb, order_422_alpha); break;
        case tvk_type_444_alpha: predict_dc(mb, order_444_alpha); break;
        default: break;
    }
}

uint32_t tvk_encoder_dc_code(const tvk_code_tables* tables, int difference, bool luma) {
    const uint32_t index = static_cast<uint32_t>(difference + 4096) & 8191;
    return luma ? tables->dc_luma[index] : tables->dc_chroma[index];
}

namespace {

// Scan index -> position in a block kept in zig-zag order.
constexpr std::array<uint8_t, 64> zigzag_order = [] {
    std::array<uint8_t, 64> order{};
    for (int p = 0; p < 64; ++p) order[p] = static_cast<uint8_t>(p);
    return order;
}();

// The coders below write through either sink: put() appends a code, and flush() follows at most 56 bits
// of codes (a code has at most 24 bits, a DC code 21). A macroblock's coders are inlined into the one
// function that holds the sink as a local: the byte stores could otherwise alias it and force its fields
// through memory.

// The writer (a copy of it), one store per code: safe anywhere in the buffer.
struct writer_sink {
    tvk_bit_writer w;
    void put(uint32_t value, int n) { w.put_bits(value, n); }
    void flush() {}
};
// A bit run, one store per flush: for macroblocks whose worst case plus the run's overhang fits.
struct run_sink {
    tvk_bit_run r;
    void put(uint32_t value, int n) { r.put(value, n); }
    void flush() { r.flush(); }
};

// Levels index an AC table row from its middle. The macroblock coders' levels come from the transform,
// whose quantised coefficients lie within -2047..2047, and index it directly; blocks from elsewhere
// (tvk_encoder_write_block) are wrapped into the row as the table's index rule says.
enum class level_range { transform, any };

// The DC code, the AC codes of the mask's positions (bit tvk_ac_mask_bit(p): scan position p, at
// block[scan[p]]) and the end of block, two codes per flush.
// From the top (AArch64) the mask is kept shifted so that its bit 63 stands for the position after the
// last one written: the run is its count of leading zeros, and the scan entry advances with it. From the
// bottom (x86) each step clears the lowest bit, which keeps the loop's own dependency chain short (the
// bit scan is off it), and the run follows from the previous position.
template <level_range Levels, class Sink>
[[gnu::always_inline]] inline void write_block_in_order(Sink& sink, const tvk_code_tables* tables, const int16_t* block,
                                                        const uint8_t* scan, uint64_t ac_mask, bool luma) {
    const uint32_t dc = tvk_encoder_dc_code(tables, block[0], luma);
    sink.put(tvk_entry_bits(dc), tvk_entry_length(dc));
    constexpr size_t row = sizeof(tables->ac[0]) / sizeof(tables->ac[0][0]);
    // Held in a register the compiler cannot split into base and offset again.
    const uint32_t* ac = zav_opaque_pointer(tables->ac[0] + 2048);
    uint64_t rest = ac_mask;
    const uint8_t* next = scan + 1;  // from the top: the scan entry of the position after the last one
    uint64_t after = 1;              // from the bottom: the position after the last one
    auto put_ac = [&] {
        // 64-bit throughout: the address arithmetic then needs no extensions.
        uint64_t run;
        int64_t level;
        if constexpr (tvk_ac_mask_from_top) {
            run = static_cast<uint64_t>(std::countl_zero(rest));  // at most 62: positions start at 1
            const uint64_t step = run + 1;
            level = block[next[run]];
            next += step;
            rest <<= step;
        } else {
            const uint64_t position = static_cast<uint64_t>(std::countr_zero(rest));
            rest &= rest - 1;
            run = position - after;
            after = position + 1;
            level = block[scan[position]];
        }
        if constexpr (Levels == level_range::any) level = ((level + 2048) & 4095) - 2048;
        const uint32_t code = ac[static_cast<int64_t>(run * row) + level];
        sink.put(tvk_entry_bits(code), tvk_entry_length(code));
    };
    while (rest != 0) {
        put_ac();
        sink.flush();
        if (rest == 0) break;
        put_ac();
    }
    sink.put(tvk_end_of_block_bits, tvk_end_of_block_code.length);
    sink.flush();
}

template <class Sink>
void write_skip_run(Sink& sink, tvk_macroblock_state* mb) {
    uint32_t run = mb->pending_skip_run;
    while (run > 30) {
        sink.put(0, 5);
        sink.flush();
        run -= tvk_max_skip_run_chunk;
    }
    // Order-0 Exp-Golomb: z zeros, a one, z suffix bits (LSB-first) holding run + 1 - 2^z.
    const int z = std::bit_width(run + 1) - 1;
    const uint32_t suffix = run + 1 - (1u << z);
    sink.put((1u << z) | (suffix << (z + 1)), 2 * z + 1);
    sink.flush();
    mb->pending_skip_run = 0;
}

// The blocks of a type's order. Through a bit run (the common path) the loop is unrolled, so that each
// block's address and DC table are constants; the writer's path stays a loop.
template <class Sink, size_t Count>
[[gnu::always_inline]] inline void write_macroblock_plain(Sink& sink, const tvk_macroblock_state* mb,
                                                          const tvk_code_tables* tables,
                                                          const uint8_t (&order)[Count]) {
    auto block = [&](int b) {
        write_block_in_order<level_range::transform>(sink, tables, mb->blocks[b], tvk_zigzag_scan_column_major.data(),
                                                     mb->ac_masks[b], is_luma_table(b));
    };
    if constexpr (std::is_same_v<Sink, run_sink>) {
#pragma GCC unroll 16
        for (size_t i = 0; i < Count; ++i) block(order[i]);
    } else {
        for (size_t i = 0; i < Count; ++i) block(order[i]);
    }
}

template <class Sink>
[[gnu::always_inline]] inline void write_block_prefixed(Sink& sink, const tvk_macroblock_state* mb,
                                                        const tvk_code_tables* tables, int b, bool prefixes) {
    const bool luma = is_luma_table(b);
    if (prefixes) {
        const uint8_t c = mb->classes[b];
        if (c == 0) {
            sink.put(0b01, 2);  // stream bits 1, 0: empty block
            sink.flush();
            return;
        }
        if (c == tvk_class_dc) {
            sink.put(0b11, 2);  // stream bits 1, 1: DC only
            const uint32_t dc = tvk_encoder_dc_code(tables, mb->blocks[b][0], luma);
            sink.put(tvk_entry_bits(dc), tvk_entry_length(dc));
            sink.flush();
            return;
        }
        sink.put(0, 1);  // full block follows
    }
    write_block_in_order<level_range::transform>(sink, tables, mb->blocks[b], tvk_zigzag_scan_column_major.data(),
                                                 mb->ac_masks[b], luma);
}

// A macroblock that is not skipped: pending skip run, prefix mode, blocks, alpha bit.
template <class Sink>
[[gnu::always_inline]] inline void write_macroblock_skip_form(Sink& sink, tvk_macroblock_state* mb,
                                                              const tvk_code_tables* tables, uint32_t type) {
    write_skip_run(sink, mb);
    const bool prefixes = mb->saving >= 0;
    sink.put(prefixes ? 0 : 1, 1);
    int count = 0;
    const uint8_t* order = tvk_macroblock_block_order(type, &count);
    const bool alpha = tvk_type_has_alpha(type);
    const int colour_blocks = alpha ? count - 4 : count;
    for (int i = 0; i < colour_blocks; ++i) write_block_prefixed(sink, mb, tables, order[i], prefixes);
    if (!alpha) return;
    const bool alpha_flat = (mb->classes[12] | mb->classes[13] | mb->classes[14] | mb->classes[15]) == 0;
    sink.put(alpha_flat ? 1 : 0, 1);
    sink.flush();
    if (alpha_flat) return;
    for (int i = colour_blocks; i < count; ++i) write_block_prefixed(sink, mb, tables, order[i], prefixes);
}

// Codes a macroblock through a bit run when its worst case and the run's overhang fit the buffer
// (always, except near the end of a tight one), else through the writer.
template <class Code>
inline void write_through_best_sink(tvk_bit_writer* writer, size_t max_bytes, Code code) {
    if (writer->has_room(max_bytes + tvk_bit_run::overhang_bytes)) {
        run_sink sink{tvk_bit_run(*writer)};
        code(sink);
        sink.r.finish(writer);
    } else {
        writer_sink sink{*writer};
        code(sink);
        *writer = sink.w;
    }
}

}  // namespace

void tvk_encoder_write_block(const tvk_code_tables* tables, const int16_t* block, tvk_bit_writer* writer,
                             uint64_t ac_mask, bool luma) {
    // tvk_zigzag.h's mask (scan position p at bit 64 - p) to the coder's.
    uint64_t positions = ac_mask;
    if constexpr (!tvk_ac_mask_from_top) {
        positions = 0;
        for (int p = 1; p < 64; ++p) positions |= ((ac_mask >> (64 - p)) & 1) << tvk_ac_mask_bit(p);
    }
    writer_sink sink{*writer};
    write_block_in_order<level_range::any>(sink, tables, block, zigzag_order.data(), positions, luma);
    *writer = sink.w;
}

void tvk_encoder_write_macroblock(tvk_macroblock_state* mb, const tvk_code_tables* tables, uint32_t type,
                                  tvk_bit_writer* writer) {
    auto write = [&](const auto& order) {
        write_through_best_sink(writer, max_macroblock_bytes(std::size(order)),
                                [&](auto& sink) { write_macroblock_plain(sink, mb, tables, order); });
    };
    switch (type) {
        case tvk_type_420: write(order_420); break;
        case tvk_type_422: write(order_422); break;
        case tvk_type_444: write(order_444); break;
        case tvk_type_422_alpha: write(order_422_alpha); break;
        case tvk_type_444_alpha: write(order_444_alpha); break;
        default: break;
    }
}

bool tvk_encoder_macroblock_skippable(tvk_macroblock_state* mb, uint32_t type) {
    int count = 0;
    const uint8_t* order = tvk_macroblock_block_order(type, &count);
    uint8_t class_or = 0;
    int32_t saving = 0;
    for (int i = 0; i < count; ++i) {
        const int b = order[i];
        const uint8_t c = mb->classes[b];
        class_or |= c;
        if (c == 0) {
            saving += is_luma_table(b) ? 5 : 4;
        } else if (c == tvk_class_dc) {
            saving += 2;
        } else {
            saving -= 1;
        }
    }
    mb->class_or = class_or;
    mb->saving = saving;
    return class_or == 0;
}

void tvk_encoder_write_skip_run(tvk_macroblock_state* mb, tvk_bit_writer* writer) {
    writer_sink sink{*writer};
    write_skip_run(sink, mb);
    *writer = sink.w;
}

void tvk_encoder_write_macroblock_skip(tvk_macroblock_state* mb, const tvk_code_tables* tables, uint32_t type,
                                       tvk_bit_writer* writer) {
    if (tvk_encoder_macroblock_skippable(mb, type)) {
        ++mb->pending_skip_run;
        return;
    }
    write_through_best_sink(writer, tvk_max_macroblock_bytes(type),
                            [&](auto& sink) { write_macroblock_skip_form(sink, mb, tables, type); });
}

namespace {

inline void code_macroblock(tvk_encoder_slice* slice, tvk_fetch_function fetch, const tvk_encoder_picture* picture,
                            uint32_t column, uint32_t line, tvk_bit_writer* writer) {
    tvk_macroblock_state* mb = &slice->mb;
    fetch(mb->blocks, picture, column, line);
    if (slice->fetch_extra != nullptr) slice->fetch_extra(mb->blocks);
    tvk_encoder_transform_macroblock(mb, slice->type);
    if (slice->skip_block) {
        tvk_encoder_write_macroblock_skip(mb, slice->code_tables, slice->type, writer);
    } else {
        tvk_encoder_write_macroblock(mb, slice->code_tables, slice->type, writer);
    }
}

inline void reset_predictors(tvk_macroblock_state* mb) {
    for (int16_t& p : mb->dc_predictors) p = mb->dc_reset;
}

}  // namespace

size_t tvk_encoder_encode_slice(tvk_encoder_slice* slice, const tvk_encoder_picture* picture, uint8_t* output,
                                size_t capacity) {
    tvk_bit_writer writer;
    writer.init(output, capacity);
    if (!writer.has_room(3 + row_tail_bytes)) return 0;
    writer.put_bits(0, 24);  // the slice's (plain) or first row's (skip-block) length word

    const size_t room = tvk_max_macroblock_bytes(slice->type);
    const uint32_t width = slice->width;
    const uint32_t height = static_cast<uint32_t>(picture->height);
    const uint32_t step = slice->skip_block ? 16 : 64;
    size_t row_start = 0;
    for (uint32_t line = slice->line; line < slice->end_line; line += step) {
        const bool full_height = height - line >= 16;
        for (uint32_t column = 0; column < width; column += 16) {
            tvk_fetch_function fetch;
            if (width - column >= 16) {
                fetch = full_height ? slice->fetch_full : slice->fetch_last_rows;
            } else if (slice->skip_block) {
                fetch = slice->fetch_right_edge;
            } else {
                continue;  // the plain form codes right-edge macroblocks at the end of slice 3
            }
            if (!writer.has_room(room)) return 0;
            code_macroblock(slice, fetch, picture, column, line, &writer);
        }
        if (slice->skip_block) {
            if (!writer.has_room(row_tail_bytes)) return 0;
            if (slice->mb.pending_skip_run > 0) tvk_encoder_write_skip_run(&slice->mb, &writer);
            writer.align();
            const size_t row_bytes = writer.byte_count() - row_start;
            if (row_bytes > tvk_max_length_field) return 0;
            writer.or_length24(row_start, static_cast<uint32_t>(row_bytes));
            if (line + step < slice->end_line) {
                row_start = writer.byte_count();
                writer.put_bits(0, 24);
            }
        }
        reset_predictors(&slice->mb);
        slice->line = line + step;
    }

    if (!slice->skip_block) {
        if (slice->partial_width != 0 && slice->index == 3) {
            const uint32_t column = width - slice->partial_width;
            for (uint32_t line = slice->first_line - 48; line < slice->end_line; line += 16) {
                reset_predictors(&slice->mb);
                if (!writer.has_room(room)) return 0;
                code_macroblock(slice, slice->fetch_right_edge, picture, column, line, &writer);
            }
        }
        writer.align();
        const size_t slice_bytes = writer.byte_count();
        if (slice_bytes > tvk_max_length_field) return 0;
        writer.or_length24(0, static_cast<uint32_t>(slice_bytes));
    }
    return writer.byte_count();
}
