/*
 * Codes pictures in the plain form: four slices are encoded in parallel into per-slice scratch
 * buffers, then copied behind a header made of a quality byte and a 24-bit length. A field-0 pass
 * writes that header, may re-code once at a lower quality when the result exceeds the maximum, and
 * reports the final size to the rate control of the wrapped coder. A field-1 pass appends its
 * slices at the offset read from the length field. The progressive entry point writes only a
 * skip-block header. Every result counts 4 bytes more than were written, and 0 means failure.
 * Calls go init, then size settings and encodes, then destroy.
 */
#include "codec/tervik/tvk_delta_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/tervik/tvk_encoder_slice.h"
#include "codec/tervik/tvk_length_field.h"
#include "codec/tervik/tvk_picture.h"

namespace {

// Each slice has its own job, scratch buffer, coder slice and, optionally, its own thread.
constexpr int slice_count = 4;
// usable() demands room for this header plus 3 more bytes.
constexpr size_t header_only_bytes = tvk_skip_block_header_size;
// Results count 4 bytes more than were written.
constexpr size_t result_offset = 4;

// The quality, its quantiser (through the many-slice context) and the short-DC state of the header.
void set_quality(tvk_delta_encoder* e, int quality) {
    // The quality wraps to a byte before use, so 300 would become 44.
    const int q = static_cast<uint8_t>(quality);
    tvk_encoder_set_quality(e->coder, q);
    if (e->short_dc_allowed) {
        // The two thresholds give hysteresis: qualities 89 to 91 keep the previous state, so a
        // change from 95 to 90 leaves short DC off. Without short_dc_allowed the state stays 0
        // from the memset in init.
        if (q > 91) e->short_dc_state = 0;
        if (q <= 88) e->short_dc_state = 1;
    }
}

void apply_pending_quality(tvk_delta_encoder* e) {
    // Zero means no quality is pending. Field-0 passes and progressive headers apply it, so a
    // picture never changes quality between its fields.
    if (e->coder->pending_quality != 0) {
        set_quality(e, e->coder->pending_quality);
        e->coder->pending_quality = 0;
    }
}

// True when a pass of `bytes` above the maximum lowered the quality.
bool check_max_size(tvk_delta_encoder* e, size_t bytes) {
    const int64_t maximum = e->coder->max_size;
    // A maximum of 0 means there is no limit.
    if (maximum == 0 || static_cast<int64_t>(bytes) <= maximum) return false;
    const int before = e->coder->quality;
    set_quality(e, tvk_encoder_quality_for_max_size(e->coder, static_cast<int64_t>(bytes)));
    // True only when the quality actually moved, so a pass is re-coded only if the new quality can
    // make a difference.
    return e->coder->quality != before;
}

// Runs on a worker or inline on the caller's thread. encode_slices treats a length of 0 as a
// failed slice.
void delta_slice_job(job_thread*, void* job_arg, void*) {
    auto* job = static_cast<tvk_delta_encoder_job*>(job_arg);
    tvk_delta_encoder* e = job->encoder;
    job->length = tvk_encoder_encode_slice(&e->coder->slices[job->slice], job->picture, e->scratch[job->slice],
                                           e->scratch_capacity[job->slice]);
}

// The four slices, in parallel, appended at out; their total, or 0 when they do not fit.
size_t encode_slices(tvk_delta_encoder* e, const tvk_encoder_picture* picture, uint8_t* out, size_t capacity) {
    if (e->suppress_slices) return 0;
    for (int i = 0; i < slice_count; ++i) {
        tvk_delta_encoder_job& job = e->jobs[i];
        // Resets the length, so a stale result from an earlier picture is never copied.
        job = {e, picture, i, 0};
        tvk_encoder_slice_begin(&e->coder->slices[i], 0);
        // Without threads of its own the encoder codes the four slices one after another on the
        // caller's thread.
        if (e->threads[i] != nullptr) {
            job_thread_run(e->threads[i], delta_slice_job, &job, nullptr);
        } else {
            delta_slice_job(nullptr, &job, nullptr);
        }
    }
    // All slices must be finished before any scratch buffer is copied out.
    for (job_thread* t : e->threads) job_thread_wait(t);
    size_t total = 0;
    for (const tvk_delta_encoder_job& job : e->jobs) {
        // Any empty or oversized slice fails the whole pass. With capacity 100 and lengths 40, 40,
        // 30, the third slice exceeds the 20 bytes left. The subtraction cannot wrap, since total
        // never exceeds capacity.
        if (job.length == 0 || job.length > capacity - total) return 0;
        std::memcpy(out + total, e->scratch[job.slice], job.length);
        total += job.length;
    }
    return total;
}

bool make_picture(const tvk_delta_encoder* e, const uint8_t* picture, const uint8_t* alpha, int32_t stride,
                  tvk_encoder_picture* p) {
    // A line needs 2 bytes per pixel of UYVY. The alpha plane, one byte per pixel, is required
    // only for the alpha type and uses half the stride.
    if (picture == nullptr || stride < 2 * e->width || (e->type == tvk_type_422_alpha && alpha == nullptr)) {
        return false;
    }
    *p = {};
    p->width = e->width;
    // pass_lines is the field height on an interlaced context and the full height on a progressive
    // one.
    p->height = e->pass_lines;
    p->planes[0] = picture;
    p->strides[0] = static_cast<uint32_t>(stride);
    if (e->type == tvk_type_422_alpha) {
        p->planes[1] = alpha;
        p->strides[1] = static_cast<uint32_t>(stride / 2);
    }
    return true;
}

bool usable(const tvk_delta_encoder* e, const uint8_t* out, size_t capacity) {
    return e != nullptr && e->coder != nullptr && out != nullptr && capacity >= header_only_bytes + 3;
}

// One pass. Field 0 writes the header, may re-code once above the maximum, and feeds the rate
// control; field 1 codes its slices at the offset in the length field (behind its own header, or
// behind field 0 of an interleaved picture). Returns the bytes from out to the end of the pass + 4.
size_t encode_field_pass(tvk_delta_encoder* e, uint8_t* out, size_t capacity, const tvk_encoder_picture* picture,
                         int field, bool own_header) {
    e->suppress_slices = 0;
    if (field == 0) {
        apply_pending_quality(e);
        size_t bytes = 0;
        // There are at most two attempts. The second one, at the lowered quality, is kept even if
        // it is still above the maximum.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The length is written as 0 first and patched in once the slices have been sized.
            out[0] = static_cast<uint8_t>(e->coder->quality);
            tvk_write_length24(out + 1, 0);
            const size_t slices =
                encode_slices(e, picture, out + tvk_plain_header_size, capacity - tvk_plain_header_size);
            if (slices == 0) return 0;
            bytes = tvk_plain_header_size + slices;
            // The total must fit the 24-bit length field.
            if (bytes > tvk_max_length_field) return 0;
            tvk_write_length24(out + 1, static_cast<uint32_t>(bytes));
            if (attempt == 1 || !check_max_size(e, bytes)) break;
        }
        // The rate control sees each picture once, with its final size.
        tvk_encoder_measure_picture(e->coder, static_cast<int64_t>(bytes));
        return bytes + result_offset;
    }
    // A standalone field 1 gets its own header whose offset points just past it. In an interleaved
    // picture the length left by field 0 is the offset, so field 1 follows field 0's slices.
    if (own_header) {
        out[0] = static_cast<uint8_t>(e->coder->quality);
        tvk_write_length24(out + 1, tvk_plain_header_size);
    }
    const size_t offset = tvk_read_length24(out + 1);
    // Rejects an offset that would put the slices inside the header or beyond the buffer.
    if (offset < tvk_plain_header_size || offset >= capacity) return 0;
    const size_t slices = encode_slices(e, picture, out + offset, capacity - offset);
    return slices == 0 ? 0 : offset + slices + result_offset;
}

// Threads are destroyed only when this encoder created them. The final memset zeroes every field,
// so init can run again.
void release(tvk_delta_encoder* e) {
    if (e->owns_threads) {
        for (job_thread*& t : e->threads) {
            job_thread_destroy(t);
            t = nullptr;
        }
    }
    for (uint8_t*& s : e->scratch) {
        std::free(s);
        s = nullptr;
    }
    tvk_encoder_destroy(e->coder);
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
}

}  // namespace

bool tvk_delta_encoder_forced() { return false; }

bool tvk_delta_encoder_init(tvk_delta_encoder* e, uint32_t type, int width, int height, int quality, bool delta_mode,
                            bool progressive, bool create_threads, bool short_dc_allowed) {
    if (e == nullptr) return false;
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    // Rejects delta mode, types that cannot be encoded, and an interlaced height that cannot split
    // into two equal fields. Width is left for tvk_encoder_init to check.
    if (delta_mode || !tvk_type_is_encodable(type) || height < 1 || (!progressive && (height < 2 || height % 2 != 0))) {
        return false;
    }
    e->type = type;
    e->width = width;
    e->height = height;
    // For example, 1080 interlaced lines give passes of 540 lines.
    e->pass_lines = progressive ? height : height / 2;
    e->progressive = progressive ? 1 : 0;
    e->short_dc_allowed = short_dc_allowed ? 1 : 0;
    e->coder = tvk_encoder_create();
    const uint32_t source_class = type == tvk_type_422_alpha ? tvk_source_uyva : tvk_source_uyvy;
    // Plain form, no threads of its own and no short DC: this encoder codes the slices itself.
    if (e->coder == nullptr ||
        !tvk_encoder_init(e->coder, width, e->pass_lines, 52, 0, 0, source_class, type, tvk_flag_simd, 0, nullptr)) {
        release(e);
        return false;
    }
    // The quality is clamped to the encoder's range before its byte wrap.
    set_quality(e, std::clamp(quality, tvk_min_quality, tvk_max_quality));
    // Counts macroblock rows of 16 lines: 540 lines give 34 rows.
    const uint32_t rows = (static_cast<uint32_t>(e->pass_lines) + 15) / 16;
    for (int i = 0; i < slice_count; ++i) {
        // Slice i is sized for ceil((rows - i) / 4) rows, so 34 rows give 9, 9, 8, 8, and a slice
        // with no rows gets 0.
        const uint32_t slice_rows = rows > static_cast<uint32_t>(i) ? (rows - static_cast<uint32_t>(i) + 3) / 4 : 0;
        const uint32_t edge = i == 3 && width % 16 != 0 ? rows : 0;
        const size_t capacity =
            (tvk_max_slice_bytes(type, static_cast<uint32_t>(width) / 16, slice_rows, edge) + 15) / 16 * 16;
        e->scratch[i] = static_cast<uint8_t*>(std::aligned_alloc(16, capacity));
        e->scratch_capacity[i] = capacity;
        if (e->scratch[i] == nullptr) {
            release(e);
            return false;
        }
    }
    if (create_threads) {
        // Set before any thread is created, so a failure part-way lets release destroy the threads
        // already made.
        e->owns_threads = true;
        for (job_thread*& t : e->threads) {
            t = job_thread_create(0, "tvkc");
            if (t == nullptr) {
                release(e);
                return false;
            }
        }
    }
    return true;
}

void tvk_delta_encoder_destroy(tvk_delta_encoder* e) {
    if (e != nullptr) release(e);
}

void tvk_delta_encoder_set_target_size(tvk_delta_encoder* e, int64_t bytes) {
    if (e == nullptr || e->coder == nullptr) return;
    // Each field is a pass, so an interlaced context aims each pass at half the target. A negative
    // target counts as 0.
    tvk_encoder_set_target_size(e->coder, std::max<int64_t>(bytes, 0) / (e->progressive ? 1 : 2));
}

void tvk_delta_encoder_set_max_size(tvk_delta_encoder* e, int64_t bytes) {
    if (e == nullptr || e->coder == nullptr) return;
    // Re-coding steps in eighths of the maximum, so a maximum is at least 8 bytes.
    const int64_t per_pass = std::max<int64_t>(bytes, 0) / (e->progressive ? 1 : 2);
    // An interlaced request of 10 bytes gives a per-pass maximum of 8, while a request of 1 byte
    // gives 0 and so removes the limit.
    const int64_t maximum = per_pass == 0 ? 0 : std::max<int64_t>(per_pass, 8);
    e->coder->max_size = maximum;
    // A maximum below the second band re-centres the target on three quarters of it.
    if (maximum != 0 && e->coder->upper_bands[1] != 0 && maximum < e->coder->upper_bands[1]) {
        // For example, a maximum of 800 moves the target to 600.
        tvk_encoder_set_target_size(e->coder, maximum - maximum / 4);
    }
}

size_t tvk_delta_encoder_encode_field(tvk_delta_encoder* e, uint8_t* out, size_t capacity, const uint8_t* picture,
                                      const uint8_t* alpha, int32_t stride, int field) {
    tvk_encoder_picture p;
    if (!usable(e, out, capacity) || (field != 0 && field != 1) || !make_picture(e, picture, alpha, stride, &p)) {
        return 0;
    }
    return encode_field_pass(e, out, capacity, &p, field, true);
}

size_t tvk_delta_encoder_encode_interleaved(tvk_delta_encoder* e, uint8_t* out, size_t capacity, const uint8_t* picture,
                                            const uint8_t* alpha, int32_t stride) {
    tvk_encoder_picture fields[2];
    // Limiting the stride to 2^29 keeps the doubled stride within int32. Field 1 starts one line
    // down, and its alpha starts half a stride in.
    if (!usable(e, out, capacity) || stride > (1 << 29) || !make_picture(e, picture, alpha, 2 * stride, &fields[0]) ||
        !make_picture(e, picture + stride, alpha != nullptr ? alpha + stride / 2 : nullptr, 2 * stride, &fields[1])) {
        return 0;
    }
    // Both passes write into the same buffer, so the result of field 1 covers the whole
    // interleaved picture.
    if (encode_field_pass(e, out, capacity, &fields[0], 0, false) == 0) return 0;
    return encode_field_pass(e, out, capacity, &fields[1], 1, false);
}

size_t tvk_delta_encoder_encode_frame_as_field(tvk_delta_encoder* e, uint8_t* out, size_t capacity,
                                               const uint8_t* picture, const uint8_t* alpha, int32_t stride) {
    tvk_encoder_picture p;
    if (!usable(e, out, capacity) || !make_picture(e, picture, alpha, stride, &p)) return 0;
    const size_t result = encode_field_pass(e, out, capacity, &p, 0, true);
    // The rate control has already measured the real size. The length field is then rewritten to
    // the header size, so a field-1 offset read from it points at the same slices as field 0.
    if (result != 0) tvk_write_length24(out + 1, tvk_plain_header_size);
    return result;
}

size_t tvk_delta_encoder_encode_progressive(tvk_delta_encoder* e, uint8_t* out, size_t capacity, const uint8_t* picture,
                                            const uint8_t* alpha, int32_t stride, int field) {
    if (!usable(e, out, capacity) || (field != 0 && field != 1)) return 0;
    e->suppress_slices = 1;
    // On an interlaced context only field 0 applies a pending quality, which keeps both fields of
    // a picture at one quality.
    if (field == 0 || e->progressive) apply_pending_quality(e);
    // The large-picture flag counts the lines of a progressive pass twice, as the header always has.
    const int flag_height = e->progressive ? 2 * e->height : e->height;
    // Bits 0 to 7 hold the quality plus its offset, 8 to 23 the width, 24 to 39 the pass lines,
    // bit 40 the large flag, 44 to 47 the type and 48 to 49 the short-DC marker. The bytes are
    // stored low byte first.
    const uint64_t header = static_cast<uint64_t>(e->coder->quality + tvk_skip_block_quality_offset) |
                            static_cast<uint64_t>(e->width) << 8 | static_cast<uint64_t>(e->pass_lines) << 24 |
                            static_cast<uint64_t>(flag_height > 1000 || e->width > 1000 ? 1 : 0) << 40 |
                            static_cast<uint64_t>(e->type) << 44 |
                            static_cast<uint64_t>(e->short_dc_state ? 3 : 0) << 48;
    for (size_t i = 0; i < header_only_bytes; ++i) out[i] = static_cast<uint8_t>(header >> (8 * i));
    // No slices follow: the picture is the header alone. A maximum is at least 8 bytes, so the size check
    // never asks for a second pass.
    const size_t bytes = header_only_bytes;
    // Field 1 of an interlaced picture skips the size check and the measurement, so each picture
    // is measured only once.
    if (field == 1 && !e->progressive) return bytes + result_offset;
    check_max_size(e, bytes);
    tvk_encoder_measure_picture(e->coder, static_cast<int64_t>(bytes));
    return bytes + result_offset;
}

int tvk_delta_encoder_quality(const tvk_delta_encoder* e) {
    // Returns 0 when there is no context or no coder.
    return e != nullptr && e->coder != nullptr ? e->coder->quality : 0;
}
