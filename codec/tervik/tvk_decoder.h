// The Tervik decoder: turns one coded picture (plain or skip-block form, any of the five stream types)
// into samples written straight into the caller's planes, its four slices (plain form) or four bands of
// macroblock rows (skip-block form) decoded in parallel on the context's four "tvkd" job threads.
//
// Output class 0: packed UYVY in plane 0, optional 8-bit alpha in plane 2 (plane 1 unused).
// Output class 16: 16-bit Y in plane 0, 16-bit interleaved U, V in plane 1 (required, plane 0's stride),
// optional 16-bit alpha in plane 2. Samples are the decoded 11-bit values shifted left 5.
// With plane 2 given, a stream with alpha (types 7, 9) writes its alpha there and any other stream
// fills it opaque; with plane 2 null, alpha is dropped. 4:4:4 pictures (types 4, 9) are written as
// 4:2:2, each pair of chroma columns averaged.
//
// Each plane holds `height` lines of its stride; a stride must be positive and hold a line of
// ceil(width / 2) pixel pairs (4 bytes per pair for UYVY and the 16-bit planes, 2 for 8-bit alpha).
// Nothing outside width x height is written (a last odd column is written as part of its pair).
//
// Outside input: every decode is given the picture's size, and every slice length, row length, field
// offset, run and escape is checked against the payload and the block. A damaged picture makes the
// decode return false (planes may then hold a partly decoded picture, never anything outside them); a
// valid one returns true. The caller provides 8 readable bytes after the picture (the bit cache loads
// 8 bytes at a time); they are never taken as stream.
//
// Calling order: init, any number of decodes from one thread at a time, destroy. A context is
// re-initialised only after destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_bit_cache.h"
#include "codec/tervik/tvk_output_writers.h"
#include "foundation/job_thread.h"

constexpr int tvk_decoder_thread_count = 4;
// Bytes the caller keeps readable after the picture.
constexpr size_t tvk_decoder_input_padding = 8;

struct tvk_decoder;

// One slice (plain form) or band (skip-block form) handed to a job thread.
struct tvk_decoder_job {
    tvk_decoder* decoder;
    const uint8_t* data;  // the slice, or the first row record of the picture
    uint32_t size;        // bytes of the slice, or of all row records
    uint8_t* planes[3];
    int32_t strides[3];
    int index;  // slice or band 0..3
    int field;  // 1 for a progressive picture, 2 for a field (rows counted in frame lines)
    bool ok;    // set by the job when its slice decoded cleanly
};

// What one worker keeps between macroblocks: the bit cache, the blocks waiting for the inverse
// transform, and the functions chosen for the picture.
struct tvk_decoder_slice_state {
    tvk_bit_cache cache;
    uint32_t block_count;
    int16_t* block_list[16];
    uint16_t row_masks[16];
    tvk_output_functions functions;
    tvk_output_writer colour_writer;
    tvk_output_writer alpha_writer;  // null: alpha is decoded and dropped
};

struct tvk_decoder {
    alignas(16) int16_t dequant[64];  // entry 0 = 16, entry k = (100 - quality) * M[k]
    uint8_t quality;                  // quality of dequant
    uint32_t type;
    int width, height;    // picture width and frame height
    uint8_t progressive;  // of the last picture given to decode_picture (until then: as at init)
    bool whole_pictures;  // progressive at init: decode_field then decodes whole pictures
    uint8_t delta_picture;
    uint8_t skip_block;
    uint8_t short_dc;
    int output_class;
    bool simd;         // false: plain forms of the transforms and writers (tests, measurements)
    int thread_count;  // 0: slices decoded on the caller's thread, else 1..4 "tvkd" workers
    bool initialised;
    tvk_decoder_slice_state slice_states[tvk_decoder_thread_count];
    tvk_decoder_job jobs[tvk_decoder_thread_count];
    job_thread* threads[tvk_decoder_thread_count];
};

// Always true.
bool tvk_decoder_available();

// Sets the context up for a stream type (0, 2, 4, 7, 9), width and frame height (1..16384), and
// whether pictures are progressive until the first decode_picture says otherwise. keep_coefficients
// (for delta-picture reconstruction) is not supported and must be false. thread_count workers named
// "tvkd" are created (default 4; 0 decodes on the caller's thread). False, with the context left
// uninitialised, for unsupported arguments or when a thread cannot be created.
bool tvk_decoder_init(tvk_decoder* decoder, uint32_t type, int width, int height, bool keep_coefficients,
                      bool progressive, int thread_count = tvk_decoder_thread_count);
// Stops and joins the workers. Safe on a context that is not initialised.
void tvk_decoder_destroy(tvk_decoder* decoder);

// A whole picture: a progressive plain picture (length field 4), a skip-block picture, or an
// interleaved frame of two fields (field 1 into the odd lines). size = bytes of the picture.
bool tvk_decoder_decode_picture(tvk_decoder* decoder, const uint8_t* data, size_t size, uint8_t* plane0,
                                int32_t stride0, uint8_t* plane1, int32_t stride1, uint8_t* plane2, int32_t stride2,
                                int output_class);
// One field of a plain picture (field 1 starts at the offset in the length field) into planes that hold
// that field's lines (floor(height / 2); rows of the field are 16 of them). On a context set up as
// progressive the "field" is a whole picture of `height` lines instead, plain (either field index) or
// skip-block; a skip-block picture on any other context fails, as it would need `height` lines.
bool tvk_decoder_decode_field(tvk_decoder* decoder, const uint8_t* data, size_t size, uint8_t* plane0, int32_t stride0,
                              uint8_t* plane1, int32_t stride1, uint8_t* plane2, int32_t stride2, int field_index,
                              int output_class);
