// Any bytes as a Tervik picture of any type, size and structure, decoded into planes of exactly the
// size the picture needs: the decoder must never read past the picture and its 8 padding bytes, never
// write outside the planes, and always return.
//
// Input: 4 bytes of settings, then the picture.
//   byte 0: bits 0-2 type (0, 2, 4, 7, 9 by value mod 5), bit 3 output class 16, bit 4 alpha plane,
//           bit 5 progressive at init, bit 6 four workers (else the caller's thread), bit 7 plain forms
//   byte 1: width 1..96; byte 2: frame height 1..96
//   byte 3: 0 decode_picture, 1 decode_field 0, 2 decode_field 1 (mod 3)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/tervik/tvk_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static constexpr uint32_t types[5] = {0, 2, 4, 7, 9};
    const uint32_t type = types[(data[0] & 7) % 5];
    const int output_class = (data[0] & 8) ? 16 : 0;
    const bool alpha = (data[0] & 16) != 0;
    const bool progressive = (data[0] & 32) != 0;
    const int threads = (data[0] & 64) ? tvk_decoder_thread_count : 0;
    const bool plain_forms = (data[0] & 128) != 0;
    const int width = 1 + data[1] % 96;
    const int height = 1 + data[2] % 96;
    const int mode = data[3] % 3;

    // The picture in a buffer of its own size plus the 8 bytes the decoder may load beyond it.
    const size_t picture_size = size - 4;
    std::vector<uint8_t> picture(data + 4, data + size);
    picture.resize(picture_size + tvk_decoder_input_padding, 0);

    // Planes exactly as large as the picture needs: a field decode on a context that is not progressive
    // writes the field's half of the lines.
    const int lines = mode == 0 || progressive ? height : height / 2;
    const int32_t pairs = (width + 1) / 2;
    const int32_t colour_stride = 4 * pairs;
    const int32_t alpha_stride = output_class == 16 ? 4 * pairs : 2 * pairs;
    std::vector<uint8_t> plane0(static_cast<size_t>(colour_stride) * lines);
    std::vector<uint8_t> plane1(output_class == 16 ? plane0.size() : 0);
    std::vector<uint8_t> plane2(alpha ? static_cast<size_t>(alpha_stride) * lines : 0);

    auto decoder = std::make_unique<tvk_decoder>();
    if (!tvk_decoder_init(decoder.get(), type, width, height, false, progressive, threads)) return 0;
    decoder->simd = !plain_forms;
    uint8_t* p1 = plane1.empty() ? nullptr : plane1.data();
    uint8_t* p2 = plane2.empty() ? nullptr : plane2.data();
    if (mode == 0) {
        tvk_decoder_decode_picture(decoder.get(), picture.data(), picture_size, plane0.data(), colour_stride, p1,
                                   colour_stride, p2, alpha_stride, output_class);
    } else {
        tvk_decoder_decode_field(decoder.get(), picture.data(), picture_size, plane0.data(), colour_stride, p1,
                                 colour_stride, p2, alpha_stride, mode - 1, output_class);
    }
    tvk_decoder_destroy(decoder.get());
    return 0;
}
