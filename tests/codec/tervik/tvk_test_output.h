// Decoding helpers for the decoder's tests: a decoder with its "tvkd" workers, output planes guarded
// against writes outside the picture, the picture's bytes followed by exactly the 8 readable padding
// bytes, and PSNR against the source.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/tervik/tvk_decoder.h"
#include "tests/codec/tervik/tvk_test_decoder.h"
#include "tests/support/guarded_picture.h"

namespace tvk_test {

// The context lives on the heap (it is large) and is destroyed with the owner.
class owned_decoder {
public:
    owned_decoder(uint32_t type, int width, int height, bool progressive, int threads = tvk_decoder_thread_count)
        : decoder_(std::make_unique<tvk_decoder>()) {
        ok_ = tvk_decoder_init(decoder_.get(), type, width, height, false, progressive, threads);
    }
    ~owned_decoder() { tvk_decoder_destroy(decoder_.get()); }
    owned_decoder(const owned_decoder&) = delete;
    owned_decoder& operator=(const owned_decoder&) = delete;
    tvk_decoder* get() const { return decoder_.get(); }
    bool ok() const { return ok_; }

private:
    std::unique_ptr<tvk_decoder> decoder_;
    bool ok_ = false;
};

// The output of one decode: plane 0 (UYVY or 16-bit Y), plane 1 (16-bit U/V), plane 2 (alpha).
struct output_planes {
    std::vector<zav::testing::guarded_plane> planes;
    bool has_alpha = false;
    int output_class = 0;

    output_planes(int width, int lines, int output_class_, bool alpha, int padding = 6)
        : has_alpha(alpha), output_class(output_class_) {
        const int64_t pairs = (width + 1) / 2;
        const int64_t colour = 4 * pairs;
        const int64_t alpha_bytes = output_class == 16 ? 4 * pairs : 2 * pairs;
        planes.emplace_back(colour, lines, static_cast<int>(colour) + padding, 0);
        planes.emplace_back(output_class == 16 ? colour : 1, lines, static_cast<int>(colour) + padding, 0);
        planes.emplace_back(alpha ? alpha_bytes : 1, lines, static_cast<int>(alpha_bytes) + padding, 0);
    }
    uint8_t* plane(int p) const {
        if (p == 1 && output_class != 16) return nullptr;
        if (p == 2 && !has_alpha) return nullptr;
        return planes[p].data();
    }
    int32_t stride(int p) const { return planes[p].stride(); }
    std::string outside_changes() const {
        for (const auto& p : planes) {
            std::string c = p.outside_changes();
            if (!c.empty()) return c;
        }
        return {};
    }
};

// The picture followed by exactly the 8 bytes the decoder may read beyond it (ASan flags anything more).
inline std::vector<uint8_t> padded(const std::vector<uint8_t>& picture) {
    std::vector<uint8_t> p(picture);
    p.resize(picture.size() + tvk_decoder_input_padding, 0xA5);
    return p;
}

inline bool decode_picture(tvk_decoder* d, const std::vector<uint8_t>& picture, output_planes& out) {
    const std::vector<uint8_t> input = padded(picture);
    return tvk_decoder_decode_picture(d, input.data(), picture.size(), out.plane(0), out.stride(0), out.plane(1),
                                      out.stride(1), out.plane(2), out.stride(2), out.output_class);
}

inline bool decode_field(tvk_decoder* d, const std::vector<uint8_t>& picture, output_planes& out, int field) {
    const std::vector<uint8_t> input = padded(picture);
    return tvk_decoder_decode_field(d, input.data(), picture.size(), out.plane(0), out.stride(0), out.plane(1),
                                    out.stride(1), out.plane(2), out.stride(2), field, out.output_class);
}

// Bytes of plane p's picture area, line by line.
inline std::vector<uint8_t> pixels(const output_planes& out, int p) { return out.planes[p].pixels(); }

// Every `step`-th byte from `offset` of each line (of `line_bytes`), as one sample plane.
inline std::vector<uint8_t> samples(const std::vector<uint8_t>& lines, size_t line_bytes, size_t offset, size_t step,
                                    size_t count) {
    std::vector<uint8_t> s;
    for (size_t l = 0; l * line_bytes < lines.size(); ++l) {
        for (size_t i = 0; i < count; ++i) s.push_back(lines[l * line_bytes + offset + i * step]);
    }
    return s;
}

// How far our 8-bit samples lie from the floating-point reference reader's (11-bit samples). The
// reader dequantises exactly where the format truncates ((c * factor) >> 4), a bias that adds up at
// block edges, so a few samples differ by more than one level.
struct agreement {
    int worst = 0;
    double beyond_one = 0;  // share of samples more than one level apart
};
inline agreement agree(const std::vector<uint8_t>& ours, const std::vector<int16_t>& reference) {
    agreement a;
    size_t beyond = 0;
    for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
        const int d = std::abs(ours[i] - to_8bit(reference[i]));
        a.worst = std::max(a.worst, d);
        beyond += d > 1 ? 1 : 0;
    }
    a.beyond_one = ours.empty() ? 0 : static_cast<double>(beyond) / static_cast<double>(ours.size());
    return a;
}

inline double psnr_of(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && !a.empty() ? psnr(a.data(), b.data(), a.size()) : 0.0;
}

}  // namespace tvk_test
