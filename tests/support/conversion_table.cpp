/*
 * Checks a pixel conversion against itself over many picture sizes and memory layouts. For each
 * width and height, run_conversion_table draws reproducible random source and destination
 * contents. It builds one picture of guarded planes per layout through make_picture and
 * plane_options, and passes it to run_and_check. The plain call on the packed reference layout
 * runs first, and its output and result become the expectation. Every later call, fast or plain,
 * must keep sources and canaries intact and reproduce that expectation; the first failure ends the
 * table.
 */
#include "tests/support/conversion_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/emulation.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

// reference is the packed picture whose plain call sets the expectation; packed_tight puts the end
// of each plane against the protected page.
enum class layout_kind { reference, packed_tight, padded, bottom_up };

const char* kind_name(layout_kind k) {
    switch (k) {
        case layout_kind::reference: return "packed";
        case layout_kind::packed_tight: return "packed, ending at the protected page";
        case layout_kind::padded: return "padded";
        case layout_kind::bottom_up: return "bottom-up";
    }
    return "?";
}

// salt drives the stride and offset choices, so they vary from one size and one plane to the next.
struct layout {
    layout_kind kind = layout_kind::reference;
    bool src_aligned = true;  // padded layouts: which alignment instance the sides ask for
    bool dst_aligned = true;
    unsigned salt = 0;
};

// Rounds up to a multiple of 16: 17 becomes 32, and 32 stays 32.
int64_t round_up16(int64_t n) { return (n + 15) / 16 * 16; }

// A stride longer than the packed row and a multiple of `multiple`; a multiple of 16 for an aligned side,
// never one otherwise.
int64_t padded_stride(int64_t packed, int multiple, bool aligned, unsigned salt) {
    // Aligned: one or two spare 16-byte blocks past the rounded row, so packed 10 gives 32 for an
    // even salt and 48 for an odd one.
    if (aligned) return round_up16(packed) + 16 * (1 + salt % 2);
    const int64_t m = multiple > 0 ? multiple : 1;
    // Unaligned: the next multiple of m from packed + 1 + salt % 13. For packed 10, m 2 and salt 5
    // this gives 16, which the next step moves to 18 because 16 is a multiple of 16.
    int64_t s = (packed + 1 + salt % 13 + m - 1) / m * m;
    if (s % 16 == 0) s += m;
    return s;
}

guarded_plane::options plane_options(const plane_shape& shape, const layout& l, bool aligned_side, unsigned salt) {
    guarded_plane::options o;
    o.used_row_bytes = shape.used_row_bytes;
    o.rows = shape.rows;
    o.stride = static_cast<int>(shape.packed_row_bytes);
    switch (l.kind) {
        case layout_kind::reference: break;
        case layout_kind::packed_tight: o.end_at_guard = true; break;
        case layout_kind::padded:
            o.stride =
                static_cast<int>(padded_stride(shape.packed_row_bytes, shape.stride_multiple, aligned_side, salt));
            // An unaligned side starts 1 to 15 bytes past a 16-byte boundary.
            o.offset = aligned_side ? 0 : static_cast<int>(1 + salt % 15);
            break;
        case layout_kind::bottom_up:
            // Negative stride: packed for an even salt, unaligned padded for an odd one.
            o.stride = -static_cast<int>(
                salt % 2 == 0 ? shape.packed_row_bytes
                              : padded_stride(shape.packed_row_bytes, shape.stride_multiple, false, salt));
            o.offset = static_cast<int>(salt % 16);
            break;
    }
    return o;
}

struct picture {
    std::vector<guarded_plane> src, dst;
    picture_args args;
};

// The args keep raw plane pointers, which stay valid as the vectors grow because moving a
// guarded_plane hands over its mapping. Source i gets salt + 3i and destination i gets salt + 7 +
// 5i, so the planes of one picture differ.
picture make_picture(const picture_shape& shape, const layout& l, int width, int height) {
    picture p;
    p.args.width = width;
    p.args.height = height;
    for (size_t i = 0; i < shape.src.size(); ++i) {
        p.src.emplace_back(plane_options(shape.src[i], l, l.src_aligned, l.salt + 3 * static_cast<unsigned>(i)));
        p.args.src.push_back(p.src.back().data());
        p.args.src_stride.push_back(p.src.back().stride());
    }
    for (size_t i = 0; i < shape.dst.size(); ++i) {
        p.dst.emplace_back(plane_options(shape.dst[i], l, l.dst_aligned, l.salt + 7 + 5 * static_cast<unsigned>(i)));
        p.args.dst.push_back(p.dst.back().data());
        p.args.dst_stride.push_back(p.dst.back().stride());
    }
    return p;
}

std::string describe(const std::string& name, const char* which, const layout& l, const picture& p) {
    std::ostringstream s;
    s << name << " (" << which << ") " << p.args.width << "x" << p.args.height << ", " << kind_name(l.kind);
    s << ", source strides";
    for (size_t i = 0; i < p.src.size(); ++i) {
        // The value after @ is the address of row 0 modulo 16.
        s << " " << p.src[i].stride() << "@" << (reinterpret_cast<uintptr_t>(p.src[i].data()) & 15);
    }
    s << ", destination strides";
    for (size_t i = 0; i < p.dst.size(); ++i) {
        s << " " << p.dst[i].stride() << "@" << (reinterpret_cast<uintptr_t>(p.dst[i].data()) & 15);
    }
    return s.str();
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int64_t row_bytes) {
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            std::ostringstream s;
            // Splits the flat index into row and byte: row_bytes 6 and index 14 give row 2 byte 2,
            // and a row_bytes of 0 reports the flat index.
            s << "row " << (row_bytes ? static_cast<int64_t>(i) / row_bytes : 0) << " byte "
              << (row_bytes ? static_cast<int64_t>(i) % row_bytes : static_cast<int64_t>(i)) << ": got " << int(got[i])
              << ", want " << int(want[i]);
            return s.str();
        }
    }
    // Reached when the common prefix matches.
    return "sizes differ";
}

struct expected {
    std::vector<std::vector<uint8_t>> dst;
    int64_t result = 0;
};

// Runs one call on a picture prepared with the given contents; returns an empty string or the failure.
std::string run_and_check(const conversion_case& conv, const conversion_call& call, const char* which, const layout& l,
                          picture& p, const std::vector<std::vector<uint8_t>>& src,
                          const std::vector<std::vector<uint8_t>>& dst_initial, expected* want) {
    // Sources are writable only while loading, then read-only so that any write by the call
    // faults.
    for (size_t i = 0; i < p.src.size(); ++i) {
        p.src[i].set_read_only(false);
        p.src[i].set_pixels(src[i]);
        p.src[i].set_read_only(true);
    }
    // Destinations are reset before each call, so two calls on one picture start from the same
    // bytes.
    for (size_t i = 0; i < p.dst.size(); ++i) p.dst[i].set_pixels(dst_initial[i]);
    const int64_t result = call(p.args);
    for (auto& plane : p.src) plane.set_read_only(false);

    const std::string where = describe(conv.name, which, l, p);
    for (size_t i = 0; i < p.src.size(); ++i) {
        if (auto msg = p.src[i].outside_changes(); !msg.empty())
            return where + ": source plane " + std::to_string(i) + ": " + msg;
        if (p.src[i].pixels() != src[i]) return where + ": source plane " + std::to_string(i) + " changed";
    }
    for (size_t i = 0; i < p.dst.size(); ++i) {
        if (auto msg = p.dst[i].outside_changes(); !msg.empty()) {
            return where + ": outside destination plane " + std::to_string(i) + ": " + msg;
        }
    }
    // A zero or negative width or height must leave every destination byte as it was.
    if (p.args.width <= 0 || p.args.height <= 0) {
        for (size_t i = 0; i < p.dst.size(); ++i) {
            if (p.dst[i].pixels() != dst_initial[i])
                return where + ": an empty picture changed destination plane " + std::to_string(i);
        }
    }
    // The first call to get here records the reference instead of being compared.
    if (want->dst.empty()) {  // this call is the reference
        for (auto& plane : p.dst) want->dst.push_back(plane.pixels());
        want->result = result;
        return {};
    }
    for (size_t i = 0; i < p.dst.size(); ++i) {
        const auto got = p.dst[i].pixels();
        if (got != want->dst[i]) {
            return where + ": destination plane " + std::to_string(i) + " differs from the plain packed result at " +
                   first_difference(got, want->dst[i], p.dst[i].used_row_bytes());
        }
    }
    if (result != want->result) {
        return where + ": result " + std::to_string(result) + ", plain packed result " + std::to_string(want->result);
    }
    return {};
}

// 32-bit FNV-1a of the name, so each conversion has a fixed seed of its own.
uint32_t name_seed(const std::string& name) {
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
}

}  // namespace

table_sizes default_table_sizes() {
    table_sizes t;
    // Heights -1 and 0 give empty pictures; under emulation, fewer widths and heights are taken.
    if (under_emulation()) {
        for (int w = 0; w <= 40; ++w) t.widths.push_back(w);
        for (int w : {47, 48, 63, 64, 1918, 1920}) t.widths.push_back(w);
        t.heights = {-1, 0, 1, 2, 3, 17};
    } else {
        for (int w = 0; w <= 64; ++w) t.widths.push_back(w);
        t.widths.push_back(1918);
        t.widths.push_back(1920);
        t.heights = {-1, 0, 1, 2, 3, 17, 18};
    }
    return t;
}

std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    return v;
}

void run_conversion_table(const conversion_case& conv) {
    const uint32_t seed = name_seed(conv.name);
    // salt rises by one per size, so consecutive sizes cycle through the four padded alignment
    // combinations.
    unsigned salt = seed % 1021;
    for (int height : conv.sizes.heights) {
        for (int width : conv.sizes.widths) {
            // Seeded per size from the name, width and height (height + 2 keeps -1 positive before
            // the shift), so the content for a size does not depend on the sizes run before it.
            std::mt19937 rng(seed ^ (static_cast<uint32_t>(width) * 7919u) ^ (static_cast<uint32_t>(height + 2) << 20));
            const picture_shape shape = conv.shape(width, height);
            std::vector<std::vector<uint8_t>> src, dst_initial;
            for (size_t i = 0; i < shape.src.size(); ++i) {
                const auto& s = shape.src[i];
                std::vector<uint8_t> bytes =
                    random_bytes(static_cast<size_t>(std::max(0, s.rows) * s.used_row_bytes), rng);
                if (conv.fill_source) conv.fill_source(i, bytes, rng);
                src.push_back(std::move(bytes));
            }
            for (const auto& d : shape.dst) {
                dst_initial.push_back(random_bytes(static_cast<size_t>(std::max(0, d.rows) * d.used_row_bytes), rng));
            }

            ++salt;
            std::vector<layout> layouts = {
                {layout_kind::reference, true, true, salt},
                {layout_kind::packed_tight, false, false, salt},
                // Rotate through the four alignment instances from one size to the next.
                {layout_kind::padded, (salt & 1) == 0, (salt & 2) == 0, salt},
            };
            if (conv.negative_strides) layouts.push_back({layout_kind::bottom_up, false, false, salt});

            expected want;
            // On the reference layout, plain runs before fast so its output becomes the
            // expectation; on the other layouts, fast runs first. One picture serves both calls,
            // since run_and_check reloads it.
            for (const layout& l : layouts) {
                picture p = make_picture(shape, l, width, height);
                std::string failure;
                if (l.kind == layout_kind::reference) {
                    failure = run_and_check(conv, conv.plain, "plain", l, p, src, dst_initial, &want);
                }
                if (failure.empty()) failure = run_and_check(conv, conv.fast, "fast", l, p, src, dst_initial, &want);
                if (failure.empty() && l.kind != layout_kind::reference) {
                    failure = run_and_check(conv, conv.plain, "plain", l, p, src, dst_initial, &want);
                }
                if (!failure.empty()) {
                    // Only the first failure is reported.
                    ADD_FAILURE() << failure;
                    return;
                }
            }
        }
    }
}

}  // namespace zav::testing
