/*
 * Picks one of four stored still pictures by HDR and full-or-proxy choice, and wraps it in a new
 * video message. The message header describes the picture size, the caller's frame rate and a 16/9
 * aspect. standby_picture_bytes only selects the bytes, and make_standby_message builds on it.
 */
#include "send/standby_pictures.h"

#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"

namespace zav::reference::stills {
extern const uint8_t standby_picture_full[];
extern const size_t standby_picture_full_size;
extern const uint8_t standby_picture_proxy[];
extern const size_t standby_picture_proxy_size;
extern const uint8_t hdr_standby_picture_full[];
extern const size_t hdr_standby_picture_full_size;
extern const uint8_t hdr_standby_picture_proxy[];
extern const size_t hdr_standby_picture_proxy_size;
}  // namespace zav::reference::stills

namespace zav::reference::send {

// hdr selects the HDR pair and full selects the picture that make_standby_message heads as
// 1920x1080 over the 640x360 one; the span views the array in place.
std::span<const uint8_t> standby_picture_bytes(bool hdr, bool full) {
    using namespace zav::reference::stills;
    if (hdr) {
        return full ? std::span<const uint8_t>(hdr_standby_picture_full, hdr_standby_picture_full_size)
                    : std::span<const uint8_t>(hdr_standby_picture_proxy, hdr_standby_picture_proxy_size);
    }
    return full ? std::span<const uint8_t>(standby_picture_full, standby_picture_full_size)
                : std::span<const uint8_t>(standby_picture_proxy, standby_picture_proxy_size);
}

packet_buffer* make_standby_message(bool hdr, bool full, int32_t rate_numerator, int32_t rate_denominator) {
    const std::span<const uint8_t> picture = standby_picture_bytes(hdr, full);
    // An empty stored array yields no message rather than a frame with no payload.
    if (picture.empty()) return nullptr;
    // The single part points at the stored array; its size is narrowed to 32 bits.
    const packet_part part{picture.data(), static_cast<uint32_t>(picture.size())};
    packet_buffer* m = packet_buffer::create_with_parts(packet_kind_video, 0, 0, std::span(&part, 1), nullptr);
    if (m == nullptr) return nullptr;
    uint8_t* h = m->header_data();
    // Zeroing first leaves every byte not written below at 0, such as offsets 24 to 27 and 32
    // onward.
    std::memset(h, 0, m->header_size());
    // A header shorter than 56 bytes is refused: the message is released and null returned, so the
    // caller never receives a partly built frame.
    if (m->header_size() < 56) {
        m->release();
        return nullptr;
    }
    std::memcpy(h, "TVK2", 4);
    // Little-endian fields: width at 4, height at 8, rate numerator at 12 and denominator at 16,
    // the signed rates stored as their 32-bit patterns.
    zav_le::store32(h + 4, full ? 1920u : 640u);
    zav_le::store32(h + 8, full ? 1080u : 360u);
    zav_le::store32(h + 12, static_cast<uint32_t>(rate_numerator));
    zav_le::store32(h + 16, static_cast<uint32_t>(rate_denominator));
    const float aspect = 16.0f / 9.0f;
    uint32_t aspect_bits = 0;
    // Copying the float's bytes into an integer keeps its bit pattern without type-punning through
    // a pointer, so offset 20 holds the float 16/9.
    std::memcpy(&aspect_bits, &aspect, 4);
    zav_le::store32(h + 20, aspect_bits);
    // Offset 28 holds 1 for the full picture and 0 for the proxy.
    zav_le::store32(h + 28, full ? 1u : 0u);
    m->flag1() = 0;
    m->flag2() = 1;
    // The message's own rate pair repeats the rate written into the header.
    m->rate_pair() = video_rate_pair(rate_numerator, rate_denominator, 0);
    return m;
}

}  // namespace zav::reference::send
