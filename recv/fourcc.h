// Four-character codes as the receiver compares them (lowest byte first) and the classes it sorts
// them into.
#pragma once

#include <cstdint>

namespace zav::reference::recv {

// a becomes the lowest byte and d the highest: make_fourcc('U','Y','V','Y') is 0x59565955. Each
// char passes through uint8_t first, so a negative char adds only its own 8 bits instead of
// sign-extending into the upper bytes.
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

inline constexpr uint32_t fourcc_UYVY = make_fourcc('U', 'Y', 'V', 'Y');
inline constexpr uint32_t fourcc_UYVA = make_fourcc('U', 'Y', 'V', 'A');
inline constexpr uint32_t fourcc_BGRA = make_fourcc('B', 'G', 'R', 'A');
inline constexpr uint32_t fourcc_BGRX = make_fourcc('B', 'G', 'R', 'X');
inline constexpr uint32_t fourcc_RGBA = make_fourcc('R', 'G', 'B', 'A');
inline constexpr uint32_t fourcc_RGBX = make_fourcc('R', 'G', 'B', 'X');
inline constexpr uint32_t fourcc_NV12 = make_fourcc('N', 'V', '1', '2');
inline constexpr uint32_t fourcc_P216 = make_fourcc('P', '2', '1', '6');
inline constexpr uint32_t fourcc_PA16 = make_fourcc('P', 'A', '1', '6');
inline constexpr uint32_t fourcc_TVK2 = make_fourcc('T', 'V', 'K', '2');
inline constexpr uint32_t fourcc_TVK7 = make_fourcc('T', 'V', 'K', '7');
inline constexpr uint32_t fourcc_H264 = make_fourcc('H', '2', '6', '4');
inline constexpr uint32_t fourcc_HEVC = make_fourcc('H', 'E', 'V', 'C');
inline constexpr uint32_t fourcc_A264 = make_fourcc('A', '2', '6', '4');
inline constexpr uint32_t fourcc_AEVC = make_fourcc('A', 'E', 'V', 'C');
inline constexpr uint32_t fourcc_FLTp = make_fourcc('F', 'L', 'T', 'p');
inline constexpr uint32_t fourcc_Opus = make_fourcc('O', 'p', 'u', 's');
inline constexpr uint32_t fourcc_fowt = make_fourcc('f', 'o', 'w', 't');
// A plain number, not built from letters; its single nonzero byte is not an upper-case letter, so
// fourcc_lower leaves it unchanged.
inline constexpr uint32_t fourcc_AAC = 255;

// The FourCC with its letters lower-cased (digits and other bytes unchanged).
constexpr uint32_t fourcc_lower(uint32_t code) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (code >> (8 * i)) & 0xff;
        // Each byte is taken out, changed only if it lies from 'A' to 'Z', and put back at its
        // place: 'HEVC' becomes 'hevc', 'TVK2' becomes 'tvk2', and digits stay as they are.
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        out |= c << (8 * i);
    }
    return out;
}

// Classes, each in either case ("TVK"/"tvk" prefix for Tervik).
constexpr bool is_tervik(uint32_t code) { return (fourcc_lower(code) & 0xffffff) == (make_fourcc('t', 'v', 'k', 0)); }
// Unlike is_tervik, which lower-cases every letter and ignores the fourth byte, so that 'TvK9'
// passes, each of these accepts only the all-upper or the all-lower spelling: 'hEVC' equals
// neither and is refused.
constexpr bool is_h264(uint32_t code) { return code == fourcc_H264 || code == fourcc_lower(fourcc_H264); }
constexpr bool is_hevc(uint32_t code) { return code == fourcc_HEVC || code == fourcc_lower(fourcc_HEVC); }
constexpr bool is_a264(uint32_t code) { return code == fourcc_A264 || code == fourcc_lower(fourcc_A264); }
constexpr bool is_aevc(uint32_t code) { return code == fourcc_AEVC || code == fourcc_lower(fourcc_AEVC); }
// The four compressed codes that carry a key-frame flag, in either case.
constexpr bool is_gated_compressed(uint32_t code) {
    // Tervik codes are not among these, although video_fourcc_is_compressed counts them as
    // compressed.
    return is_h264(code) || is_hevc(code) || is_a264(code) || is_aevc(code);
}

}  // namespace zav::reference::recv
