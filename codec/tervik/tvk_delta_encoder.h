// The four-slice Tervik encoder: codes packed 8-bit 4:2:2 pictures ("UYVY", with an 8-bit alpha plane
// of half the picture's stride for type 7) into the plain picture form, four slices coded in parallel on
// four "tvkc" job threads and joined in slice order. Types 0, 2 and 7. No sender path selects it; the
// many-slice encoder (tvk_encoder.h) produces every picture that goes out.
//
// It drives the many-slice encoder's slice coder (the same fetchers, transform, zig-zag and code
// tables), with passes, headers and rate control of its own:
//  - a pass codes L lines of the picture it is given: the height given to init with the progressive
//    flag, half of it without (a field, or a whole picture whose caller doubled the height);
//  - sizes are per frame; without the progressive flag targets and maxima are halved into per-pass
//    values. A first-field pass above the maximum is coded once more at a quality lowered by one step
//    per eighth of the maximum it exceeds; the sizes of first-field passes steer the quality of later
//    ones within 52..99 (rises stop at 97);
//  - every encode returns the bytes written plus 4 (the convention of this encoder), or 0 when the
//    picture does not fit the output capacity (or a 24-bit length), the context is not initialised or
//    a type-7 picture comes without its alpha plane. Nothing is written at or past out + capacity.
//
// encode_progressive writes the 8-byte header of the skip-block form and NO picture body: its result
// is always 12 (8 + 4). It exists for completeness of this encoder's interface and must not be used to
// produce pictures; skip-block pictures come from the many-slice encoder.
//
// Calling order: zero-filled record, init, set sizes as needed, encodes from one thread at a time,
// destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_encoder_context.h"
#include "foundation/job_thread.h"

struct tvk_delta_encoder_job {
    struct tvk_delta_encoder* encoder;
    const tvk_encoder_picture* picture;
    int slice;
    size_t length;  // coded bytes, 0 when the slice did not fit its buffer
};

struct tvk_delta_encoder {
    tvk_encoder* coder;  // quantiser, slice coders and rate-control state (plain form, 4 slices)
    uint32_t type;
    int width;
    int height;      // as given to init
    int pass_lines;  // L
    uint8_t progressive;
    uint8_t suppress_slices;  // set only by encode_progressive: no slice is coded
    uint8_t short_dc_allowed;
    uint8_t short_dc_state;  // signalled in the 8-byte header only
    uint8_t* scratch[4];     // one per slice, 16-byte aligned
    size_t scratch_capacity[4];
    job_thread* threads[4];  // "tvkc" workers; a slot left empty codes its slice on the caller's thread
    bool owns_threads;
    tvk_delta_encoder_job jobs[4];
};

// Always false: nothing selects this encoder in place of the many-slice one.
bool tvk_delta_encoder_forced();

// type 0, 2 or 7; width and height even (height a multiple of 4 for type 0 without the progressive
// flag); quality 52..99 (values outside are moved into it). Delta mode (coding coefficient differences
// to the previous picture) is not supported and must be false. With create_threads the encoder makes
// and owns four "tvkc" workers; otherwise the caller may fill `threads` before the first encode and
// empty it again before destroy. short_dc_allowed only switches the header bits of encode_progressive.
// False when the settings cannot be coded or memory is short (the record then holds nothing to free).
bool tvk_delta_encoder_init(tvk_delta_encoder* encoder, uint32_t type, int width, int height, int quality,
                            bool delta_mode, bool progressive, bool create_threads, bool short_dc_allowed);
void tvk_delta_encoder_destroy(tvk_delta_encoder* encoder);

// Per-frame sizes in bytes (0 = none).
void tvk_delta_encoder_set_target_size(tvk_delta_encoder* encoder, int64_t bytes);
void tvk_delta_encoder_set_max_size(tvk_delta_encoder* encoder, int64_t bytes);

// Both fields of an interleaved frame (picture lines alternate) into one picture. Returns bytes + 4.
size_t tvk_delta_encoder_encode_interleaved(tvk_delta_encoder* encoder, uint8_t* out, size_t capacity,
                                            const uint8_t* picture, const uint8_t* alpha, int32_t stride);
// One pass with its own header: field 0 gives [quality][total length], field 1 [quality][4].
size_t tvk_delta_encoder_encode_field(tvk_delta_encoder* encoder, uint8_t* out, size_t capacity, const uint8_t* picture,
                                      const uint8_t* alpha, int32_t stride, int field);
// A field-0 pass marked as a progressive picture (length field 4).
size_t tvk_delta_encoder_encode_frame_as_field(tvk_delta_encoder* encoder, uint8_t* out, size_t capacity,
                                               const uint8_t* picture, const uint8_t* alpha, int32_t stride);
// The 8-byte skip-block header alone (see above); 12.
size_t tvk_delta_encoder_encode_progressive(tvk_delta_encoder* encoder, uint8_t* out, size_t capacity,
                                            const uint8_t* picture, const uint8_t* alpha, int32_t stride, int field);

// The current quality (0 before init).
int tvk_delta_encoder_quality(const tvk_delta_encoder* encoder);
