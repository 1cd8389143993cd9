#include "codecs/color_conversion.h"

#include "kernels/packed/planar_420_repack.h"
#include "kernels/packed/plane_copy.h"
#include "kernels/packed/plane_fill.h"
#include "kernels/packed/planes_16bit.h"
#include "kernels/planar/i422a_to_rgb.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_repack.h"
#include "kernels/planar/p016_to_rgb.h"
#include "kernels/planar/yuv420p10_repack.h"
#include "kernels/planar/yuv420p10_to_rgb.h"
#include "kernels/planar/yuv420p_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"
#include "kernels/planar/yuv422p_to_rgb.h"
#include "kernels/planar/yuv422p_to_uyvy.h"

namespace Processing::ZAV::Codecs::details {

namespace color_conversion_impl {

namespace {

enum class target { none, uyvy, uyva, bgra, rgba, nv12, p216 };

target target_of(uint32_t f) {
    if (f == fourcc("UYVY")) return target::uyvy;
    if (f == fourcc("UYVA")) return target::uyva;
    if (f == fourcc("BGRA") || f == fourcc("BGRX")) return target::bgra;
    if (f == fourcc("RGBA") || f == fourcc("RGBX")) return target::rgba;
    if (f == fourcc("NV12")) return target::nv12;
    if (f == fourcc("P216")) return target::p216;
    return target::none;
}

// The checked geometry of one conversion.
struct geometry {
    target to = target::none;
    int W = 0, H = 0, T = 0;
    uint8_t* second = nullptr;  // dst + H x T
};

bool prepare(const codec_video_format& f, uint8_t* dst, int64_t stride, geometry& g) {
    g.to = target_of(f.FourCC);
    if (g.to == target::none || dst == nullptr) return false;
    if (f.xres < 1 || f.yres < 1 || f.xres > max_video_dimension || f.yres > max_video_dimension ||
        int64_t{f.xres} * f.yres > max_video_pixels) {
        return false;
    }
    const int64_t row = (g.to == target::bgra || g.to == target::rgba) ? 4 * int64_t{f.xres}
                        : g.to == target::nv12                         ? f.xres
                                                                       : 2 * int64_t{f.xres};
    if (stride < row || stride > INT32_MAX / 4) return false;
    g.W = f.xres;
    g.H = f.yres;
    g.T = static_cast<int>(stride);
    g.second = dst + int64_t{g.H} * g.T;
    return true;
}

const uint16_t* w16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
uint16_t* w16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

}  // namespace

class color_conversion_pixmill final : public color_conversion {
public:
    bool from_yuv420p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::convert_yuv420p_to_uyvy(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                if (g.to == target::uyva) zav::kernels::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
                return true;
            case target::bgra:
                zav::kernels::convert_yuv420p_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                return true;
            case target::rgba:
                zav::kernels::convert_yuv420p_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                return true;
            case target::nv12:
                zav::kernels::i420_to_nv12(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.second, g.T, g.W, g.H);
                return true;
            default: return false;
        }
    }

    bool from_yuv422p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::convert_yuv422p_to_uyvy(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                if (g.to == target::uyva) zav::kernels::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
                return true;
            case target::bgra:
                zav::kernels::convert_yuv422p_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                return true;
            case target::rgba:
                zav::kernels::convert_yuv422p_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                return true;
            default: return false;
        }
    }

    bool from_yuva422p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::convert_yuv422p_to_uyvy(d[0], l[0], d[1], l[1], d[2], l[2], dst, g.T, g.W, g.H);
                if (g.to == target::uyva) zav::kernels::copy_plane(d[3], l[3], g.second, g.T / 2, g.W, g.H);
                return true;
            case target::bgra:
                zav::kernels::yuv422pa_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], dst, g.T, g.W,
                                                     g.H);
                return true;
            case target::rgba:
                zav::kernels::yuv422pa_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], dst, g.T, g.W,
                                                     g.H);
                return true;
            default: return false;
        }
    }

    bool from_nv12(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::nv12_to_uyvy(d[0], l[0], d[1], l[1], dst, g.T, g.W, g.H);
                if (g.to == target::uyva) zav::kernels::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
                return true;
            case target::bgra:
                zav::kernels::nv12_to_bgra_bt709(d[0], l[0], d[1], l[1], dst, g.T, g.W, g.H);
                return true;
            case target::rgba:
                zav::kernels::nv12_to_rgba_bt709(d[0], l[0], d[1], l[1], dst, g.T, g.W, g.H);
                return true;
            case target::nv12:
                zav::kernels::copy_nv12(d[0], l[0], d[1], l[1], dst, g.T, g.second, g.T, g.W, g.H);
                return true;
            case target::p216:
                zav::kernels::nv12_to_p216(d[0], l[0], d[1], l[1], dst, g.T, g.second, g.T, g.W, g.H);
                return true;
            default: return false;
        }
    }

    bool from_yuv420p10(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::convert_yuv16p_to_uyvy(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], dst, g.T, g.W,
                                                     g.H);
                if (g.to == target::uyva) zav::kernels::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
                return true;
            case target::bgra:
                zav::kernels::yuv420p10_to_bgra_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], dst, g.T, g.W,
                                                       g.H);
                return true;
            case target::rgba:
                zav::kernels::yuv420p10_to_rgba_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], dst, g.T, g.W,
                                                       g.H);
                return true;
            case target::nv12:
                zav::kernels::convert_yuv16p_to_nv12(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], dst, g.second,
                                                     g.T, g.W, g.H);
                return true;
            case target::p216:
                zav::kernels::yuv420p10_to_p216(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], w16(dst), g.T,
                                                w16(g.second), g.T, g.W, g.H);
                return true;
            default: return false;
        }
    }

    bool from_p016(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        geometry g;
        if (!prepare(f, dst, stride, g)) return false;
        const auto* d = s.data;
        const auto* l = s.linesize;
        switch (g.to) {
            case target::uyvy:
            case target::uyva:
                zav::kernels::p016_to_uyvy(w16(d[0]), l[0], w16(d[1]), l[1], dst, g.T, g.W, g.H);
                if (g.to == target::uyva) zav::kernels::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
                return true;
            case target::bgra:
                zav::kernels::p016_to_bgra_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], dst, g.T, g.W, g.H);
                return true;
            case target::rgba:
                zav::kernels::p016_to_rgba_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], dst, g.T, g.W, g.H);
                return true;
            case target::nv12:
                zav::kernels::p016_to_nv12(w16(d[0]), l[0], w16(d[1]), l[1], dst, g.second, g.T, g.W, g.H);
                return true;
            case target::p216:
                zav::kernels::p016_to_p216(w16(d[0]), l[0], w16(d[1]), l[1], w16(dst), g.T, w16(g.second), g.T, g.W,
                                           g.H);
                return true;
            default: return false;
        }
    }
};

}  // namespace color_conversion_impl

std::shared_ptr<color_conversion> make_color_conversion() {
    return std::make_shared<color_conversion_impl::color_conversion_pixmill>();
}

}  // namespace Processing::ZAV::Codecs::details
