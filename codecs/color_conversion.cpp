/*
 * Implements color_conversion by pairing each source layout with a table of kernel adapters, one
 * per destination kind. Every from_* call goes through convert. First, prepare maps the
 * destination FourCC to a target and checks the pointer, size and stride into a geometry. Then the
 * layout's entry for that target is looked up, and a null entry refuses the request before
 * anything is written. The adapters only reorder arguments: source planes and line sizes, the
 * destination plane or planes, then the checked width, height and stride. For "UYVA" the "UYVY"
 * kernel runs first, and the alpha plane is then copied or filled at the second-plane position.
 */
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

// The destination kinds; "BGRX" and "RGBX" fall into the same kind as "BGRA" and "RGBA", so they
// are written identically.
enum class target { none, uyvy, uyva, bgra, rgba, nv12, p216 };

// Any FourCC not listed gives none, which prepare refuses.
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
    // W and H are the destination format's xres and yres as given; T is the stride narrowed to int
    // for the kernels.
    int W = 0, H = 0, T = 0;
    uint8_t* second = nullptr;  // dst + H x T
};

// Fills g only when the request can be written; the size limits are applied to xres and yres
// themselves.
bool prepare(const codec_video_format& f, uint8_t* dst, int64_t stride, geometry& g) {
    g.to = target_of(f.FourCC);
    if (g.to == target::none || dst == nullptr) return false;
    if (f.xres < 1 || f.yres < 1 || f.xres > max_video_dimension || f.yres > max_video_dimension ||
        int64_t{f.xres} * f.yres > max_video_pixels) {
        return false;
    }
    // Shortest legal stride is one row of the first plane. Example: xres 1920 needs 7680 for BGRA
    // or RGBA, 1920 for NV12, and 3840 for UYVY, UYVA or P216.
    const int64_t row = (g.to == target::bgra || g.to == target::rgba) ? 4 * int64_t{f.xres}
                        : g.to == target::nv12                         ? f.xres
                                                                       : 2 * int64_t{f.xres};
    // T is narrowed to int next, so strides above INT32_MAX / 4 are refused along with any shorter
    // than one row.
    if (stride < row || stride > INT32_MAX / 4) return false;
    g.W = f.xres;
    g.H = f.yres;
    g.T = static_cast<int>(stride);
    // Start of the second plane (or UYVA's alpha plane) right after H rows of the first, computed
    // in 64 bits. Example: H 1080 and T 3840 put it 4147200 bytes past dst.
    g.second = dst + int64_t{g.H} * g.T;
    return true;
}

// A plane pointer that converts to the sample type a kernel takes: 8-bit or 16-bit words.
template <class Byte>
struct plane_ptr {
    Byte* p;
    // Converts implicitly to any pointer type, so one adapter can feed kernels taking 8-bit or
    // 16-bit sample pointers without a cast per kernel.
    template <class T>
    operator T*() const {
        return reinterpret_cast<T*>(p);
    }
};

// One kernel call: the source planes with their line sizes, the destination geometry checked.
struct conversion {
    // Holds references only; convert builds it as a temporary for a single kernel call.
    const decoded_planes& s;
    uint8_t* dst;
    const geometry& g;

    plane_ptr<const uint8_t> src(int i) const { return {s.data[i]}; }
    int pitch(int i) const { return s.linesize[i]; }
    plane_ptr<uint8_t> first() const { return {dst}; }
    plane_ptr<uint8_t> second() const { return {g.second}; }
};

// The kernels' argument shapes: source planes, then the destination as one plane, as two planes with
// a stride each, or as two planes sharing one stride.
using kernel_call = void (*)(const conversion& c);

// packedN passes N source planes and one destination plane. splitN passes the second plane with
// its own stride argument, both T. sharedN passes both planes, then one stride. Each table entry
// below fixes which shape its kernel gets.
template <auto K>
void packed2(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.first(), c.g.T, c.g.W, c.g.H);
}
template <auto K>
void packed3(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.src(2), c.pitch(2), c.first(), c.g.T, c.g.W, c.g.H);
}
template <auto K>
void packed4(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.src(2), c.pitch(2), c.src(3), c.pitch(3), c.first(), c.g.T, c.g.W,
      c.g.H);
}
template <auto K>
void split2(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.first(), c.g.T, c.second(), c.g.T, c.g.W, c.g.H);
}
template <auto K>
void split3(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.src(2), c.pitch(2), c.first(), c.g.T, c.second(), c.g.T, c.g.W,
      c.g.H);
}
template <auto K>
void shared2(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.first(), c.second(), c.g.T, c.g.W, c.g.H);
}
template <auto K>
void shared3(const conversion& c) {
    K(c.src(0), c.pitch(0), c.src(1), c.pitch(1), c.src(2), c.pitch(2), c.first(), c.second(), c.g.T, c.g.W, c.g.H);
}

// One source layout: its kernel per destination (null: not produced), and where "UYVA" takes its
// alpha plane from (the source's fourth plane, or opaque). "UYVA" is the "UYVY" kernel plus that plane.
struct plane_layout {
    kernel_call uyvy = nullptr, bgra = nullptr, rgba = nullptr, nv12 = nullptr, p216 = nullptr;
    // Set only for yuva422p; every other layout gets an opaque alpha plane when "UYVA" is asked
    // for.
    bool alpha_plane = false;
};

namespace k = zav::kernels;

// 8-bit 4:2:0 in three planes; there is no P216 entry, so a P216 request from this layout is
// refused.
constexpr plane_layout yuv420p{.uyvy = packed3<k::convert_yuv420p_to_uyvy>,
                               .bgra = packed3<k::convert_yuv420p_to_bgra_bt709>,
                               .rgba = packed3<k::convert_yuv420p_to_rgba_bt709>,
                               .nv12 = split3<k::i420_to_nv12>};
// 4:2:2 yields only packed outputs; NV12 and P216 requests are refused.
constexpr plane_layout yuv422p{.uyvy = packed3<k::convert_yuv422p_to_uyvy>,
                               .bgra = packed3<k::convert_yuv422p_to_bgra_bt709>,
                               .rgba = packed3<k::convert_yuv422p_to_rgba_bt709>};
// "UYVY" uses the same three-plane kernel as yuv422p; the fourth plane feeds BGRA, RGBA and the
// UYVA alpha copy.
constexpr plane_layout yuva422p{.uyvy = packed3<k::convert_yuv422p_to_uyvy>,
                                .bgra = packed4<k::yuv422pa_to_bgra_bt709>,
                                .rgba = packed4<k::yuv422pa_to_rgba_bt709>,
                                .alpha_plane = true};
// Two source planes, luma and interleaved chroma; every target has a kernel, and NV12 to NV12 is a
// plain copy of both planes.
constexpr plane_layout nv12{.uyvy = packed2<k::nv12_to_uyvy>,
                            .bgra = packed2<k::nv12_to_bgra_bt709>,
                            .rgba = packed2<k::nv12_to_rgba_bt709>,
                            .nv12 = split2<k::copy_nv12>,
                            .p216 = split2<k::nv12_to_p216>};
// For NV12 this kernel takes both destination planes and one shared stride, unlike the split
// adapter used for P216.
constexpr plane_layout yuv420p10{.uyvy = packed3<k::convert_yuv16p_to_uyvy>,
                                 .bgra = packed3<k::yuv420p10_to_bgra_bt2020>,
                                 .rgba = packed3<k::yuv420p10_to_rgba_bt2020>,
                                 .nv12 = shared3<k::convert_yuv16p_to_nv12>,
                                 .p216 = split3<k::yuv420p10_to_p216>};
// Two 16-bit planes; like yuv420p10, its NV12 kernel takes one shared stride and its P216 kernel
// one stride per plane.
constexpr plane_layout p016{.uyvy = packed2<k::p016_to_uyvy>,
                            .bgra = packed2<k::p016_to_bgra_bt2020>,
                            .rgba = packed2<k::p016_to_rgba_bt2020>,
                            .nv12 = shared2<k::p016_to_nv12>,
                            .p216 = split2<k::p016_to_p216>};

// Answers false without writing when prepare refuses or the layout lacks a kernel for the target;
// once a kernel has run the answer is true.
bool convert(const plane_layout& layout, const decoded_planes& s, const codec_video_format& f, uint8_t* dst,
             int64_t stride) {
    geometry g;
    if (!prepare(f, dst, stride, g)) return false;
    kernel_call call = nullptr;
    switch (g.to) {
        case target::uyvy:
        case target::uyva: call = layout.uyvy; break;
        case target::bgra: call = layout.bgra; break;
        case target::rgba: call = layout.rgba; break;
        case target::nv12: call = layout.nv12; break;
        case target::p216: call = layout.p216; break;
        case target::none: break;
    }
    if (call == nullptr) return false;
    call({s, dst, g});
    // The alpha plane has stride T / 2, one byte per pixel against UYVY's two. Example: T 3840
    // gives an alpha stride of 1920 for W 1920.
    if (g.to == target::uyva) {
        if (layout.alpha_plane) {
            k::copy_plane(s.data[3], s.linesize[3], g.second, g.T / 2, g.W, g.H);
        } else {
            // Layouts without alpha get 255 in every alpha byte of the W x H plane.
            k::fill_plane(g.second, g.T / 2, g.W, g.H, 255);
        }
    }
    return true;
}

}  // namespace

// Holds no state; each override only picks its layout table and defers to convert.
class color_conversion_pixmill final : public color_conversion {
public:
    bool from_yuv420p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(yuv420p, s, f, dst, stride);
    }
    bool from_yuv422p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(yuv422p, s, f, dst, stride);
    }
    bool from_yuva422p(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(yuva422p, s, f, dst, stride);
    }
    bool from_nv12(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(nv12, s, f, dst, stride);
    }
    bool from_yuv420p10(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(yuv420p10, s, f, dst, stride);
    }
    bool from_p016(const decoded_planes& s, const codec_video_format& f, uint8_t* dst, int64_t stride) override {
        return convert(p016, s, f, dst, stride);
    }
};

}  // namespace color_conversion_impl

// Each call creates a new converter.
std::shared_ptr<color_conversion> make_color_conversion() {
    return std::make_shared<color_conversion_impl::color_conversion_pixmill>();
}

}  // namespace Processing::ZAV::Codecs::details
