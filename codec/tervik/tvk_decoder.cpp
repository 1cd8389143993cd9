/*
 * Decodes Tervik pictures into caller-supplied UYVY or P216 planes, with an optional alpha plane.
 * A public call checks the input and the planes. decode_field then reads the quality byte, picks
 * the form, sets up one job per slice state and runs the jobs inline or on worker threads. A
 * plain-form job decodes one length-prefixed slice: every fourth macroblock row, plus the
 * right-edge column for slice 3. A skip-block job decodes one band of contiguous rows, each row in
 * its own length record. Each macroblock's blocks are decoded into a stack record, transformed in
 * one batch and then passed to the selected output writers.
 */
#include "codec/tervik/tvk_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/tervik/tvk_ac_decoder.h"
#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_length_field.h"
#include "codec/tervik/tvk_picture.h"
#include "kernels/neon.h"

namespace {

// usable() rejects larger inputs, so the 32-bit job sizes taken from size later cannot be
// truncated.
constexpr size_t max_picture_bytes = uint32_t{0xFFFFFFFF} - 64;  // positions are 32-bit in the bit cache
constexpr int32_t max_stride = 1 << 30;

// Indexes the DC predictors and selects the DC table.
enum component : int { component_y = 0, component_cb = 1, component_cr = 2, component_alpha = 3 };

// place picks one of the 16 blocks in slice_record::blocks; component picks the predictor and the
// DC table.
struct coded_block {
    uint8_t place;
    uint8_t component;
};

// Colour blocks of each layout in coding order, at their places in the work record.
constexpr coded_block blocks_420[] = {{tvk_place_y_top_left, component_y},     {tvk_place_y_top_right, component_y},
                                      {tvk_place_y_bottom_left, component_y},  {tvk_place_y_bottom_right, component_y},
                                      {tvk_place_cb_left_upper, component_cb}, {tvk_place_cr_left_upper, component_cr}};
// 4:2:2 adds the lower Cb and Cr blocks after the six blocks of 4:2:0, so its first six entries
// match blocks_420.
constexpr coded_block blocks_422[] = {{tvk_place_y_top_left, component_y},     {tvk_place_y_top_right, component_y},
                                      {tvk_place_y_bottom_left, component_y},  {tvk_place_y_bottom_right, component_y},
                                      {tvk_place_cb_left_upper, component_cb}, {tvk_place_cr_left_upper, component_cr},
                                      {tvk_place_cb_left_lower, component_cb}, {tvk_place_cr_left_lower, component_cr}};
// Twelve colour blocks; with the four alpha blocks this makes the 16 that slice_record::blocks
// holds.
constexpr coded_block blocks_444[] = {
    {tvk_place_y_top_left, component_y},      {tvk_place_y_top_right, component_y},
    {tvk_place_y_bottom_left, component_y},   {tvk_place_y_bottom_right, component_y},
    {tvk_place_cb_left_upper, component_cb},  {tvk_place_cr_left_upper, component_cr},
    {tvk_place_cb_left_lower, component_cb},  {tvk_place_cr_left_lower, component_cr},
    {tvk_place_cb_right_upper, component_cb}, {tvk_place_cr_right_upper, component_cr},
    {tvk_place_cb_right_lower, component_cb}, {tvk_place_cr_right_lower, component_cr}};
constexpr coded_block blocks_alpha[] = {{tvk_place_alpha_top_left, component_alpha},
                                        {tvk_place_alpha_top_right, component_alpha},
                                        {tvk_place_alpha_bottom_left, component_alpha},
                                        {tvk_place_alpha_bottom_right, component_alpha}};

// The work record of one slice or band, on the worker's stack.
struct slice_record {
    // Up to 12 colour blocks plus 4 alpha blocks, each addressed by its place and not by coding
    // order.
    alignas(32) int16_t blocks[16][64];
    alignas(16) int16_t dequant[64];
    // The output macroblock the writers read; advance() counts its columns down across the row.
    tvk_output_macroblock out;
    const coded_block* colour_blocks;
    int colour_block_count;
    bool alpha_coded;   // types 7 and 9
    bool alpha_stored;  // decoded alpha goes to plane 2
    int dc_shift;       // 3 under short DC
    // DC predictors held scaled to the sample range (predictor << dc_shift, modulo 2^16): the shift
    // distributes over the wrapping subtraction of a difference, so a block's DC is the entry itself.
    // The row start value is 1024 in both forms (128 << 3 under short DC).
    int16_t predictors[4];
};

// Cb and Cr use the chroma DC lookup; Y and alpha use the luma one.
inline const uint32_t* dc_lookup(int c) {
    return c == component_cb || c == component_cr ? tvk_dc_size_lookup_chroma.data() : tvk_dc_size_lookup_luma.data();
}

// Predictors are kept in sample scale, so a predictor is directly the flat value for skipped and
// flat blocks.
inline int block_dc(const slice_record& rec, int c) { return rec.predictors[c]; }

// What the block functions below carry through one macroblock in registers: the bit cache and the DC
// predictors (stores to the blocks could alias the slice state's and the record's copies).
struct macroblock_state {
    tvk_bit_cache cache;
    int16_t predictors[4];
    int dc_shift;

    // Copied in at the start of a macroblock. store() must run before anything reads s->cache or
    // rec.predictors again: fill_flat, the next skip run or the next macroblock.
    macroblock_state(const tvk_bit_cache& c, const slice_record& rec) : cache(c), dc_shift(rec.dc_shift) {
        for (int i = 0; i < 4; ++i) predictors[i] = rec.predictors[i];
    }
    void store(tvk_bit_cache& c, slice_record& rec) const {
        c = cache;
        for (int i = 0; i < 4; ++i) rec.predictors[i] = predictors[i];
    }
    int dc(int c) const { return predictors[c]; }
};

// A DC difference applied to the component's predictor; the block's DC.
[[gnu::always_inline]] inline int decode_dc(macroblock_state& m, int c) {
    m.cache.ensure();
    const int d = tvk_decode_dc_difference(&m.cache, dc_lookup(c));
    // Subtracts the scaled difference modulo 2^16. With short DC, predictor 1024 and d = 2 give
    // 1024 - 16 = 1008, which is 126 in sample scale; without short DC the same d gives 1022.
    m.predictors[c] = static_cast<int16_t>(m.predictors[c] - (d << m.dc_shift));
    return m.dc(c);
}

inline void queue_transform(tvk_decoder_slice_state* s, int16_t* block, uint16_t mask) {
    // Blocks wait in this list until finish_macroblock transforms them all in one call and resets
    // block_count.
    s->block_list[s->block_count] = block;
    s->row_masks[s->block_count] = mask;
    ++s->block_count;
}

// Zero apart from the DC, as the AC decoder wants it. Written out as eight vector stores: a loop or a
// memset of 128 bytes can become a slow string instruction on x86.
inline void start_block(int16_t* block, int dc) {
    const int16x8_t zero = vdupq_n_s16(0);
    vst1q_s16(block, zero);
    vst1q_s16(block + 8, zero);
    vst1q_s16(block + 16, zero);
    vst1q_s16(block + 24, zero);
    vst1q_s16(block + 32, zero);
    vst1q_s16(block + 40, zero);
    vst1q_s16(block + 48, zero);
    vst1q_s16(block + 56, zero);
    block[0] = static_cast<int16_t>(dc);
}

// A block with DC and AC codes; the AC decoder takes an immediate end of block too.
[[gnu::always_inline]] inline void decode_full_block(tvk_decoder_slice_state* s, macroblock_state& m, slice_record& rec,
                                                     const coded_block& b, bool keep) {
    int16_t* block = rec.blocks[b.place];
    start_block(block, decode_dc(m, b.component));
    const uint16_t mask = tvk_decode_ac_block(block, m.cache);
    // With keep false the block is still decoded, so the bit cache moves past it, but it is not
    // transformed and nothing is output (alpha with no plane to go to).
    if (keep) queue_transform(s, block, mask);
}

// Plain form: DC, then either the end of block (a flat block) or the AC codes.
[[gnu::always_inline]] inline void decode_block_plain(tvk_decoder_slice_state* s, macroblock_state& m,
                                                      slice_record& rec, const coded_block& b, bool keep) {
    int16_t* block = rec.blocks[b.place];
    const int dc = decode_dc(m, b.component);
    m.cache.ensure();
    // The AC part opens with the end of block, so the block is flat at its DC and is filled
    // directly instead of transformed.
    if (m.cache.peek(4) == tvk_end_of_block_bits) {
        m.cache.consume(4);
        if (keep) s->functions.dc_fill(block, dc);
        return;
    }
    // Otherwise the AC decoder reads the codes up to and including their end of block.
    start_block(block, dc);
    const uint16_t mask = tvk_decode_ac_block(block, m.cache);
    if (keep) queue_transform(s, block, mask);
}

// Block prefixes: 0 full block, 10 empty (flat at the predictor), 11 DC only.
[[gnu::always_inline]] inline void decode_block_prefixed(tvk_decoder_slice_state* s, macroblock_state& m,
                                                         slice_record& rec, const coded_block& b, bool keep) {
    m.cache.ensure();
    // Bit 0 of the peek is the first stream bit. A first bit of 0 means a full block and uses one
    // bit. Otherwise both bits are consumed: value 1 (10) keeps the predictor with no DC code, and
    // value 3 (11) decodes a DC difference.
    const uint32_t prefix = m.cache.peek(2);
    if ((prefix & 1) == 0) {
        m.cache.consume(1);
        decode_full_block(s, m, rec, b, keep);
        return;
    }
    m.cache.consume(2);
    const int dc = prefix == 1 ? m.dc(b.component) : decode_dc(m, b.component);
    if (keep) s->functions.dc_fill(rec.blocks[b.place], dc);
}

inline void fill_flat(tvk_decoder_slice_state* s, slice_record& rec, const coded_block* blocks, int count) {
    for (int i = 0; i < count; ++i) {
        // Each block is filled flat at its component's current predictor. This reads
        // rec.predictors, so macroblock_state must have been stored first.
        s->functions.dc_fill(rec.blocks[blocks[i].place], block_dc(rec, blocks[i].component));
    }
}

inline void finish_macroblock(tvk_decoder_slice_state* s, slice_record& rec) {
    if (s->block_count != 0) {
        // All blocks queued for the macroblock go through the inverse transform in one call, with
        // their row masks and the dequant matrix.
        s->functions.idct_list(static_cast<int>(s->block_count), s->block_list, s->row_masks, rec.dequant);
        s->block_count = 0;
    }
    // The optional chroma conversion runs after the transform and before the writers read rec.out.
    if (s->functions.chroma_444_to_422 != nullptr) s->functions.chroma_444_to_422(&rec.out);
    // alpha_writer is null when the caller gave no alpha plane.
    s->colour_writer(&rec.out);
    if (s->alpha_writer != nullptr) s->alpha_writer(&rec.out);
}

// Picks the writers for what remains of the row and moves on by one macroblock.
inline void advance(tvk_decoder_slice_state* s, slice_record& rec) {
    // min stops columns from wrapping below zero on a partial last macroblock: 8 columns left
    // becomes 0.
    rec.out.columns -= std::min<uint32_t>(rec.out.columns, 16);
    // With fewer than 16 columns left, the next macroblock is partial (or the loop ends at 0), so
    // the partial writers take over. Only full alpha or fill writers are swapped, so a null alpha
    // writer stays null.
    if (rec.out.columns < 16) {
        s->colour_writer = s->functions.colour_partial;
        if (s->alpha_writer == s->functions.alpha_full) s->alpha_writer = s->functions.alpha_partial;
        if (s->alpha_writer == s->functions.fill_full) s->alpha_writer = s->functions.fill_partial;
    }
}

template <bool Prefixes>
[[gnu::always_inline]] inline void decode_block(tvk_decoder_slice_state* s, macroblock_state& m, slice_record& rec,
                                                const coded_block& b, bool keep) {
    if (Prefixes) {
        decode_block_prefixed(s, m, rec, b, keep);
    } else {
        decode_block_plain(s, m, rec, b, keep);
    }
}

// The colour blocks of a layout in coding order, by their count (6: 4:2:0, 8: 4:2:2, 12: 4:4:4).
template <int ColourBlocks>
constexpr const coded_block* colour_blocks_of() {
    if constexpr (ColourBlocks == 6) return blocks_420;
    if constexpr (ColourBlocks == 8) return blocks_422;
    return blocks_444;
}

// One macroblock, its layout known at compile time: every block's place and DC table are constants.
template <bool Prefixes, int ColourBlocks>
void decode_macroblock(tvk_decoder_slice_state* s, slice_record& rec, bool skip_block_mode) {
    // The bit cache and predictors are updated in this local copy and stored back once on each
    // path, before finish_macroblock.
    macroblock_state m(s->cache, rec);
    constexpr const coded_block* colour = colour_blocks_of<ColourBlocks>();
#pragma GCC unroll 12
    for (int i = 0; i < ColourBlocks; ++i) decode_block<Prefixes>(s, m, rec, colour[i], true);
    if (rec.alpha_coded) {
        bool flat = false;
        if (skip_block_mode) {
            m.cache.ensure();
            // Skip-block form only: one bit per macroblock, 1 when all four alpha blocks are flat
            // at their predictors and carry no codes.
            flat = m.cache.read(1) == 1;
        }
        if (flat) {
            // Stored before fill_flat, which reads rec.predictors.
            m.store(s->cache, rec);
            if (rec.alpha_stored) fill_flat(s, rec, blocks_alpha, 4);
        } else {
            // Alpha blocks use the same prefix mode as the colour blocks. They are decoded even
            // when not stored, so the bit position stays right.
            for (const coded_block& b : blocks_alpha) decode_block<Prefixes>(s, m, rec, b, rec.alpha_stored);
            m.store(s->cache, rec);
        }
    } else {
        m.store(s->cache, rec);
    }
    finish_macroblock(s, rec);
    advance(s, rec);
}

void decode_skipped_macroblock(tvk_decoder_slice_state* s, slice_record& rec) {
    // Reads no bits: every colour block, and alpha when stored, is flat at its predictor, and the
    // predictors do not change.
    fill_flat(s, rec, rec.colour_blocks, rec.colour_block_count);
    if (rec.alpha_coded && rec.alpha_stored) fill_flat(s, rec, blocks_alpha, 4);
    finish_macroblock(s, rec);
    advance(s, rec);
}

// A skip run: 00000 per 31 macroblocks, then order-0 Exp-Golomb. False when it is longer than the
// macroblocks left in the row.
bool decode_skip_run(tvk_bit_cache* cache, uint32_t macroblocks_left, uint32_t* run) {
    uint32_t n = 0;
    for (;;) {
        cache->ensure();
        // Five zero bits make a 31-macroblock chunk. The check after each chunk stops an overlong
        // or damaged run of zeros early.
        if (cache->peek(5) != 0) break;
        cache->consume(5);
        n += tvk_max_skip_run_chunk;
        if (n > macroblocks_left || cache->damaged) return false;
    }
    // peek(5) is nonzero here, so zeros is 0..4 and the Exp-Golomb part is 0..30. Example: stream
    // 0 0 1 followed by suffix bits 0 1 (LSB-first, value 2) gives 3 + 2 = 5; 00000 followed by 1
    // gives 31.
    const int zeros = std::countr_zero(cache->peek(5));
    cache->consume(zeros + 1);
    n += (1u << zeros) - 1 + cache->read(zeros);
    *run = n;
    // macroblocks_left counts a partial macroblock too: 40 columns left gives 3.
    return n <= macroblocks_left;
}

// One macroblock row of `columns` pixels and `lines` lines at rec.out.planes.
template <bool SkipBlock, int ColourBlocks>
bool decode_row_of(tvk_decoder_slice_state* s, slice_record& rec, uint32_t columns, uint32_t lines) {
    rec.out.columns = columns;
    rec.out.lines = lines;
    const bool full = columns >= 16;
    s->colour_writer = full ? s->functions.colour_full : s->functions.colour_partial;
    s->alpha_writer = nullptr;
    // An alpha writer runs only when plane 2 exists: the alpha writers for coded alpha, the fill
    // writers otherwise.
    if (rec.out.planes[2] != nullptr) {
        if (rec.alpha_coded) {
            s->alpha_writer = full ? s->functions.alpha_full : s->functions.alpha_partial;
        } else {
            s->alpha_writer = full ? s->functions.fill_full : s->functions.fill_partial;
        }
    }
    // Predictors restart at 1024 at the start of every macroblock row.
    for (int16_t& p : rec.predictors) p = 1024;
    s->block_count = 0;
    while (rec.out.columns != 0) {
        if (SkipBlock) {
            uint32_t run = 0;
            if (!decode_skip_run(&s->cache, (rec.out.columns + 15) / 16, &run)) return false;
            for (uint32_t i = 0; i < run; ++i) decode_skipped_macroblock(s, rec);
            // A row can end on a skip run, with no block-form bit after it.
            if (rec.out.columns == 0) break;
            s->cache.ensure();
            // This bit picks the block form: 0 for block prefixes, 1 for plain blocks.
            if (s->cache.read(1) == 0) {
                decode_macroblock<true, ColourBlocks>(s, rec, true);
            } else {
                decode_macroblock<false, ColourBlocks>(s, rec, true);
            }
        } else {
            decode_macroblock<false, ColourBlocks>(s, rec, false);
        }
        // damaged is checked once per macroblock rather than on every read.
        if (s->cache.damaged) return false;
    }
    return true;
}

template <bool SkipBlock>
bool decode_row(tvk_decoder_slice_state* s, slice_record& rec, uint32_t columns, uint32_t lines) {
    // 8 colour blocks (4:2:2) is the default, matching the default in start_record.
    switch (rec.colour_block_count) {
        case 6: return decode_row_of<SkipBlock, 6>(s, rec, columns, lines);
        case 12: return decode_row_of<SkipBlock, 12>(s, rec, columns, lines);
        default: return decode_row_of<SkipBlock, 8>(s, rec, columns, lines);
    }
}

void start_record(const tvk_decoder* d, const tvk_decoder_job* job, slice_record& rec, bool short_dc) {
    // Zeroes the whole record, blocks and predictors included, before the fields below are set.
    std::memset(&rec, 0, sizeof(rec));
    std::memcpy(rec.dequant, d->dequant, sizeof(rec.dequant));
    rec.out.blocks = rec.blocks;
    for (int p = 0; p < 3; ++p) rec.out.strides[p] = job->strides[p];
    // Types other than 4:2:0 and the two 4:4:4 types take the 4:2:2 layout.
    switch (d->type) {
        case tvk_type_420:
            rec.colour_blocks = blocks_420;
            rec.colour_block_count = 6;
            break;
        case tvk_type_444:
        case tvk_type_444_alpha:
            rec.colour_blocks = blocks_444;
            rec.colour_block_count = 12;
            break;
        default:
            rec.colour_blocks = blocks_422;
            rec.colour_block_count = 8;
            break;
    }
    rec.alpha_coded = tvk_type_has_alpha(d->type);
    // Whether alpha is coded depends on the type, but it is stored only when the caller gave plane
    // 2.
    rec.alpha_stored = rec.alpha_coded && job->planes[2] != nullptr;
    rec.dc_shift = short_dc ? 3 : 0;
}

// Plane pointers of a job advanced by `lines` lines and `columns` pixels.
void place_planes(const tvk_decoder* d, const tvk_decoder_job* job, slice_record& rec, int64_t lines, int64_t columns) {
    // Bytes per pixel column: 2 for planes 0 and 1; 2 for plane 2 under P216, else 1. lines are
    // field lines when the strides are doubled.
    const int64_t bytes_per_pixel[3] = {2, 2, d->output_class == tvk_output_p216 ? 2 : 1};
    for (int p = 0; p < 3; ++p) {
        rec.out.planes[p] = job->planes[p] == nullptr
                                ? nullptr
                                : job->planes[p] + lines * job->strides[p] + columns * bytes_per_pixel[p];
    }
}

bool decode_slice(tvk_decoder* d, tvk_decoder_job* job, tvk_decoder_slice_state* s) {
    slice_record rec;
    // The plain form never uses short DC.
    start_record(d, job, rec, false);
    // The cache starts 24 bits into job->data, past the slice's 3-byte length field.
    s->cache.start(job->data, job->size, 24);
    const int64_t f = job->field;
    const int64_t height = d->height;
    const uint32_t width = static_cast<uint32_t>(d->width);
    // Slice job->index decodes macroblock rows index, index + 4, index + 8, and so on, of the
    // field. This loop covers full rows and full macroblock columns only.
    const int64_t full_rows_end = height / (16 * f) * (16 * f);
    int64_t r = job->index;
    for (; 16 * f * r < full_rows_end; r += 4) {
        place_planes(d, job, rec, 16 * r, 0);
        if (!decode_row<false>(s, rec, width / 16 * 16, 16)) return false;
    }
    // The partial last row goes to the slice whose turn it is. With f = 1 and height 1080,
    // full_rows_end is 1072 and row 67 goes to slice 3 with 8 lines. With f = 2 and height 1080,
    // row 33 goes to slice 1 with 12 field lines.
    if (height > 16 * f * r) {
        const uint32_t lines = static_cast<uint32_t>((height - full_rows_end) / f);
        place_planes(d, job, rec, 16 * r, 0);
        // With f = 2, a single leftover frame line gives 0 field lines, and nothing is decoded.
        if (lines != 0 && !decode_row<false>(s, rec, width / 16 * 16, lines)) return false;
    }
    if (s->cache.overrun()) return false;

    // Slice 3 ends with the right-edge column, one macroblock per row from the top. An encoder that
    // leaves it out ends the slice with at most its padding.
    const uint32_t edge = (width % 16) & ~1u;
    // edge is the leftover columns rounded down to even: width 1918 gives 14 and 1917 gives 12.
    // The column is decoded only when more than 32 bits of the slice are still unread.
    if (job->index == 3 && edge != 0 && uint64_t{job->size} * 8 - s->cache.position() > 32) {
        for (int64_t q = 0; 16 * f * q < height; ++q) {
            // Each edge macroblock covers up to 16 lines of macroblock row q; a row with 0 lines
            // is skipped.
            const uint32_t lines = static_cast<uint32_t>(std::min<int64_t>(16, (height - 16 * f * q) / f));
            if (lines == 0) continue;
            place_planes(d, job, rec, 16 * q, width / 16 * 16);
            if (!decode_row<false>(s, rec, edge, lines)) return false;
        }
    }
    return !s->cache.overrun();
}

bool decode_band(tvk_decoder* d, tvk_decoder_job* job, tvk_decoder_slice_state* s) {
    const uint32_t height = static_cast<uint32_t>(d->height);
    const uint32_t rows = (height + 15) / 16;
    uint32_t band_rows[4];
    // The rows are split into four bands, with later bands taking the remainders: 10 rows give 2,
    // 2, 3, 3, and 68 rows give 17 each.
    band_rows[0] = rows / 4;
    band_rows[1] = (rows - band_rows[0]) / 3;
    band_rows[2] = (rows - band_rows[0] - band_rows[1]) / 2;
    band_rows[3] = rows - band_rows[0] - band_rows[1] - band_rows[2];
    uint32_t first = 0;
    // first is the band's first row, the sum of the earlier bands.
    for (int i = 0; i < job->index; ++i) first += band_rows[i];

    uint64_t position = 0;  // byte offset of the next row record
    // A row record must have room for its 3-byte length, a length of at least 3 (it counts
    // itself), and no more than the bytes left.
    auto next_row = [&](uint32_t* length) {
        if (position + 3 > job->size) return false;
        *length = tvk_read_length24(job->data + position);
        return *length >= 3 && *length <= job->size - position;
    };
    uint32_t length = 0;
    // All jobs share the same data, so each job walks the length records from the start to reach
    // its band.
    for (uint32_t row = 0; row < first; ++row) {
        if (!next_row(&length)) return false;
        position += length;
    }
    slice_record rec;
    // short_dc applies only here, in the skip-block form.
    start_record(d, job, rec, d->short_dc != 0);
    for (uint32_t row = first; row < first + band_rows[job->index]; ++row) {
        if (!next_row(&length)) return false;
        s->cache.start(job->data + position, length, 24);
        place_planes(d, job, rec, int64_t{16} * row, 0);
        // Rows here span the full width, a partial last macroblock included, and at most 16 lines.
        if (!decode_row<true>(s, rec, static_cast<uint32_t>(d->width), std::min<uint32_t>(16, height - 16 * row)) ||
            s->cache.overrun()) {
            return false;
        }
        position += length;
    }
    return true;
}

void decoder_slice_job(job_thread*, void* job_arg, void*) {
    auto* job = static_cast<tvk_decoder_job*>(job_arg);
    tvk_decoder* d = job->decoder;
    // Each job uses the slice state of its own index, so jobs that run at once share no cache or
    // block list.
    tvk_decoder_slice_state* s = &d->slice_states[job->index];
    job->ok = d->skip_block ? decode_band(d, job, s) : decode_slice(d, job, s);
}

void set_quality(tvk_decoder* d, int q) {
    d->quality = static_cast<uint8_t>(q);
    // DC is dequantised by a fixed 16 and AC by (100 - q) times the intra matrix. q = 96 gives 4 *
    // 16 = 64 for k = 1; q = 100 makes every AC factor zero.
    d->dequant[0] = 16;
    for (int k = 1; k < 64; ++k) d->dequant[k] = static_cast<int16_t>((100 - q) * tvk_intra_quant_matrix[k]);
}

// Line bytes each plane must hold for the picture width.
bool planes_usable(const tvk_decoder* d, const uint8_t* plane0, int32_t stride0, const uint8_t* plane1, int32_t stride1,
                   const uint8_t* plane2, int32_t stride2, int output_class) {
    // pairs is the width rounded up to whole pixel pairs: width 1917 gives 959.
    const int64_t pairs = (int64_t{d->width} + 1) / 2;
    // Interleaved pictures double the strides.
    auto fits = [](int32_t stride, int64_t bytes) { return stride > 0 && stride >= bytes && stride <= max_stride; };
    if (plane0 == nullptr) return false;
    if (output_class == tvk_output_uyvy) {
        // UYVY: plane 0 needs 4 bytes per pair; the alpha plane needs 1 byte per pixel, rounded up
        // to whole pairs.
        return fits(stride0, 4 * pairs) && (plane2 == nullptr || fits(stride2, 2 * pairs));
    }
    if (output_class == tvk_output_p216) {
        // P216: plane 1 must exist and share plane 0's stride, and plane 0 and the 16-bit alpha
        // plane each need 4 bytes per pair. Strides are checked after rounding down to even.
        return plane1 != nullptr && stride1 == stride0 && fits(stride0 & ~1, 4 * pairs) &&
               (plane2 == nullptr || fits(stride2 & ~1, 4 * pairs));
    }
    // Any other output class is rejected.
    return false;
}

// Hands the jobs out (or runs them here without workers) and waits for all of them.
bool run_jobs(tvk_decoder* d) {
    // ok is cleared first, so a job that does not run counts as failed.
    for (tvk_decoder_job& job : d->jobs) job.ok = false;
    if (d->thread_count == 0) {
        // With no workers, the jobs run in order on the calling thread.
        for (tvk_decoder_job& job : d->jobs) decoder_slice_job(nullptr, &job, nullptr);
    } else {
        for (int i = 0; i < tvk_decoder_thread_count; ++i) {
            // Job i goes to thread i modulo thread_count, and every thread is waited on before any
            // result is read.
            job_thread_run(d->threads[i % d->thread_count], decoder_slice_job, &d->jobs[i], nullptr);
        }
        for (int t = 0; t < d->thread_count; ++t) job_thread_wait(d->threads[t]);
    }
    bool ok = true;
    // The picture succeeds only if every job succeeded.
    for (const tvk_decoder_job& job : d->jobs) ok = ok && job.ok;
    return ok;
}

// One field (rows of 2 frame lines, f = 2) or one whole picture (f = 1).
bool decode_field(tvk_decoder* d, const uint8_t* data, size_t size, uint8_t* const planes[3], const int32_t strides[3],
                  int field_index, int f, int output_class) {
    if (size < tvk_plain_header_size) return false;
    d->delta_picture = 0;
    d->skip_block = 0;
    d->short_dc = 0;
    // data[0] carries both quality and form. Below 50 it marks a delta picture at q = b + 50;
    // above the skip-block offset it marks the skip-block form at q = b - offset; otherwise q = b.
    const int b = data[0];
    int q = b;
    if (b < 50) {
        d->delta_picture = 1;  // decoded as a plain picture; no reconstruction from earlier pictures
        q = b + 50;
    } else if (b > tvk_skip_block_quality_offset) {
        d->skip_block = 1;
        q = b - tvk_skip_block_quality_offset;
    }
    // dequant is rebuilt only when the quality changes; it is kept across calls.
    if (q != d->quality) set_quality(d, q);

    for (tvk_decoder_slice_state& s : d->slice_states) {
        // Writers are chosen again for every slice state on each call, since output_class can
        // differ between calls.
        if (!tvk_select_output_writers(d->type, output_class, d->simd, &s.functions)) return false;
    }
    d->output_class = output_class;
    for (int i = 0; i < tvk_decoder_thread_count; ++i) {
        tvk_decoder_job& job = d->jobs[i];
        job.decoder = d;
        job.index = i;
        job.field = f;
        for (int p = 0; p < 3; ++p) {
            job.planes[p] = planes[p];
            job.strides[p] = strides[p];
        }
    }

    if (d->skip_block) {
        // A skip-block picture is always whole: it fills `height` lines, which planes meant for one
        // field do not hold.
        if (size < tvk_skip_block_header_size || f != 1) return false;
        // Short DC is on when either of the two low bits of byte 6 is set.
        d->short_dc = (data[6] & 3) != 0 ? 1 : 0;
        // All jobs share the data after the header; each job finds its band through the row
        // lengths.
        for (tvk_decoder_job& job : d->jobs) {
            job.field = 1;
            job.data = data + tvk_skip_block_header_size;
            job.size = static_cast<uint32_t>(size - tvk_skip_block_header_size);
        }
        return run_jobs(d);
    }

    // Plain form: four slices from byte 4, or for field 1 from the offset in the length field.
    uint64_t position = tvk_plain_header_size;
    // Field 1 starts at the offset stored at byte 1; an offset that points inside the header is
    // rejected.
    if (field_index == 1) {
        position = tvk_read_length24(data + 1);
        if (position < tvk_plain_header_size) return false;
    }
    // Slices follow one another. Each opens with its 24-bit length, which is at least 3 (it counts
    // itself), and must lie wholly within size.
    for (tvk_decoder_job& job : d->jobs) {
        if (position + 3 > size) return false;
        const uint32_t length = tvk_read_length24(data + position);
        if (length < 3 || length > size - position) return false;
        job.data = data + position;
        job.size = length;
        position += length;
    }
    return run_jobs(d);
}

bool usable(const tvk_decoder* d, const uint8_t* data, size_t size, int output_class) {
    return d != nullptr && d->initialised && data != nullptr && size <= max_picture_bytes &&
           (output_class == tvk_output_uyvy || output_class == tvk_output_p216);
}

}  // namespace

bool tvk_decoder_available() { return true; }

bool tvk_decoder_init(tvk_decoder* d, uint32_t type, int width, int height, bool keep_coefficients, bool progressive,
                      int thread_count) {
    if (d == nullptr) return false;
    // Zeroed first, so after any failure the decoder reads as uninitialised and
    // tvk_decoder_destroy returns at once.
    std::memset(static_cast<void*>(d), 0, sizeof(*d));
    // keep_coefficients must be false. A thread_count of 0 means the jobs run on the caller's
    // thread.
    if (!tvk_type_is_valid(type) || keep_coefficients || width < 1 || height < 1 || width > tvk_max_dimension ||
        height > tvk_max_dimension || thread_count < 0 || thread_count > tvk_decoder_thread_count) {
        return false;
    }
    d->type = type;
    d->width = width;
    d->height = height;
    d->progressive = progressive ? 1 : 0;
    d->whole_pictures = progressive;
    d->simd = true;
    // Quality starts at 96, so a first picture at quality 96 keeps this dequant matrix.
    set_quality(d, 96);
    for (int i = 0; i < thread_count; ++i) {
        d->threads[i] = job_thread_create(0, "tvkd");
        // If a thread cannot be created, the threads already made are destroyed and the decoder is
        // zeroed again.
        if (d->threads[i] == nullptr) {
            for (int j = 0; j < i; ++j) job_thread_destroy(d->threads[j]);
            std::memset(static_cast<void*>(d), 0, sizeof(*d));
            return false;
        }
    }
    d->thread_count = thread_count;
    d->initialised = true;
    return true;
}

void tvk_decoder_destroy(tvk_decoder* d) {
    if (d == nullptr || !d->initialised) return;
    // Each thread slot is passed to job_thread_destroy and cleared. Setting initialised to false
    // makes a second call return early.
    for (job_thread*& t : d->threads) {
        job_thread_destroy(t);
        t = nullptr;
    }
    d->initialised = false;
}

bool tvk_decoder_decode_field(tvk_decoder* d, const uint8_t* data, size_t size, uint8_t* plane0, int32_t stride0,
                              uint8_t* plane1, int32_t stride1, uint8_t* plane2, int32_t stride2, int field_index,
                              int output_class) {
    if (!usable(d, data, size, output_class) || (field_index != 0 && field_index != 1) ||
        !planes_usable(d, plane0, stride0, plane1, stride1, plane2, stride2, output_class)) {
        return false;
    }
    // Plane 1 is used only by P216; for UYVY it is passed on as null whatever the caller gave.
    uint8_t* const planes[3] = {plane0, output_class == tvk_output_p216 ? plane1 : nullptr, plane2};
    const int32_t strides[3] = {stride0, stride1, stride2};
    // f is 1 for a decoder set up for whole pictures, 2 otherwise.
    return decode_field(d, data, size, planes, strides, field_index, d->whole_pictures ? 1 : 2, output_class);
}

bool tvk_decoder_decode_picture(tvk_decoder* d, const uint8_t* data, size_t size, uint8_t* plane0, int32_t stride0,
                                uint8_t* plane1, int32_t stride1, uint8_t* plane2, int32_t stride2, int output_class) {
    if (!usable(d, data, size, output_class) || size < tvk_plain_header_size ||
        !planes_usable(d, plane0, stride0, plane1, stride1, plane2, stride2, output_class)) {
        return false;
    }
    uint8_t* const planes[3] = {plane0, output_class == tvk_output_p216 ? plane1 : nullptr, plane2};
    // Decoded as one whole picture when the field-1 offset at byte 1 equals the plain header size,
    // or when the quality byte marks the skip-block form. The detected kind is kept in
    // d->progressive.
    if (tvk_read_length24(data + 1) == tvk_plain_header_size || data[0] > tvk_skip_block_quality_offset) {
        d->progressive = 1;
        const int32_t strides[3] = {stride0, stride1, stride2};
        return decode_field(d, data, size, planes, strides, 0, 1, output_class);
    }
    d->progressive = 0;
    // Interlaced: field 0 fills the even lines and field 1 the odd lines, both with doubled
    // strides, and field 1 starts one stride into each plane.
    const int32_t doubled[3] = {2 * stride0, 2 * stride1, 2 * stride2};
    if (!decode_field(d, data, size, planes, doubled, 0, 2, output_class)) return false;
    uint8_t* const second[3] = {plane0 + stride0, planes[1] != nullptr ? planes[1] + stride1 : nullptr,
                                plane2 != nullptr ? plane2 + stride2 : nullptr};
    return decode_field(d, data, size, second, doubled, 1, 2, output_class);
}
