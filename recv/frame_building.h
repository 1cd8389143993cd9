// What the audio and the video receive states (receive_audio.h, receive_video.h) share when they turn
// a message into a frame: the timestamp and metadata text at the end of a frame header, copies of that
// text for the application (metadata frames take theirs from here too), the copy of a compressed
// payload into an allocated frame, the release of a frame, and the timestamps that keep advancing when a
// sender repeats one.
//
// A text copy of byte_array::mapped_bytes or more is mapped storage (map_storage, frame_allocators.h),
// so the large texts a peer may send leave nothing behind in a heap; shorter ones come from malloc.
// free_frame_text frees either kind, whichever receiver of the process made it (a handle gives back
// the texts of receivers it has dropped since, lent_texts.h).
//
// Outside input: the metadata text is read to its NUL but never past the first part; a first part too
// short for the timestamp, or of an older message version, carries no text and is stamped with the
// receiver's clock. Payload sizes are the receiver's own (a message part, below 2^31 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/packet_buffer.h"
#include "recv/frame_allocators.h"

namespace zav::reference::recv {

// The part of a frame header from message version `version` on: a timestamp in the 8 bytes before
// `text_at`, the metadata text from `text_at`. Sets `timestamp` (the current time when the message is
// older or its first part shorter) and `text`; returns the text, or null when it is empty.
const char* read_header_timestamp_and_text(const packet_buffer& message, uint16_t version, size_t text_at,
                                           int64_t& timestamp, std::string& text);

// A NUL-terminated copy of the text for the application, freed with free_frame_text; null for null, or
// when no memory is left. The view form copies the view as it is (a NUL in it ends the text early).
char* copy_frame_text(const char* text);
char* copy_frame_text(std::string_view text);
// Frees a text from copy_frame_text, or one from malloc; null does nothing.
void free_frame_text(const char* text);

// The message's payload, stride_bytes bytes of it, copied into a buffer from the allocator, with a
// copy of `metadata`. False, with nothing left allocated, when the allocator has no buffer.
template <class Frame>
bool fill_compressed_frame(frame_allocator_base<Frame>& allocator, const packet_buffer& message, const char* metadata,
                           Frame& frame) {
    const int32_t size = frame.stride_bytes;
    frame.metadata = copy_frame_text(metadata);
    if (!allocator.allocate(&frame)) {
        free_frame_text(frame.metadata);
        frame.metadata = nullptr;
        return false;
    }
    // The size the receiver knows, whatever the allocator wrote.
    frame.stride_bytes = size;
    std::memcpy(frame.data, message.part_data(0), static_cast<size_t>(size));
    return true;
}

// Frees the frame's metadata text and, unless `keep_buffer`, gives its buffer back.
template <class Frame>
void release_frame(frame_allocator_base<Frame>& allocator, Frame& frame, bool keep_buffer) {
    free_frame_text(frame.metadata);
    frame.metadata = nullptr;
    if (!keep_buffer && frame.data != nullptr) allocator.free(&frame);
    frame.data = nullptr;
}

// Timestamps that keep advancing: a frame whose source timestamp repeats the last one (the sender
// repeated it, or one message gave several frames) gets the last timestamp given plus its own length.
class timestamp_pacer {
public:
    // `units` at `per_second` units a second is the frame's length (rounded to 100 ns; 0 when
    // per_second is 0).
    void stamp(int64_t& timestamp, int64_t units, int32_t per_second);

private:
    int64_t last_source_ = INT64_MAX;
    int64_t last_output_ = 0;
};

}  // namespace zav::reference::recv
