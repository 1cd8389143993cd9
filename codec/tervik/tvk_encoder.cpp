/*
 * Codes pictures through a tvk_encoder context. Init checks the size and type, sets the quality
 * (which rebuilds the quantiser reciprocals the slices point at) and lays out the slices. When
 * every slice has a thread and a buffer can be had for each, slices are coded in parallel. Each
 * public encode checks the picture and sets the plain slices' end lines, then calls
 * tvk_encoder_encode_picture. That applies any pending quality, codes with falling quality until
 * the picture fits, re-codes once above the maximum size, and measures the size so rate control
 * can choose the next first field's quality. The rate state (recent_sizes, picture_count, bands,
 * pending_quality) persists across calls.
 */
#include "codec/tervik/tvk_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/tervik/tvk_encoder_context.h"
#include "codec/tervik/tvk_length_field.h"
#include "codec/tervik/tvk_picture.h"

namespace {

// Init rejects any width × height above 2^28 (268,435,456) samples.
constexpr int64_t max_area = int64_t{1} << 28;  // bounds the slice buffers
// A slice buffer never needs more than its worst case; plain slices cannot exceed the 24-bit length
// field anyway, and skip-block slices of huge pictures fall back to lower qualities beyond this.
constexpr size_t max_plain_slice_buffer = tvk_max_length_field + 64;
// Threaded skip-block slice buffers are clipped to 256 MiB whatever their computed worst case.
constexpr size_t max_skip_slice_buffer = size_t{256} << 20;

// Init calls this before it zero-fills the record, so the record must already be zeroed (as
// tvk_encoder_create leaves it) or hold buffers from an earlier init. Zeroing the pointers and
// capacities makes a second call harmless.
void free_slice_buffers(tvk_encoder* e) {
    for (tvk_encoder_job& job : e->jobs) {
        std::free(job.buffer);
        job.buffer = nullptr;
        job.capacity = 0;
    }
}

// Plain slices end at the coded height (a field's height in an interleaved frame).
void set_plain_end_lines(tvk_encoder* e, int coded_height) {
    // Applied to every slice, so callers use it only for the plain form; skip-block slices keep
    // the end lines init gave them.
    for (int i = 0; i < e->slice_count; ++i) e->slices[i].end_line = static_cast<uint32_t>(coded_height);
}

// Height is not checked here; each caller compares it itself. Each plane the source class reads
// must exist with a stride of at least one row's bytes. For example, 1920-wide UYVY needs a stride
// of 3840 or more. An alpha plane is demanded only for tvk_type_422_alpha.
bool picture_is_usable(const tvk_encoder* e, const tvk_encoder_picture* p) {
    if (p == nullptr || p->width != e->width || p->planes[0] == nullptr) return false;
    const uint64_t w = static_cast<uint32_t>(e->width);
    const bool alpha = e->type == tvk_type_422_alpha;
    auto plane_ok = [&](int i, uint64_t bytes) { return p->planes[i] != nullptr && p->strides[i] >= bytes; };
    switch (e->source_class) {
        case tvk_source_uyvy:
        case tvk_source_yuy2: return plane_ok(0, 2 * w);
        case tvk_source_uyva: return plane_ok(0, 2 * w) && (!alpha || plane_ok(1, w));
        case tvk_source_p216: return plane_ok(0, 2 * w) && plane_ok(1, 2 * w) && (!alpha || plane_ok(2, 2 * w));
        case tvk_source_nv12_packed: return plane_ok(0, w);
        case tvk_source_nv12: return plane_ok(0, w) && plane_ok(1, w);
        case tvk_source_yuv422p: return plane_ok(0, w) && plane_ok(1, w / 2) && plane_ok(2, w / 2);
        default: return false;
    }
}

size_t header_size(const tvk_encoder* e) { return e->skip_block ? tvk_skip_block_header_size : tvk_plain_header_size; }

// Writes the picture header at out; false when it does not fit.
bool write_header(const tvk_encoder* e, uint8_t* out, size_t capacity, uint32_t plain_length, int coded_height) {
    tvk_bit_writer w;
    w.init(out, capacity);
    if (!w.has_room(header_size(e))) return false;
    if (e->skip_block) {
        w.put_bits(static_cast<uint32_t>(e->quality + tvk_skip_block_quality_offset), 8);
        w.put_bits(static_cast<uint32_t>(e->width), 16);
        w.put_bits(static_cast<uint32_t>(coded_height), 16);
        w.put_bits(0, 4);  // large-picture flag: informative, not written by this encoder
        w.put_bits(e->type, 4);
        w.put_bits(e->short_dc ? 3 : 0, 2);
        w.put_bits(0, 14);
    } else {
        w.put_bits(static_cast<uint32_t>(e->quality), 8);
        w.put_bits(plain_length, 24);
    }
    return true;
}

// A length of 0 tells the collecting loop that the slice did not fit its buffer.
void tvk_encoder_slice_job(job_thread*, void* slice_arg, void* job_arg) {
    auto* slice = static_cast<tvk_encoder_slice*>(slice_arg);
    auto* job = static_cast<tvk_encoder_job*>(job_arg);
    job->length = tvk_encoder_encode_slice(slice, job->picture, job->buffer, job->capacity);
}

// Codes every slice behind `out`; the total, or 0 when something did not fit.
size_t tvk_encoder_encode_slices(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* out, size_t capacity) {
    // Serially, each slice is coded straight into the output behind the previous one and gets only
    // the capacity that is left. Any slice that fails fails the whole set.
    if (!e->threaded) {
        size_t total = 0;
        for (int i = 0; i < e->slice_count; ++i) {
            tvk_encoder_slice_begin(&e->slices[i], e->short_dc);
            const size_t n = tvk_encoder_encode_slice(&e->slices[i], picture, out + total, capacity - total);
            if (n == 0) return 0;
            total += n;
        }
        return total;
    }
    // slice_begin runs on the caller's thread before the worker starts, so the short-DC state is
    // in place before the slice reads it.
    for (int i = 0; i < e->slice_count; ++i) {
        tvk_encoder_job& job = e->jobs[i];
        job.picture = picture;
        job.length = 0;
        tvk_encoder_slice_begin(&e->slices[i], e->short_dc);
        if (job_thread_start(e->threads[i])) {
            job_thread_run(e->threads[i], tvk_encoder_slice_job, &e->slices[i], &job);
        } else {
            tvk_encoder_slice_job(nullptr, &e->slices[i], &job);  // a thread that cannot start: code it here
        }
    }
    // All workers are waited for before any job length is read. A slice coded inline is waited on
    // too.
    for (int i = 0; i < e->slice_count; ++i) job_thread_wait(e->threads[i]);
    size_t total = 0;
    for (int i = 0; i < e->slice_count; ++i) {
        const tvk_encoder_job& job = e->jobs[i];
        // total never exceeds capacity, so the subtraction cannot wrap. Copying in slice index
        // order fixes the output order whatever order the workers finish in.
        if (job.length == 0 || job.length > capacity - total) return 0;
        std::memcpy(out + total, job.buffer, job.length);
        total += job.length;
    }
    return total;
}

// One attempt at the current quality: header (when asked) and slices. 0 when it does not fit.
size_t code_once(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* out, size_t capacity, int field,
                 bool header, bool length_in_header) {
    // A first field's length field is written as 0 and patched after coding. A second field with
    // its own header gets the plain header size there instead.
    size_t offset = 0;
    if (field == 0 || header) {
        if (!write_header(e, out, capacity, field == 0 ? 0 : tvk_plain_header_size, picture->height)) return 0;
    }
    if (field == 0 || header) {
        offset = header_size(e);
    } else if (!e->skip_block) {
        // A headerless plain second field goes behind field 0. It reads field 0's end from the
        // length field that encode_picture patched into the same output, so field 0 must be coded
        // there first.
        offset = tvk_read_length24(out + 1);  // the end of field 0 in an interleaved frame
    }
    // Guards against a length field that points past the caller's buffer.
    if (offset > capacity) return 0;
    const size_t slices = tvk_encoder_encode_slices(e, picture, out + offset, capacity - offset);
    if (slices == 0) return 0;
    const size_t size = offset + slices;
    // Refusing a plain first field too big for the 24-bit field makes the fallback loop lower the
    // quality. encode_progressive passes false because it overwrites that field anyway.
    if (field == 0 && !e->skip_block && length_in_header && size > tvk_max_length_field) return 0;
    return size;
}

// Codes, lowering the quality while the picture does not fit; 0 when even the lowest does not.
size_t code_with_fallback(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* out, size_t capacity, int field,
                          bool header, bool length_in_header) {
    // Each failure lowers the quality until the minimum is reached. With a minimum of 52, a
    // picture at 99 tries 99, 76, 64, 58, 54 and then 52 before giving up.
    for (;;) {
        const size_t size = code_once(e, picture, out, capacity, field, header, length_in_header);
        if (size != 0 || e->quality <= tvk_min_quality) return size;
        tvk_encoder_set_quality(e, tvk_encoder_fallback_quality(e->quality));
    }
}

size_t tvk_encoder_encode_picture(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* out, size_t capacity,
                                  int field, bool header, bool length_in_header) {
    // Pending quality, the maximum-size re-code and measuring happen only for field 0, so both
    // fields of a frame share one quality.
    if (field != 0) {
        // A second field keeps the first field's quality; without its own header it cannot change it.
        return header ? code_with_fallback(e, picture, out, capacity, field, true, length_in_header)
                      : code_once(e, picture, out, capacity, field, false, length_in_header);
    }
    if (e->pending_quality != 0) {
        tvk_encoder_set_quality(e, e->pending_quality);
        e->pending_quality = 0;
    }
    size_t size = code_with_fallback(e, picture, out, capacity, 0, true, length_in_header);
    if (size == 0) return 0;
    // Only one re-code is made; its size is not checked against the maximum again.
    if (e->max_size != 0 && static_cast<int64_t>(size) > e->max_size) {
        tvk_encoder_set_quality(e, tvk_encoder_quality_for_max_size(e, static_cast<int64_t>(size)));
        size = code_with_fallback(e, picture, out, capacity, 0, true, length_in_header);
        if (size == 0) return 0;
    }
    // The measured size includes the header. For an interleaved frame it covers field 0 only.
    tvk_encoder_measure_picture(e, static_cast<int64_t>(size));
    if (!e->skip_block)
        tvk_write_length24(out + 1, static_cast<uint32_t>(std::min<size_t>(size, tvk_max_length_field)));
    return size;
}

bool usable(const tvk_encoder* e, const tvk_encoder_picture* picture, const uint8_t* out) {
    return e != nullptr && e->initialised && out != nullptr && picture_is_usable(e, picture);
}

}  // namespace

tvk_encoder* tvk_encoder_create() {
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding. The zero
    // fill is what lets init free buffers safely on first use.
    void* memory = std::aligned_alloc(64, (sizeof(tvk_encoder) + 63) / 64 * 64);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(tvk_encoder));
    return static_cast<tvk_encoder*>(memory);
}

bool tvk_encoder_threads_allowed(int, int) { return true; }
bool tvk_encoder_simd_enabled() { return true; }
bool tvk_encoder_simd2_enabled() { return false; }

int tvk_encoder_snap_quality(int quality) {
    // The cast to uint8_t wraps out-of-range input: 300 becomes 44 and so snaps to the minimum.
    // Even qualities stay. An odd quality q stays only when 100 − q is listed in
    // tvk_nonlinear_quant_scale, and otherwise drops to q − 1.
    const int q = static_cast<uint8_t>(quality);
    if (q <= tvk_min_quality) return tvk_min_quality;
    if (q >= 100) return tvk_max_quality;
    if ((q & 1) == 0 || q == tvk_max_quality) return q;
    const int d = 100 - q;
    for (uint8_t scale : tvk_nonlinear_quant_scale) {
        if (scale == d) return q;
    }
    return q - 1;
}

void tvk_encoder_set_quality(tvk_encoder* e, int quality) {
    // Out-of-range values leave the quality and the reciprocals unchanged.
    if (e == nullptr || quality < 51 || quality > 99) return;
    const int s = tvk_encoder_snap_quality(quality);
    if (s != e->quality) {
        e->quality = s;
        e->reciprocals[0] = 32767;
        // Each reciprocal is 16 / ((100 − s) × matrix entry) in Q15, capped at 32767. For s = 90
        // and an entry of 16, 16/160 = 0.1 gives trunc(3276.8 + 0.5) = 3277.
        for (int i = 1; i < 64; ++i) {
            const float r = static_cast<float>(16.0 / ((100 - s) * static_cast<double>(tvk_intra_quant_matrix[i])));
            const double scaled = std::trunc(static_cast<double>(r) * 32768.0 + 0.5);
            e->reciprocals[i] = static_cast<uint16_t>(std::min(32767.0, scaled));
        }
    }
    // Short DC uses hysteresis: it turns off above 91 and on at 88 or below. Qualities 89..91 keep
    // the previous state and DC reciprocal.
    if (e->short_dc_allowed) {
        if (e->quality > 91) {
            e->short_dc = 0;
            return;
        }
        if (e->quality <= 88) {
            e->short_dc = 1;
            e->reciprocals[0] = 4096;
            return;
        }
    }
    if (e->short_dc) e->reciprocals[0] = 4096;
}

int tvk_encoder_quality_for_max_size(const tvk_encoder* e, int64_t size) {
    // k is the excess over the maximum in eighths of the maximum, rounded up. With a maximum of
    // 800,000 (step 100,000) and a size of 950,000, k = 2 and the quality drops by two before
    // snapping. set_max_size keeps the maximum at 8 or more, so step is at least 1.
    const int64_t step = e->max_size / 8;
    int64_t k = step > 0 ? (size - e->max_size + step - 1) / step : 0;
    if (k < 0) k = 0;
    return static_cast<int>(std::max<int64_t>(e->quality - k, tvk_min_quality));
}

int tvk_encoder_fallback_quality(int quality) {
    // Halves the distance to the minimum and always drops by at least 4.
    return std::max(tvk_min_quality, quality - std::max(4, (quality - tvk_min_quality) / 2));
}

void tvk_encoder_measure_picture(tvk_encoder* e, int64_t size) {
    e->recent_sizes[e->picture_count % 4] = size;
    ++e->picture_count;
    int64_t average = size;
    // The average covers the last four sizes only once four pictures are counted; before that it
    // is the current size.
    if (e->picture_count > 3) {
        average = (e->recent_sizes[0] + e->recent_sizes[1] + e->recent_sizes[2] + e->recent_sizes[3]) / 4;
    }
    if (e->target_size == 0) return;

    const int q = e->quality;
    int p = 0;
    if (size > e->upper_bands[0] || size < e->lower_bands[0]) {
        // The widest band crossed decides the step. With a target of 1,000,000, the upper bands
        // are 1.1M, 1.32M, 1.584M, 1.9008M and 2.28096M, so a size of 1.6M gives p = q − 3. Rises
        // are skipped where they would pass 97.
        for (int n = 5; n >= 1; --n) {
            if (size > e->upper_bands[n - 1]) {
                p = q - n;
                break;
            }
            if (size < e->lower_bands[n - 1] && q + n <= 97) {
                p = q + n;
                break;
            }
        }
    } else if (e->target_size < average && size > e->target_size) {
        p = q - 1;
    } else if (e->target_size > average && size < e->target_size) {
        p = q + 1;
    }
    if (p == 0) return;
    // Nudge past values that snapping would pull back to where the quality already is.
    if (p > 50 && tvk_encoder_snap_quality(p) != p) {
        const int snapped = tvk_encoder_snap_quality(p);
        if (q <= p) {
            if (p <= 98 && q < p && snapped < p) ++p;
        } else if (snapped > p) {
            --p;
        }
    }
    // Applied at the start of the next first-field picture; 0 means no change.
    e->pending_quality = p;
}

bool tvk_encoder_init(tvk_encoder* e, int width, int height, int quality, int skip_block, int short_dc,
                      uint32_t source_class, uint32_t type, uint32_t flags, int thread_count, job_thread** threads) {
    if (e == nullptr) return false;
    free_slice_buffers(e);
    // The record is zeroed before validation, so a failed init leaves initialised false and every
    // encode returns 0. The thread array is only referenced, never owned.
    std::memset(e, 0, sizeof(*e));
    if (width <= 0 || height <= 0 || width > tvk_max_dimension || height > tvk_max_dimension ||
        int64_t{width} * height > max_area || !tvk_type_is_encodable(type) ||
        !tvk_fetch_supported(source_class, type, width, height)) {
        return false;
    }
    e->width = width;
    e->height = height;
    e->skip_block = skip_block ? 1 : 0;
    // Only the skip-block header can say that DC values are short; a plain picture never carries them.
    e->short_dc_allowed = short_dc && skip_block ? 1 : 0;
    e->short_dc = e->short_dc_allowed;
    e->source_class = source_class;
    e->type = type;
    e->flags = flags;
    e->code_tables = tvk_init_tables_once();
    if (threads == nullptr) thread_count = 0;
    e->threads = thread_count > 0 ? threads : nullptr;
    e->thread_count = std::max(thread_count, 0);

    // Qualities outside 51..99 would leave the context without a quality: take the nearest one.
    tvk_encoder_set_quality(e, std::clamp(quality, tvk_min_quality, tvk_max_quality));

    // Counts in 16-line macroblocks: 1080 lines give 68 rows, and 1920 columns give 120 whole
    // columns.
    const uint32_t rows = (static_cast<uint32_t>(height) + 15) / 16;
    const uint32_t whole_columns = static_cast<uint32_t>(width) / 16;
    const uint32_t all_columns = (static_cast<uint32_t>(width) + 15) / 16;
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    auto setup = [&](int i, uint32_t first_line, uint32_t end_line) {
        tvk_encoder_slice_setup(&e->slices[i], e->reciprocals, e->code_tables, 0, first_line, w, end_line, source_class,
                                type, e->skip_block, e->short_dc, flags, static_cast<uint32_t>(i));
    };
    if (e->skip_block) {
        if (e->thread_count == 0) {
            e->slice_count = 1;
            setup(0, 0, h);
        } else {
            e->slice_count = std::min(e->thread_count, tvk_max_slices);
            uint32_t per = rows / static_cast<uint32_t>(e->slice_count);
            if (per == 0) {
                e->slice_count = static_cast<int>(rows);
                per = 1;
            }
            for (int i = 0; i < e->slice_count; ++i) {
                const uint32_t first = 16 * per * static_cast<uint32_t>(i);
                setup(i, first, i + 1 < e->slice_count ? 16 * per * static_cast<uint32_t>(i + 1) : h);
            }
        }
    } else {
        e->slice_count = 4;
        // Plain slice i starts at macroblock row i and, matching the buffer sizing below, takes
        // every fourth row. For 70 rows the slices hold 18, 18, 17 and 17 rows.
        for (int i = 0; i < 4; ++i) setup(i, 16 * static_cast<uint32_t>(i), h);
    }

    // Slice buffers for threaded coding, sized for the slice's worst case. Slices fall back to serial
    // coding on the caller's thread when a thread is missing or a buffer cannot be had.
    bool threaded = e->thread_count >= e->slice_count;
    for (int i = 0; threaded && i < e->slice_count; ++i) {
        if (e->threads[i] == nullptr) threaded = false;
    }
    for (int i = 0; threaded && i < e->slice_count; ++i) {
        const tvk_encoder_slice& s = e->slices[i];
        const uint32_t slice_rows = e->skip_block ? (std::min(s.end_line, h) - s.first_line + 15) / 16
                                                  : (rows > static_cast<uint32_t>(i) ? (rows - i + 3) / 4 : 0);
        // When the width is not a multiple of 16, only the last plain slice's buffer budgets the
        // right-edge column of one entry per row.
        const uint32_t edge = (!e->skip_block && i == 3 && w % 16 != 0) ? rows : 0;
        size_t capacity = tvk_max_slice_bytes(type, e->skip_block ? all_columns : whole_columns, slice_rows, edge);
        capacity = std::min(capacity, e->skip_block ? max_skip_slice_buffer : max_plain_slice_buffer);
        capacity = (capacity + 15) / 16 * 16;
        e->jobs[i].buffer = static_cast<uint8_t*>(std::aligned_alloc(16, capacity));
        e->jobs[i].capacity = e->jobs[i].buffer != nullptr ? capacity : 0;
        if (e->jobs[i].buffer == nullptr) threaded = false;
    }
    // One missing thread or failed allocation makes every slice serial.
    if (!threaded) free_slice_buffers(e);
    e->threaded = threaded;
    e->initialised = true;
    return true;
}

int tvk_encoder_set_target_size(tvk_encoder* e, int64_t bytes) {
    if (e == nullptr) return 0;
    // Negative targets count as 0. Resetting the count restarts the four-picture average.
    const int64_t t = std::max<int64_t>(bytes, 0);
    e->target_size = t;
    e->picture_count = 0;
    if (e->max_size != 0 && t == 0) {
        for (int n = 0; n < 5; ++n) e->upper_bands[n] = e->lower_bands[n] = 0;
        return 1;
    }
    int64_t base = t;
    // A target within a sixth of the maximum, or above it, builds its bands around five-sixths of
    // the maximum. For example, a maximum of 1.2M with a target of 1.1M gives a base of 1.0M.
    if (e->max_size != 0 && e->max_size - t < e->max_size / 6) base = e->max_size - e->max_size / 6;
    double hi = static_cast<double>(base) * 1.1, lo = static_cast<double>(base) * 0.9;
    for (int n = 0; n < 5; ++n) {
        if (n > 0) {
            hi *= 1.2;
            lo *= 0.8;
        }
        e->upper_bands[n] = static_cast<int64_t>(hi);
        e->lower_bands[n] = static_cast<int64_t>(lo);
    }
    return 1;
}

int tvk_encoder_set_max_size(tvk_encoder* e, int64_t bytes) {
    if (e == nullptr) return 0;
    // Re-coding steps in eighths of the maximum, so a maximum is at least 8 bytes.
    const int64_t m = bytes <= 0 ? 0 : std::max<int64_t>(bytes, 8);
    e->max_size = m;
    // Once bands exist, a maximum below the second upper band replaces the caller's target with
    // 1.5 × the maximum. set_target_size then rebuilds the bands around five-sixths of the
    // maximum.
    if (m != 0 && e->upper_bands[1] != 0 && m < e->upper_bands[1]) tvk_encoder_set_target_size(e, 2 * (m - m / 4));
    return 1;
}

size_t tvk_encoder_encode_progressive(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* output,
                                      size_t capacity) {
    // The length field ends up holding the plain header size rather than the size, so oversized
    // pictures are not refused for the 24-bit limit.
    if (!usable(e, picture, output) || e->skip_block || picture->height != e->height) return 0;
    set_plain_end_lines(e, e->height);
    const size_t size = tvk_encoder_encode_picture(e, picture, output, capacity, 0, true, false);
    if (size != 0) tvk_write_length24(output + 1, tvk_plain_header_size);
    return size;
}

size_t tvk_encoder_encode_interleaved(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* output,
                                      size_t capacity) {
    if (!usable(e, picture, output) || e->skip_block) return 0;
    // The encoder may be set up with the field height or with the frame height.
    int field_height;
    // A 1080-line frame can be coded by a context initialised with 540 lines or with 1080; either
    // way each field is 540 lines.
    if (picture->height == 2 * e->height) {
        field_height = e->height;
    } else if (picture->height == e->height && e->height % 2 == 0) {
        field_height = e->height / 2;
    } else {
        return 0;
    }
    tvk_encoder_picture fields[2];
    for (int f = 0; f < 2; ++f) {
        fields[f] = *picture;
        fields[f].height = field_height;
        for (int i = 0; i < 4; ++i) {
            // Field 1 starts one line down. Both fields double every stride so each one reads
            // alternate lines.
            if (picture->planes[i] != nullptr && f == 1) fields[f].planes[i] = picture->planes[i] + picture->strides[i];
            fields[f].strides[i] = picture->strides[i] * 2;
        }
    }
    set_plain_end_lines(e, field_height);
    for (;;) {
        // The rate state is saved so that a retry counts field 0 only once.
        const int saved_count = e->picture_count;
        int64_t saved_sizes[4];
        std::memcpy(saved_sizes, e->recent_sizes, sizeof(saved_sizes));
        const size_t first = tvk_encoder_encode_picture(e, &fields[0], output, capacity, 0, false, true);
        if (first == 0) break;
        // The second field has no fallback of its own, so a failure here re-codes both fields.
        const size_t total = tvk_encoder_encode_picture(e, &fields[1], output, capacity, 1, false, true);
        if (total != 0) {
            set_plain_end_lines(e, e->height);
            return total;
        }
        // Field 1 did not fit behind field 0: both fields again at a lower quality, measured once.
        e->picture_count = saved_count;
        std::memcpy(e->recent_sizes, saved_sizes, sizeof(saved_sizes));
        // Dropping the pending quality stops rate control from overriding the lowered quality on
        // the retry.
        e->pending_quality = 0;
        if (e->quality <= tvk_min_quality) break;
        tvk_encoder_set_quality(e, tvk_encoder_fallback_quality(e->quality));
    }
    set_plain_end_lines(e, e->height);
    return 0;
}

size_t tvk_encoder_encode_field(tvk_encoder* e, const tvk_encoder_picture* picture, uint8_t* output, size_t capacity,
                                int field) {
    // Both fields carry their own header. A second field's length field keeps the header size,
    // because encode_picture returns before patching for field 1.
    if (!usable(e, picture, output) || (field != 0 && field != 1) || picture->height != e->height) return 0;
    if (!e->skip_block) set_plain_end_lines(e, e->height);
    return tvk_encoder_encode_picture(e, picture, output, capacity, field, true, true);
}

void tvk_encoder_destroy(tvk_encoder* e) {
    if (e == nullptr) return;
    // The job threads are left running; they belong to the caller.
    free_slice_buffers(e);
    std::free(e);
}

int tvk_encoder_quality(const tvk_encoder* e) { return e != nullptr ? e->quality : 0; }
bool tvk_encoder_short_dc(const tvk_encoder* e) { return e != nullptr && e->short_dc != 0; }
