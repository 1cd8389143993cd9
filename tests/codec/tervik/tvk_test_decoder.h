// A small, slow reference reader of Tervik pictures for the encoder's tests and benchmark: walks the
// bitstream bit by bit straight from the format description, dequantises in floating point and runs a
// floating-point inverse DCT. Every read is bounds-checked; malformed input gives false.
// Types 0, 2 and 7; plain (one field at a time) and skip-block forms.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tervik/tvk_code_tables.h"

namespace tvk_test {

// The decoded planes; chroma height equals the luma height except for type 0, where allocate
// halves it.
struct decoded_picture {
    int width = 0, height = 0;
    int chroma_width = 0, chroma_height = 0;
    // The quality after the header's offset is removed, in 50..100 for plain pictures.
    int quality = 0;
    bool skip_block = false;
    // Read from the skip-block header only; plain pictures leave it false.
    bool short_dc = false;
    // 11-bit samples (0..2047), clamped.
    std::vector<int16_t> y, cb, cr, alpha;
};

// How a coded picture was laid out, for tests that look inside.
struct picture_layout {
    // Byte lengths in reading order: four slices per field for plain pictures, one entry per
    // macroblock row for skip-block pictures.
    std::vector<size_t> slice_or_row_lengths;
    int coded_macroblocks = 0;
    int skipped_macroblocks = 0;
};

// Reads bits least significant first within each byte; `pos_` counts bits from the start of
// `data`.
class bit_source {
public:
    // `size` is the end bound in bytes and reading begins at `byte_offset`, so a reader can be
    // confined to one slice.
    bit_source(const uint8_t* data, size_t size, size_t byte_offset)
        : data_(data), size_(size), pos_(byte_offset * 8) {}
    int bit() {
        // Reading past the end returns 0 and sets a sticky flag; callers check failed() after
        // their reads.
        if (pos_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        const int b = (data_[pos_ / 8] >> (pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    // The first bit read becomes bit 0: bits 1, 0, 1 give 5.
    uint32_t bits_lsb(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(bit()) << i;
        return v;
    }
    // Rounds up to the next byte boundary: bit 13 becomes 16, bit 16 stays.
    void align() { pos_ = (pos_ + 7) / 8 * 8; }
    size_t byte_position() const { return pos_ / 8; }
    bool failed() const { return failed_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    bool failed_ = false;
};

namespace detail {

// Reads one code of `table` (MSB-first strings) bit by bit; -1 when no code matches within 16 bits.
// Codes are looked up by (1 << length) + code, which numbers every (length, code) pair uniquely.
template <const auto& Table>
int read_code(bit_source& in) {
    // 2^17 slots cover every key (1 << length) + code for lengths up to 16; each slot holds the
    // code's position in the table, or -1.
    static const std::vector<int16_t> index = [] {
        std::vector<int16_t> v(1 << 17, -1);
        int16_t i = 0;
        for (const tvk_code& c : Table) v[(1u << c.length) + c.code] = i++;
        return v;
    }();
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        // Codes are built most significant bit first, unlike bits_lsb.
        code = code << 1 | static_cast<uint32_t>(in.bit());
        const int found = index[(1u << length) + code];
        if (found >= 0) return found;
        // A failed read only yields zeros, so stop at once instead of matching on them.
        if (in.failed()) return -1;
    }
    return -1;
}

inline bool read_dc(bit_source& in, bool luma, int* difference) {
    const int size = luma ? read_code<tvk_dc_size_codes_luma>(in) : read_code<tvk_dc_size_codes_chroma>(in);
    if (size < 0) return false;
    if (size == 0) {
        *difference = 0;
        return !in.failed();
    }
    const int v = static_cast<int>(in.bits_lsb(size));
    *difference = (v >> (size - 1)) & 1 ? v : v - ((1 << size) - 1);
    return !in.failed();
}

// AC codes up to the end of block, into zig-zag positions 1..63 of `zigzag`.
inline bool read_ac(bit_source& in, int* zigzag) {
    struct entry {
        int run, level;  // run -1: end of block, -2: escape
    };
    static const std::vector<entry> codes = [] {
        // run -3 marks slots that hold no code.
        std::vector<entry> v(1 << 17, entry{-3, 0});
        for (const tvk_run_level_code& c : tvk_run_level_codes) v[(1u << c.length) + c.code] = {c.run, c.level};
        v[(1u << tvk_end_of_block_code.length) + tvk_end_of_block_code.code] = {-1, 0};
        v[(1u << tvk_escape_code.length) + tvk_escape_code.code] = {-2, 0};
        return v;
    }();
    int position = 0;
    for (;;) {
        uint32_t code = 0;
        const entry* found = nullptr;
        for (int length = 1; length <= 16 && found == nullptr; ++length) {
            code = code << 1 | static_cast<uint32_t>(in.bit());
            const entry& e = codes[(1u << length) + code];
            if (e.run != -3) found = &e;
        }
        if (found == nullptr || in.failed()) return false;
        if (found->run == -1) return true;
        int run, level;
        if (found->run == -2) {
            // Escape: a 6-bit run, then a 12-bit level biased by 2048, so 2049 reads as 1 and 0 as
            // -2048.
            run = static_cast<int>(in.bits_lsb(6));
            level = static_cast<int>(in.bits_lsb(12)) - 2048;
        } else {
            run = found->run;
            // The bit after the code is the sign; 1 makes the level negative.
            level = in.bit() ? -found->level : found->level;
        }
        // The run counts the skipped zeros, so the first coefficient lands at run + 1 and the DC
        // slot 0 is never written here.
        position += run + 1;
        // A position past 63 means the block is malformed.
        if (position > 63 || in.failed()) return false;
        zigzag[position] = level;
    }
}

// A separable 2-D inverse DCT with the orthonormal basis (√(1/8) for frequency 0, 1/2 otherwise):
// rows first, then columns.
inline void inverse_dct(const double* coefficients, double* samples) {
    static const std::vector<double> basis = [] {
        std::vector<double> b(64);
        for (int u = 0; u < 8; ++u) {
            for (int x = 0; x < 8; ++x) {
                const double c = u == 0 ? std::sqrt(0.125) : 0.5;
                b[u * 8 + x] = c * std::cos((2 * x + 1) * u * M_PI / 16);
            }
        }
        return b;
    }();
    double tmp[64];
    for (int v = 0; v < 8; ++v) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += basis[u * 8 + x] * coefficients[v * 8 + u];
            tmp[v * 8 + x] = s;
        }
    }
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += basis[v * 8 + y] * tmp[v * 8 + x];
            samples[y * 8 + x] = s;
        }
    }
}

class picture_reader {
public:
    picture_reader(decoded_picture* out, uint32_t type, int quality, bool short_dc)
        : out_(out), type_(type), quality_(quality), short_dc_(short_dc) {}

    // One macroblock's block list in coding order: block index (0-3 Y, 4-11 chroma, 12-15 alpha).
    std::vector<int> order() const {
        if (type_ == 0) return {0, 1, 2, 3, 4, 8};
        if (type_ == 2) return {0, 1, 2, 3, 4, 8, 5, 9};
        return {0, 1, 2, 3, 4, 8, 5, 9, 12, 13, 14, 15};
    }

    void reset_predictors() {
        // Predictors start at mid-scale: 1024 for 11-bit DC, or 128 with short DC, which place
        // multiplies by 8.
        for (int& p : predictors_) p = short_dc_ ? 128 : 1024;
    }

    // A block whose DC is `dc` (coded scale) and AC in zig-zag order, placed into the picture.
    void place(int block, int mbx, int mby, int dc, const int* zigzag) {
        double coefficients[64] = {};
        // With this basis a DC coefficient c gives every sample c / 8, so 8 × 1024 puts a flat
        // block at 1024.
        coefficients[0] = 8.0 * (short_dc_ ? dc * 8 : dc);
        for (int p = 1; p < 64; ++p) {
            const int k = tvk_zigzag_scan[p];
            // Dequantises against the natural-order index k: quality 90, matrix 16 and level 3
            // give 8 × 3 × 10 × 16 / 16 = 240.
            coefficients[k] = 8.0 * zigzag[p] * (100 - quality_) * tvk_intra_quant_matrix[k] / 16.0;
        }
        double samples[64];
        inverse_dct(coefficients, samples);
        std::vector<int16_t>* plane = &out_->y;
        int plane_width = out_->width, plane_height = out_->height, x0 = mbx * 16, y0 = mby * 16;
        // Y and alpha blocks fill one quadrant each: bit 0 of the index selects the right half and
        // bit 1 the bottom half.
        if (block < 4 || block >= 12) {
            plane = block < 4 ? &out_->y : &out_->alpha;
            x0 += (block & 1) * 8;
            y0 += ((block >> 1) & 1) * 8;
        } else {
            // Blocks 4..7 go to Cb and 8..11 to Cr, each 8 chroma columns wide per macroblock.
            plane = block < 8 ? &out_->cb : &out_->cr;
            plane_width = out_->chroma_width;
            plane_height = out_->chroma_height;
            x0 = mbx * 8;
            // Type 0 has one chroma block per component per macroblock; the other types stack
            // index & 3 = 0 above 1 in a 16-row chroma macroblock.
            y0 = type_ == 0 ? mby * 8 : mby * 16 + ((block & 3) * 8);
        }
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Samples beyond the picture edge of a partial macroblock are dropped.
                if (x0 + x >= plane_width || y0 + y >= plane_height) continue;
                // Rounds half up and clamps to 0..2047.
                const double v = std::floor(samples[y * 8 + x] + 0.5);
                (*plane)[static_cast<size_t>(y0 + y) * plane_width + x0 + x] = static_cast<int16_t>(v < 0      ? 0
                                                                                                    : v > 2047 ? 2047
                                                                                                               : v);
            }
        }
    }

    // Y blocks map to predictor 0, Cb to 1, Cr to 2 and alpha to 3.
    static int component(int block) { return block >> 2; }
    // Alpha blocks use the luma DC size codes, like Y.
    static bool luma(int block) { return block < 4 || block >= 12; }

    bool full_block(bit_source& in, int block, int mbx, int mby, bool with_ac) {
        int difference = 0;
        if (!read_dc(in, luma(block), &difference)) return false;
        int& predictor = predictors_[component(block)];
        // The coded difference is subtracted, and the predictor carries over to the next block of
        // the same component.
        predictor -= difference;
        int zigzag[64] = {};
        // Without AC the block is DC only and all AC coefficients stay zero.
        if (with_ac && !read_ac(in, zigzag)) return false;
        place(block, mbx, mby, predictor, zigzag);
        return true;
    }

    // A flat block at the component's current predictor; the predictor is left unchanged.
    void flat_block(int block, int mbx, int mby) {
        const int zigzag[64] = {};
        place(block, mbx, mby, predictors_[component(block)], zigzag);
    }

    bool plain_macroblock(bit_source& in, int mbx, int mby) {
        for (int b : order()) {
            if (!full_block(in, b, mbx, mby, true)) return false;
        }
        return true;
    }

    bool skip_block_macroblock(bit_source& in, int mbx, int mby) {
        // A leading 1 codes every block in full with no per-block prefix.
        const bool no_prefixes = in.bit() != 0;
        const std::vector<int> blocks = order();
        const bool alpha = type_ == 7;
        // For type 7 the last four blocks are alpha and are not counted as colour.
        const size_t colour = alpha ? blocks.size() - 4 : blocks.size();
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Before the first alpha block one bit can make all four alpha blocks flat, which ends
            // the macroblock.
            if (alpha && i == colour && in.bit()) {
                for (size_t j = colour; j < blocks.size(); ++j) flat_block(blocks[j], mbx, mby);
                break;
            }
            const int b = blocks[i];
            // Prefix 0 codes the block in full, 10 makes it flat and 11 codes its DC only.
            if (no_prefixes || in.bit() == 0) {
                if (!full_block(in, b, mbx, mby, true)) return false;
            } else if (in.bit() == 0) {
                flat_block(b, mbx, mby);
            } else if (!full_block(in, b, mbx, mby, false)) {
                return false;
            }
        }
        return !in.failed();
    }

    // A skipped macroblock leaves every block flat at the current predictors.
    void skipped_macroblock(int mbx, int mby) {
        for (int b : order()) flat_block(b, mbx, mby);
    }

private:
    decoded_picture* out_;
    uint32_t type_;
    int quality_;
    bool short_dc_;
    // Overwritten by reset_predictors at the start of every row in both decode functions.
    int predictors_[4] = {1024, 1024, 1024, 1024};
};

inline void allocate(decoded_picture* out, int width, int height, uint32_t type) {
    out->width = width;
    out->height = height;
    // Chroma width is half the width rounded up: 33 gives 17.
    out->chroma_width = (width + 1) / 2;
    // Only type 0 halves the chroma height.
    out->chroma_height = type == 0 ? (height + 1) / 2 : height;
    out->y.assign(static_cast<size_t>(width) * height, 0);
    // An alpha plane exists only for type 7.
    out->alpha.assign(type == 7 ? static_cast<size_t>(width) * height : 0, 0);
    out->cb.assign(static_cast<size_t>(out->chroma_width) * out->chroma_height, 0);
    // Cr takes Cb's size and zero fill.
    out->cr = out->cb;
}

// A 24-bit little-endian value.
inline uint32_t read24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

}  // namespace detail

// One field (or progressive frame) of a plain picture: field 0's slices start after the 4-byte header,
// field 1's at the offset in the header's length field.
inline bool decode_plain(const uint8_t* data, size_t size, int width, int height, uint32_t type, int field,
                         decoded_picture* out, picture_layout* layout = nullptr) {
    // A first byte above 100 marks a skip-block picture.
    if (size < 4 || data[0] > 100) return false;
    detail::allocate(out, width, height, type);
    // A stored value below 50 has 50 added: 40 decodes as quality 90.
    out->quality = data[0] >= 50 ? data[0] : data[0] + 50;
    // Bytes 1..3 of the header hold field 1's starting offset.
    size_t offset = field == 0 ? 4 : detail::read24(data + 1);
    detail::picture_reader reader(out, type, out->quality, false);
    // `rows` counts partial macroblock rows; `whole` counts only complete 16-column macroblocks.
    const int rows = (height + 15) / 16, whole = width / 16;
    for (int slice = 0; slice < 4; ++slice) {
        if (offset + 3 > size) return false;
        const size_t length = detail::read24(data + offset);
        // Each slice starts with its own 3-byte length, which counts those 3 bytes.
        if (length < 3 || offset + length > size) return false;
        if (layout) layout->slice_or_row_lengths.push_back(length);
        // The bit reader is bounded by the slice end and starts after the length.
        bit_source in(data, offset + length, offset + 3);
        // Slice s holds rows s, s + 4, s + 8 and so on: with 6 rows, slice 1 holds rows 1 and 5.
        for (int row = slice; row < rows; row += 4) {
            reader.reset_predictors();
            for (int mbx = 0; mbx < whole; ++mbx) {
                if (!reader.plain_macroblock(in, mbx, row)) return false;
                if (layout) ++layout->coded_macroblocks;
            }
        }
        // A partial right-hand column, if there is one, is coded at the end of slice 3, one
        // macroblock per row with fresh predictors.
        if (slice == 3 && width % 16 != 0) {
            for (int row = 0; row < rows; ++row) {
                reader.reset_predictors();
                if (!reader.plain_macroblock(in, whole, row)) return false;
                if (layout) ++layout->coded_macroblocks;
            }
        }
        in.align();
        if (in.byte_position() != offset + length) return false;  // the slice holds exactly its macroblocks
        offset += length;
    }
    return true;
}

inline bool decode_skip_block(const uint8_t* data, size_t size, int width, int height, uint32_t type,
                              decoded_picture* out, picture_layout* layout = nullptr) {
    // The skip-block header is 8 bytes.
    if (size < 8 || data[0] <= 100) return false;
    detail::allocate(out, width, height, type);
    out->skip_block = true;
    // The stored quality is offset by 100: 190 gives 90.
    out->quality = data[0] - 100;
    // Short DC is on when either of the two low bits of byte 6 is set.
    out->short_dc = (data[6] & 3) != 0;
    detail::picture_reader reader(out, type, out->quality, out->short_dc);
    const int rows = (height + 15) / 16, columns = (width + 15) / 16;
    size_t offset = 8;
    for (int row = 0; row < rows; ++row) {
        if (offset + 3 > size) return false;
        const size_t length = detail::read24(data + offset);
        if (length < 3 || offset + length > size) return false;
        if (layout) layout->slice_or_row_lengths.push_back(length);
        bit_source in(data, offset + length, offset + 3);
        reader.reset_predictors();
        int column = 0;
        while (column < columns) {
            uint32_t run = 0;
            for (;;) {
                int zeros = 0;
                while (zeros < 5 && in.bit() == 0 && !in.failed()) ++zeros;
                if (in.failed()) return false;
                if (zeros == 5) {
                    run += 31;
                    continue;
                }
                const uint32_t suffix = in.bits_lsb(zeros);
                run += (1u << zeros) - 1 + suffix;
                break;
            }
            // Skipped macroblocks fill from the current column, stopping at the row's end.
            for (uint32_t i = 0; i < run && column < columns; ++i, ++column) reader.skipped_macroblock(column, row);
            if (layout) layout->skipped_macroblocks += static_cast<int>(run);
            // A row may end on a run with no coded macroblock after it.
            if (column >= columns) break;
            if (!reader.skip_block_macroblock(in, column, row)) return false;
            if (layout) ++layout->coded_macroblocks;
            ++column;
        }
        in.align();
        if (in.failed() || in.byte_position() != offset + length) return false;
        offset += length;
    }
    // The rows must use the whole buffer, with no bytes left over.
    return offset == size;
}

// PSNR of two 8-bit planes (255 peak); 99 for identical planes.
inline double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    // count / sum is 1 / MSE, so an MSE of 1 gives 10 × log10(65025) ≈ 48.13.
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
}

// Divides an 11-bit sample by 8, rounding half up and capping at 255: 1020 gives 128, and 2047
// gives 256, capped to 255.
inline uint8_t to_8bit(int16_t v) { return static_cast<uint8_t>((v + 4) >> 3 > 255 ? 255 : (v + 4) >> 3); }

}  // namespace tvk_test
