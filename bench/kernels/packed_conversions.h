// The packed conversions of bench_kernels as a table: each one's planes, our conversion, its plain twin and
// libyuv's function where it does the same job, on a 1080p picture of seeded random bytes. Shared by
// bench_kernels and the AArch64 instruction-count driver so both measure the same inputs.
//
// libyuv notes: UYVYToNV12 and UYVYToI420 average the chroma of two rows where ours keep the even row's;
// the swap runs as ARGBShuffle; 16-bit strides are in samples there.
#pragma once

#include <libyuv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/packed/alpha_planes.h"
#include "kernels/packed/packed_422_repack.h"
#include "kernels/packed/planar_420_repack.h"
#include "kernels/packed/plane_copy.h"
#include "kernels/packed/plane_fill.h"
#include "kernels/packed/planes_16bit.h"
#include "kernels/packed/planes_16bit_interleave.h"
#include "kernels/packed/uyvy_premultiplied.h"
#include "kernels/packed/uyvy_to_planar.h"
#include "kernels/packed/yuva_444.h"

namespace packed_bench {

using namespace zav::kernels;

// Every plane size and stride in the table is derived from this 1920 × 1080 picture.
constexpr int W = 1920, H = 1080;

// One plane of the picture: bytes per row and rows.
struct plane_size {
    // row_bytes is in bytes, not pixels; for example a UYVY row is 2 × 1920 = 3840.
    int row_bytes;
    int rows;
};

// Holds one buffer per plane_size entry of a conversion, in the same order, so s(i) and d(i) match
// the i-th source and destination listed.
struct planes {
    std::vector<std::vector<uint8_t>> src, dst;
    const uint8_t* s(size_t i) const { return src[i].data(); }
    uint8_t* d(size_t i) { return dst[i].data(); }
};

using run_fn = std::function<void(planes&)>;

// zav is our conversion, plain its C twin and libyuv the peer. An empty function means no such
// variant, for example v210_to_uyvy has no libyuv peer and copy_uyvy no plain twin. A caller must
// check before invoking, since calling an empty std::function throws bad_function_call.
struct conversion {
    std::string name;
    std::vector<plane_size> src, dst;
    run_fn zav, plain, libyuv;
};

// Sources are filled by one linear congruential generator seeded with 12345, taking its top 8 bits
// per byte. Its state carries across planes, so each plane differs but every run gets the same
// bytes. Destinations are value-initialised to zero.
inline planes make_planes(const conversion& c) {
    planes p;
    uint32_t x = 12345;
    for (const auto& s : c.src) {
        std::vector<uint8_t> v(static_cast<size_t>(s.row_bytes) * s.rows);
        for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        p.src.push_back(std::move(v));
    }
    for (const auto& d : c.dst) p.dst.emplace_back(static_cast<size_t>(d.row_bytes) * d.rows);
    return p;
}

// For uyvy_to_nv12's destinations this gives 1920 × 1080 + 1920 × 540 = 3,110,400 bytes.
inline size_t total(const std::vector<plane_size>& sizes) {
    size_t n = 0;
    for (const auto& s : sizes) n += static_cast<size_t>(s.row_bytes) * s.rows;
    return n;
}

// Where plane_sad's result goes, so the call is not optimised away.
inline volatile int64_t sad_sink;

// These overloads view byte buffers as 16-bit samples for libyuv's 16-bit calls, whose strides are
// then given in samples, W where our calls pass 2 × W.
inline const uint16_t* u16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
inline uint16_t* u16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

inline std::vector<conversion> conversions() {
    // half and half420 are the 4:2:2 and 4:2:0 separate chroma planes, and uv420 is interleaved
    // 4:2:0 chroma. v210 rows are 1920 × 16 / 6 = 5120 bytes. uvya16 holds four 16-bit samples per
    // pixel, hence 8 × W.
    const plane_size uyvy{2 * W, H}, luma{W, H}, half{W / 2, H}, half420{W / 2, H / 2}, uv420{W, H / 2};
    const plane_size px32{4 * W, H}, p16{2 * W, H}, p16_420{2 * W, H / 2}, uvya16{8 * W, H}, v210{W * 16 / 6, H};
    // The mask swaps each adjacent byte pair within 16 bytes. ARGBShuffle counts 4-byte pixels, so
    // the UYVY row of 3840 bytes is passed as W / 2 = 960 pixels.
    static const uint8_t swap_mask[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
    // Each entry gives a name, its source sizes, its destination sizes, then the zav, plain and
    // libyuv functions. plane_sad has no destinations, fill_uyvy_black has no sources, and
    // p216_to_p016 has only the zav variant.
    return {
        {"uyvy_to_yuy2",
         {uyvy},
         {uyvy},
         [](planes& p) { uyvy_yuy2_swap(p.s(0), 2 * W, p.d(0), 2 * W, W, H); },
         [](planes& p) { uyvy_yuy2_swap_c(p.s(0), 2 * W, p.d(0), 2 * W, W, H); },
         [](planes& p) { libyuv::ARGBShuffle(p.s(0), 2 * W, p.d(0), 2 * W, swap_mask, W / 2, H); }},
        {"v210_to_uyvy",
         {v210},
         {uyvy},
         [](planes& p) { v210_to_uyvy(p.s(0), W * 16 / 6, p.d(0), 2 * W, W, H); },
         [](planes& p) { v210_to_uyvy_c(p.s(0), W * 16 / 6, p.d(0), 2 * W, W, H); },
         {}},
        {"grey_to_uyvy_video_range",
         {luma},
         {uyvy},
         [](planes& p) { grey_to_uyvy(p.s(0), W, p.d(0), 2 * W, W, H, true); },
         [](planes& p) { grey_to_uyvy_c(p.s(0), W, p.d(0), 2 * W, W, H, true); },
         {}},
        {"uyvy_to_p216",
         {uyvy},
         {p16, p16},
         [](planes& p) { uyvy_to_p216(p.s(0), 2 * W, p.d(0), 2 * W, p.d(1), 2 * W, W, H); },
         [](planes& p) { uyvy_to_p216_c(p.s(0), 2 * W, p.d(0), 2 * W, p.d(1), 2 * W, W, H); },
         {}},
        {"uyvy_to_nv16",
         {uyvy},
         {luma, luma},
         [](planes& p) { uyvy_to_nv16(p.s(0), 2 * W, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { uyvy_to_nv16_c(p.s(0), 2 * W, p.d(0), W, p.d(1), W, W, H); },
         {}},
        {"uyvy_to_nv12",
         {uyvy},
         {luma, uv420},
         [](planes& p) { uyvy_to_nv12(p.s(0), 2 * W, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { uyvy_to_nv12_c(p.s(0), 2 * W, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { libyuv::UYVYToNV12(p.s(0), 2 * W, p.d(0), W, p.d(1), W, W, H); }},
        {"uyvy_to_i422",
         {uyvy},
         {luma, half, half},
         [](planes& p) { uyvy_to_i422(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); },
         [](planes& p) { uyvy_to_i422_c(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); },
         [](planes& p) { libyuv::UYVYToI422(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); }},
        {"uyvy_to_i420",
         {uyvy},
         {luma, half420, half420},
         [](planes& p) { uyvy_to_i420(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); },
         [](planes& p) { uyvy_to_i420_c(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); },
         [](planes& p) { libyuv::UYVYToI420(p.s(0), 2 * W, p.d(0), W, p.d(1), W / 2, p.d(2), W / 2, W, H); }},
        {"uyvy_to_alpha",
         {uyvy},
         {luma},
         [](planes& p) { uyvy_to_alpha(p.s(0), 2 * W, p.d(0), W, W, H, false); },
         [](planes& p) { uyvy_to_alpha_c(p.s(0), 2 * W, p.d(0), W, W, H, false); },
         [](planes& p) { libyuv::UYVYToY(p.s(0), 2 * W, p.d(0), W, W, H); }},
        {"uyva_to_ya_uv",
         {uyvy, luma},
         {uyvy, luma},
         [](planes& p) { uyva_to_ya_uv(p.s(0), 2 * W, p.s(1), W, p.d(0), 2 * W, p.d(1), W, W, H); },
         [](planes& p) { uyva_to_ya_uv_c(p.s(0), 2 * W, p.s(1), W, p.d(0), 2 * W, p.d(1), W, W, H); },
         {}},
        {"uyvy_with_alpha_picture_to_ya_uv_expand",
         {uyvy, uyvy},
         {uyvy, luma},
         [](planes& p) {
             // The second source is a full UYVY picture rather than an alpha plane, and the
             // trailing true selects the expanding form that the entry's name states.
             uyvy_with_alpha_picture_to_ya_uv(p.s(0), 2 * W, p.s(1), 2 * W, p.d(0), 2 * W, p.d(1), W, W, H, true);
         },
         [](planes& p) {
             uyvy_with_alpha_picture_to_ya_uv_c(p.s(0), 2 * W, p.s(1), 2 * W, p.d(0), 2 * W, p.d(1), W, W, H, true);
         },
         {}},
        {"uyva_to_ayuv",
         {uyvy, luma},
         {px32},
         [](planes& p) { uyva_to_ayuv(p.s(0), 2 * W, p.s(1), W, p.d(0), 4 * W, W, H); },
         [](planes& p) { uyva_to_ayuv_c(p.s(0), 2 * W, p.s(1), W, p.d(0), 4 * W, W, H); },
         {}},
        {"ayuv_to_uyva_check_opaque",
         {px32},
         {uyvy, luma},
         [](planes& p) {
             // The entry times the form that reports opacity, so an out flag is supplied and its
             // value is then dropped.
             bool opaque;
             ayuv_to_uyva(p.s(0), 4 * W, p.d(0), 2 * W, p.d(1), W, W, H, &opaque);
         },
         [](planes& p) {
             bool opaque;
             ayuv_to_uyva_c(p.s(0), 4 * W, p.d(0), 2 * W, p.d(1), W, W, H, &opaque);
         },
         {}},
        {"vuya_to_uyvy",
         {px32},
         {uyvy},
         [](planes& p) { vuya_to_uyvy(p.s(0), 4 * W, p.d(0), 2 * W, W, H); },
         [](planes& p) { vuya_to_uyvy_c(p.s(0), 4 * W, p.d(0), 2 * W, W, H); },
         {}},
        {"uyva_to_uyvy_premultiplied",
         {uyvy, luma},
         {uyvy},
         [](planes& p) { uyva_to_uyvy_premultiplied(p.s(0), 2 * W, p.s(1), W, p.d(0), 2 * W, W, H); },
         [](planes& p) { uyva_to_uyvy_premultiplied_c(p.s(0), 2 * W, p.s(1), W, p.d(0), 2 * W, W, H); },
         {}},
        {"ayuv_to_uyvy_premultiplied",
         {px32},
         {uyvy},
         [](planes& p) { ayuv_to_uyvy_premultiplied(p.s(0), 4 * W, p.d(0), 2 * W, W, H); },
         [](planes& p) { ayuv_to_uyvy_premultiplied_c(p.s(0), 4 * W, p.d(0), 2 * W, W, H); },
         {}},
        {"copy_uyvy",
         {uyvy},
         {uyvy},
         [](planes& p) { copy_uyvy(p.s(0), 2 * W, p.d(0), 2 * W, W, H); },
         {},
         [](planes& p) { libyuv::CopyPlane(p.s(0), 2 * W, p.d(0), 2 * W, 2 * W, H); }},
        {"copy_nv12",
         {luma, uv420},
         {luma, uv420},
         [](planes& p) { copy_nv12(p.s(0), W, p.s(1), W, p.d(0), W, p.d(1), W, W, H); },
         {},
         [](planes& p) { libyuv::NV12Copy(p.s(0), W, p.s(1), W, p.d(0), W, p.d(1), W, W, H); }},
        {"copy_rgba_check_opaque",
         {px32},
         {px32},
         [](planes& p) {
             // This kernel's opacity flag is a uint8_t, where ayuv_to_uyva takes a bool; each
             // lambda follows its kernel's signature.
             uint8_t opaque;
             copy_rgba_check_opaque(p.s(0), 4 * W, p.d(0), 4 * W, W, H, &opaque);
         },
         [](planes& p) {
             uint8_t opaque;
             copy_rgba_check_opaque_c(p.s(0), 4 * W, p.d(0), 4 * W, W, H, &opaque);
         },
         [](planes& p) { libyuv::ARGBCopy(p.s(0), 4 * W, p.d(0), 4 * W, W, H); }},
        {"grey_to_bgra",
         {luma},
         {px32},
         [](planes& p) { grey_to_bgra(p.s(0), W, p.d(0), 4 * W, W, H); },
         [](planes& p) { grey_to_bgra_c(p.s(0), W, p.d(0), 4 * W, W, H); },
         [](planes& p) { libyuv::J400ToARGB(p.s(0), W, p.d(0), 4 * W, W, H); }},
        {"plane_sad",
         {luma, luma},
         {},
         [](planes& p) { sad_sink = plane_sad(p.s(0), W, p.s(1), W, W, H); },
         [](planes& p) { sad_sink = plane_sad_c(p.s(0), W, p.s(1), W, W, H); },
         {}},
        {"fill_uyvy_black",
         {},
         {uyvy},
         [](planes& p) { fill_uyvy_black(p.d(0), 2 * W, W, H); },
         [](planes& p) { fill_uyvy_black_c(p.d(0), 2 * W, W, H); },
         {}},
        {"i420_to_nv12",
         {luma, half420, half420},
         {luma, uv420},
         [](planes& p) { i420_to_nv12(p.s(0), W, p.s(1), W / 2, p.s(2), W / 2, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { i420_to_nv12_c(p.s(0), W, p.s(1), W / 2, p.s(2), W / 2, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { libyuv::I420ToNV12(p.s(0), W, p.s(1), W / 2, p.s(2), W / 2, p.d(0), W, p.d(1), W, W, H); }},
        {"i420_to_nv16",
         {luma, half420, half420},
         {luma, luma},
         [](planes& p) { i420_to_nv16(p.s(0), W, p.s(1), W / 2, p.s(2), W / 2, p.d(0), W, p.d(1), W, W, H); },
         [](planes& p) { i420_to_nv16_c(p.s(0), W, p.s(1), W / 2, p.s(2), W / 2, p.d(0), W, p.d(1), W, W, H); },
         {}},
        {"nv12_to_p216",
         {luma, uv420},
         {p16, p16},
         [](planes& p) { nv12_to_p216(p.s(0), W, p.s(1), W, p.d(0), 2 * W, p.d(1), 2 * W, W, H); },
         [](planes& p) { nv12_to_p216_c(p.s(0), W, p.s(1), W, p.d(0), 2 * W, p.d(1), 2 * W, W, H); },
         {}},
        {"plane8_to_plane16",
         {luma},
         {p16},
         [](planes& p) { plane8_to_plane16(p.s(0), W, p.d(0), 2 * W, W, H); },
         [](planes& p) { plane8_to_plane16_c(p.s(0), W, p.d(0), 2 * W, W, H); },
         [](planes& p) { libyuv::Convert8To16Plane(p.s(0), W, u16(p.d(0)), W, 256, W, H); }},
        {"plane16_to_plane8",
         {p16},
         {luma},
         [](planes& p) { plane16_to_plane8(p.s(0), 2 * W, p.d(0), W, W, H); },
         [](planes& p) { plane16_to_plane8_c(p.s(0), 2 * W, p.d(0), W, W, H); },
         [](planes& p) { libyuv::Convert16To8Plane(u16(p.s(0)), W, p.d(0), W, 256, W, H); }},
        {"plane10_to_plane8",
         {p16},
         {luma},
         [](planes& p) { plane10_to_plane8(p.s(0), 2 * W, p.d(0), W, W, H); },
         [](planes& p) { plane10_to_plane8_c(p.s(0), 2 * W, p.d(0), W, W, H); },
         [](planes& p) { libyuv::Convert16To8Plane(u16(p.s(0)), W, p.d(0), W, 16384, W, H); }},
        {"p216_to_uyvy",
         {p16, p16},
         {uyvy},
         [](planes& p) { p216_to_uyvy(p.s(0), 2 * W, p.s(1), 2 * W, p.d(0), 2 * W, W, H); },
         [](planes& p) { p216_to_uyvy_c(p.s(0), 2 * W, p.s(1), 2 * W, p.d(0), 2 * W, W, H); },
         {}},
        {"p216_to_p016",
         {p16, p16},
         {p16, p16_420},
         [](planes& p) { p216_to_p016(p.s(0), 2 * W, p.s(1), 2 * W, p.d(0), 2 * W, p.d(1), 2 * W, W, H); },
         {},
         {}},
        {"pa16_to_uvya16",
         {p16, p16, p16},
         {uvya16},
         [](planes& p) { pa16_to_uvya16(p.s(0), 2 * W, p.s(1), 2 * W, p.s(2), 2 * W, p.d(0), 8 * W, W, H); },
         [](planes& p) { pa16_to_uvya16_c(p.s(0), 2 * W, p.s(1), 2 * W, p.s(2), 2 * W, p.d(0), 8 * W, W, H); },
         {}},
        {"uvya16_to_pa16",
         {uvya16},
         {p16, p16, p16},
         [](planes& p) { uvya16_to_pa16(p.s(0), 8 * W, p.d(0), 2 * W, p.d(1), 2 * W, p.d(2), 2 * W, W, H); },
         [](planes& p) { uvya16_to_pa16_c(p.s(0), 8 * W, p.d(0), 2 * W, p.d(1), 2 * W, p.d(2), 2 * W, W, H); },
         {}},
        {"planar16_to_semiplanar16",
         {p16, p16, p16},
         {{4 * W, H}, p16},
         [](planes& p) {
             // As the libyuv peer shows, source planes 0 and 2 are interleaved into the first
             // destination of 4 × W bytes per row, and source 1 is copied to the second
             // destination.
             planar16_to_semiplanar16(p.s(0), 2 * W, p.s(1), 2 * W, p.s(2), 2 * W, p.d(0), 4 * W, p.d(1), 2 * W, W, H);
         },
         [](planes& p) {
             planar16_to_semiplanar16_c(p.s(0), 2 * W, p.s(1), 2 * W, p.s(2), 2 * W, p.d(0), 4 * W, p.d(1), 2 * W, W,
                                        H);
         },
         [](planes& p) {
             // With strides in samples, the 2 × W-byte planes are passed as W and the interleaved
             // row as 2 × W.
             libyuv::CopyPlane_16(u16(p.s(1)), W, u16(p.d(1)), W, W, H);
             // The trailing 16 is the sample depth, matching the full 16-bit samples of the
             // sources.
             libyuv::MergeUVPlane_16(u16(p.s(0)), W, u16(p.s(2)), W, u16(p.d(0)), 2 * W, W, H, 16);
         }},
    };
}

}  // namespace packed_bench
