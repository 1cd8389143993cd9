// The many-slice Tervik encoder: codes 4:2:0, 4:2:2 and 4:2:2-with-alpha pictures into the plain form
// (header, four interleaved slices, right-edge column) or the skip-block form (header, one record per
// macroblock row, skipped macroblocks, block prefixes). See tvk_picture.h for the picture layout.
//
// Calling order: create, init once, set_max_size / set_target_size (again between pictures as needed),
// any number of encodes, destroy. Slices are coded on the caller's job threads (slice i on thread i;
// the sender and the compress port create four named "tvkc") or serially without them.
//
// Every encode is bounded by the caller's capacity: nothing is written at or past output + capacity.
// A picture that would not fit is re-coded at lower qualities, down to the lowest (52); when even that
// does not fit the encode returns 0. Every failure returns 0 (a null context, no successful init, a
// picture whose size differs from the initialised one, an unsupported call for the form).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_fetch.h"
#include "foundation/job_thread.h"

struct tvk_encoder;

tvk_encoder* tvk_encoder_create();

// Always true: callers give the encoder job threads for every size.
bool tvk_encoder_threads_allowed(int width, int height);
// Always true: callers add tvk_flag_simd.
bool tvk_encoder_simd_enabled();
// Always false: no second SIMD generation exists.
bool tvk_encoder_simd2_enabled();

// Sets the encoder up once. width and height are the coded picture (a field's height for field
// coding); quality 52..99 (values outside are raised to 52 or lowered to 99); skip_block selects the
// form; short_dc allows short DC (ignored for the plain form, which cannot signal it), switched on by
// qualities of 88 and below;
// source_class and type pick the fetchers (tvk_fetch.h); flags: tvk_flag_simd. threads: an array of at
// least thread_count job threads, or null (thread_count 0) for serial coding. False when the settings
// cannot be coded (size out of range or odd, unsupported class and type); the context then encodes
// nothing.
bool tvk_encoder_init(tvk_encoder* encoder, int width, int height, int quality, int skip_block, int short_dc,
                      uint32_t source_class, uint32_t type, uint32_t flags, int thread_count, job_thread** threads);

// Largest coded picture in bytes (0 = no limit); a picture above it is re-coded once at a quality
// lowered by one step per eighth of the maximum it exceeds. Returns 0 for a null context, else 1.
int tvk_encoder_set_max_size(tvk_encoder* encoder, int64_t bytes);
// Wanted coded picture size (0 = no rate control): the quality of following pictures moves by up to
// five steps per picture to keep sizes within bands around it. Returns 0 for a null context, else 1.
int tvk_encoder_set_target_size(tvk_encoder* encoder, int64_t bytes);

// A frame as one plain picture (length field 4). Returns the bytes written, 0 on failure.
size_t tvk_encoder_encode_progressive(tvk_encoder* encoder, const tvk_encoder_picture* picture, uint8_t* output,
                                      size_t capacity);
// A frame of two interleaved fields as one plain picture: the length field holds field 0's size, field
// 1's slices follow it. Returns the total, 0 on failure.
size_t tvk_encoder_encode_interleaved(tvk_encoder* encoder, const tvk_encoder_picture* picture, uint8_t* output,
                                      size_t capacity);
// One field (index 0 or 1) as a picture with its own header, or any skip-block picture (index 1 only for
// a second field: no quality change, size limit or rate control). A plain first field stores its total
// size in the length field, a plain second field 4. Returns the bytes written, 0 on failure.
size_t tvk_encoder_encode_field(tvk_encoder* encoder, const tvk_encoder_picture* picture, uint8_t* output,
                                size_t capacity, int field);

// Frees the slice buffers and the context; the job threads stay the caller's.
void tvk_encoder_destroy(tvk_encoder* encoder);

// The current quality (52..99; 0 before a successful init) and short-DC state.
int tvk_encoder_quality(const tvk_encoder* encoder);
bool tvk_encoder_short_dc(const tvk_encoder* encoder);
