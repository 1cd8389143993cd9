// Tervik test streams for the receiver tests and benchmarks: pictures coded by the landed encoder, and
// the reference the receiver's output is compared with: the same payload decoded directly by the landed
// decoder, as "UYVY", "UYVA", "P216" and "PA16" by the decoder itself and as "BGRA", "BGRX", "RGBA" and
// "RGBX" through the colour-matrix kernels (BT.709).
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "recv/fourcc.h"

namespace zav::testing {

namespace rcv = zav::reference::recv;

inline int tervik_type_of(uint32_t fourcc) {
    if (!rcv::is_tervik(fourcc)) return -1;
    const char digit = static_cast<char>(fourcc >> 24);
    return (digit == '0' || digit == '2' || digit == '7') ? digit - '0' : -1;
}

// Decodes a Tervik picture of w x h straight into the wanted FourCC; false for other FourCCs.
inline bool tervik_decode_into(tvk_decoder& d, const std::vector<uint8_t>& padded_payload, size_t size, int w, int h,
                               uint32_t wanted, uint8_t* buffer, int32_t stride) {
    using namespace rcv;
    const uint8_t* data = padded_payload.data();
    const int64_t plane = int64_t{h} * stride;
    if (wanted == fourcc_UYVY)
        return tvk_decoder_decode_picture(&d, data, size, buffer, stride, nullptr, 0, nullptr, 0, 0);
    if (wanted == fourcc_UYVA)
        return tvk_decoder_decode_picture(&d, data, size, buffer, stride, nullptr, 0, buffer + plane, stride / 2, 0);
    if (wanted == fourcc_P216)
        return tvk_decoder_decode_picture(&d, data, size, buffer, stride, buffer + plane, stride, nullptr, 0, 16);
    if (wanted == fourcc_PA16)
        return tvk_decoder_decode_picture(&d, data, size, buffer, stride, buffer + plane, stride, buffer + 2 * plane,
                                          stride, 16);
    const bool bgr = wanted == fourcc_BGRA || wanted == fourcc_BGRX;
    if (!bgr && wanted != fourcc_RGBA && wanted != fourcc_RGBX) return false;
    std::vector<uint8_t> uyvy(static_cast<size_t>(w) * 2 * h + 16);
    std::vector<uint8_t> alpha(static_cast<size_t>(w) * h + 16);
    if (!tvk_decoder_decode_picture(&d, data, size, uyvy.data(), w * 2, nullptr, 0, alpha.data(), w, 0)) return false;
    const bool with_alpha = wanted == fourcc_BGRA || wanted == fourcc_RGBA;
    if (with_alpha && bgr)
        zav::kernels::uyva_to_bgra(uyvy.data(), w * 2, alpha.data(), w, buffer, stride, w, h, 709);
    else if (with_alpha)
        zav::kernels::uyva_to_rgba(uyvy.data(), w * 2, alpha.data(), w, buffer, stride, w, h, 709);
    else if (bgr)
        zav::kernels::uyvy_to_bgra(uyvy.data(), w * 2, buffer, stride, w, h, 709);
    else
        zav::kernels::uyvy_to_rgba(uyvy.data(), w * 2, buffer, stride, w, h, 709);
    return true;
}

// Codes a w x h UYVY (type 2) or UYVY + alpha (type 7) picture; seed varies the content.
inline std::vector<uint8_t> tervik_encode(int w, int h, int type, int seed) {
    std::vector<uint8_t> uyvy(static_cast<size_t>(w) * 2 * h);
    std::vector<uint8_t> alpha(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 2; ++x)
            uyvy[y * w * 2 + x] = static_cast<uint8_t>(40 + (x * 3 + y * 5 + seed * 17) % 170);
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>((i * 7 + seed) % 256);
    tvk_encoder* e = tvk_encoder_create();
    const uint32_t source = type == 7 ? tvk_source_uyva : tvk_source_uyvy;
    std::vector<uint8_t> out;
    if (tvk_encoder_init(e, w, h, 96, 0, 0, source, static_cast<uint32_t>(type), 0, 0, nullptr)) {
        tvk_encoder_picture p{};
        p.width = w;
        p.height = h;
        p.planes[0] = uyvy.data();
        p.strides[0] = static_cast<uint32_t>(w * 2);
        p.planes[1] = alpha.data();
        p.strides[1] = static_cast<uint32_t>(w);
        out.resize(static_cast<size_t>(w) * h * 8 + 4096);
        out.resize(tvk_encoder_encode_progressive(e, &p, out.data(), out.size()));
    }
    tvk_encoder_destroy(e);
    return out;
}

// The same payload decoded directly, as the application would lay it out (stride = bpp x width).
inline std::vector<uint8_t> tervik_direct(const std::vector<uint8_t>& payload, int w, int h, int type, uint32_t wanted,
                                          int32_t stride, size_t bytes) {
    tvk_decoder d{};
    std::vector<uint8_t> out(bytes);
    if (tvk_decoder_init(&d, static_cast<uint32_t>(type), w, h, false, true, 0)) {
        std::vector<uint8_t> padded = payload;
        padded.resize(payload.size() + tvk_decoder_input_padding);
        if (!tervik_decode_into(d, padded, payload.size(), w, h, wanted, out.data(), stride)) out.clear();
    }
    tvk_decoder_destroy(&d);
    return out;
}

}  // namespace zav::testing
