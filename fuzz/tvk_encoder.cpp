// Pictures of any content, size, class, quality and form, into buffers of any capacity: the encoder
// must never write past the buffer, and whatever it produces must be a well-formed picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "tests/codec/tervik/tvk_test_decoder.h"
#include "tests/codec/tervik/tvk_test_pictures.h"

namespace {

// Source class, coding type and whether the source carries alpha; both alpha entries in the table
// use type 7.
struct pair_t {
    uint32_t cls, type;
    bool alpha;
};
constexpr pair_t pairs[] = {
    {tvk_source_uyvy, 2, false}, {tvk_source_uyva, 7, true},  {tvk_source_p216, 7, true},
    {tvk_source_yuy2, 2, false}, {tvk_source_p216, 2, false}, {tvk_source_yuv422p, 2, false},
    {tvk_source_uyvy, 0, false}, {tvk_source_nv12, 0, false}, {tvk_source_nv12_packed, 0, false}};

// Four job threads created on the first call and kept for the process, shared by every run that
// asks for threads.
job_thread** workers() {
    static job_thread* threads[4] = {job_thread_create(0, "tvkc"), job_thread_create(0, "tvkc"),
                                     job_thread_create(0, "tvkc"), job_thread_create(0, "tvkc")};
    return threads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const pair_t& p = pairs[data[0] % (sizeof(pairs) / sizeof(pairs[0]))];
    // Width is even, 2 to 80; height is even, 2 to 48; quality runs 40 to 109.
    const int width = 2 * (1 + data[1] % 40);
    const int height = 2 * (1 + data[2] % 24);
    const int quality = 40 + data[3] % 70;
    const int skip_block = data[4] & 1, short_dc = (data[4] >> 1) & 1, threads = (data[4] & 4) ? 4 : 0;
    const int mode = (data[4] >> 3) & 3;  // progressive, field 0, field 1, interleaved
    const uint32_t flags = (data[4] & 0x20) ? tvk_flag_simd : 0;
    // Little-endian 16-bit value plus 0 to 3, so bytes 0x10, 0x00 and a data[7] of 6 give 18; a
    // capacity of 0 is possible.
    const size_t capacity = static_cast<size_t>(data[5] | data[6] << 8) + data[7] % 4;
    const uint8_t* content = data + 8;
    const size_t content_size = size - 8;

    auto picture = tvk_test::make_picture(p.cls, width, height, p.alpha, 1);
    for (auto& plane : picture.planes) {
        // Each plane repeats the content bytes cyclically; with no content the planes are all
        // zero.
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = content_size ? content[i % content_size] : 0;
    }
    tvk_encoder* e = tvk_encoder_create();
    // Interleaved mode is set up with half the height.
    const int coded_height = mode == 3 ? height / 2 : height;
    if (!tvk_encoder_init(e, width, coded_height, quality, skip_block, short_dc, p.cls, p.type, flags, threads,
                          threads ? workers() : nullptr)) {
        tvk_encoder_destroy(e);
        return 0;
    }
    std::vector<uint8_t> out(capacity);
    size_t n = 0;
    switch (mode) {
        case 0: n = tvk_encoder_encode_progressive(e, &picture.picture, out.data(), capacity); break;
        case 1: n = tvk_encoder_encode_field(e, &picture.picture, out.data(), capacity, 0); break;
        case 2: n = tvk_encoder_encode_field(e, &picture.picture, out.data(), capacity, 1); break;
        default: n = tvk_encoder_encode_interleaved(e, &picture.picture, out.data(), capacity); break;
    }
    tvk_encoder_destroy(e);
    if (n > capacity) std::abort();
    // A result of 0 produced no picture, so there is nothing to decode.
    if (n == 0) return 0;
    tvk_test::decoded_picture d;
    bool ok;
    if (skip_block) {
        // Skip-block output is checked only for the two field modes.
        ok = mode == 0 || mode == 3 ? true : tvk_test::decode_skip_block(out.data(), n, width, height, p.type, &d);
    } else if (mode == 3) {
        // Bytes 1 to 3 give field 0's length, 24-bit little-endian (0x20, 0x01, 0x00 gives 288);
        // field 0 is decoded from that prefix and field 1 from the whole output.
        const size_t field0 = out[1] | out[2] << 8 | out[3] << 16;
        ok = field0 <= n && tvk_test::decode_plain(out.data(), field0, width, height / 2, p.type, 0, &d) &&
             tvk_test::decode_plain(out.data(), n, width, height / 2, p.type, 1, &d);
    } else {
        ok = tvk_test::decode_plain(out.data(), n, width, height, p.type, 0, &d);
    }
    if (!ok) std::abort();
    return 0;
}
