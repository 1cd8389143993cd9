// Inside the many-slice encoder: the context record and the quality and rate-control steps. Callers use
// tvk_encoder.h; the codec's own files and its tests use this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_slice.h"

constexpr int tvk_max_slices = 64;

struct tvk_encoder_job {
    const tvk_encoder_picture* picture;
    uint8_t* buffer;  // the slice's own buffer, 16-byte aligned
    size_t capacity;  // its size in bytes
    size_t length;    // coded bytes, 0 when the slice did not fit
};

struct tvk_encoder {
    int skip_block;
    int short_dc_allowed;
    int short_dc;
    int slice_count;
    int quality;
    int width;
    int height;
    job_thread** threads;
    int thread_count;
    uint32_t source_class;
    uint32_t type;
    uint32_t flags;
    bool initialised;
    bool threaded;  // every slice has a thread and a buffer
    tvk_encoder_slice slices[tvk_max_slices];
    tvk_encoder_job jobs[tvk_max_slices];
    alignas(16) uint16_t reciprocals[64];
    int64_t max_size;
    int64_t target_size;
    int64_t upper_bands[5];
    int64_t lower_bands[5];
    int picture_count;
    int64_t recent_sizes[4];
    int pending_quality;
    const tvk_code_tables* code_tables;
};

// Quality snapping: 52 or less -> 52, 100 or more -> 99 (input taken as 8 bits); even values and 99
// stay; another odd q stays when 100 - q is on the non-linear quantiser scale (93, 95, 97), else q - 1.
int tvk_encoder_snap_quality(int quality);
// Applies a quality (ignored outside 51..99): snapped value, reciprocals, short-DC state.
void tvk_encoder_set_quality(tvk_encoder* encoder, int quality);
// The quality a picture of `size` bytes above the maximum is re-coded at.
int tvk_encoder_quality_for_max_size(const tvk_encoder* encoder, int64_t size);
// Records a full picture's size and runs the rate control, which may set the pending quality.
void tvk_encoder_measure_picture(tvk_encoder* encoder, int64_t size);
// The quality a picture that did not fit its buffer is re-coded at (below the current one).
int tvk_encoder_fallback_quality(int quality);
