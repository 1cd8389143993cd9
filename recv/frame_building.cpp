/*
 * Reads the timestamp and metadata text at the end of a frame header, copies text for the
 * application and frees it, and paces repeated timestamps. A copy comes from malloc or from mapped
 * storage depending on its size, and free_frame_text tells the two apart through unmap_storage, so
 * either kind goes back through the one call.
 */
#include "recv/frame_building.h"

#include "foundation/byte_array.h"
#include "foundation/clock.h"
#include "foundation/little_endian.h"

namespace zav::reference::recv {

const char* read_header_timestamp_and_text(const packet_buffer& message, uint16_t version, size_t text_at,
                                           int64_t& timestamp, std::string& text) {
    text.clear();
    const size_t n = message.header_size();
    if (packet_header_version(message.header()) < version || n < text_at) {
        timestamp = Processing::ZAV::Plugins::Lib::time_100ns();
        return nullptr;
    }
    const uint8_t* h = message.header_data();
    timestamp = static_cast<int64_t>(zav_le::load64(h + text_at - 8));
    const char* start = reinterpret_cast<const char*>(h + text_at);
    // strnlen stops at the end of the first part, so a text without a NUL is cut there rather than
    // read beyond it.
    text.assign(start, strnlen(start, n - text_at));
    return text.empty() ? nullptr : text.c_str();
}

char* copy_frame_text(const char* text) {
    if (text == nullptr) return nullptr;
    return copy_frame_text(std::string_view(text));
}

char* copy_frame_text(std::string_view text) {
    const size_t n = text.size();
    // n + 1 counts the NUL; a copy of mapped_bytes or more is mapped, so it leaves nothing in the
    // heap once freed.
    char* copy = n + 1 < byte_array::mapped_bytes ? static_cast<char*>(std::malloc(n + 1))
                                                  : static_cast<char*>(map_storage(n + 1));
    if (copy == nullptr) return nullptr;
    if (n > 0) std::memcpy(copy, text.data(), n);
    copy[n] = 0;
    return copy;
}

void free_frame_text(const char* text) {
    // unmap_storage answers false for any pointer that map_storage did not give, so a false answer
    // means the text came from malloc.
    if (text != nullptr && !unmap_storage(text)) std::free(const_cast<char*>(text));
}

void timestamp_pacer::stamp(int64_t& timestamp, int64_t units, int32_t per_second) {
    // A new source timestamp passes through unchanged and starts a new run.
    if (timestamp != last_source_) {
        last_source_ = timestamp;
        last_output_ = timestamp;
        return;
    }
    // Adds the length in 100 ns units, rounded to nearest: 1024 units at 48000 a second gives
    // (10240000000 + 24000) / 48000 = 213333.
    if (per_second != 0) last_output_ += (units * 10000000 + per_second / 2) / per_second;
    timestamp = last_output_;
}

}  // namespace zav::reference::recv
