// What every pixel conversion shares: the 16-byte alignment tests, the choice among the four alignment
// instances of a kernel, the rule that converts a picture in one kernel call or in one call per row, and
// the one-line definitions of the public names.
//
// A public conversion takes, in this order: each source plane's pointer and int stride, each destination
// plane's pointer and int stride, the width and height in pixels, then an optional flag or result pointer.
// A stride is the signed byte distance between row starts; it is widened to 64 bits before it moves a
// pointer, so a negative stride walks a bottom-up picture. Products such as width x height and
// stride x height are formed in 64 bits.
//
// The shape every kernel family follows (packed/, colour_matrix/ and planar/):
//  - The row work of a family has two forms that write the same bytes: the plain twin, scalar C++, and
//    the Advanced SIMD form, which takes whole vector steps and hands the remainder to the plain form.
//    In packed/ and colour_matrix/ a family is a struct: plain(pointers..., int64_t count) and
//    simd<SrcAligned, DstAligned>(pointers..., int64_t count), the latter in four alignment instances
//    (an instance may assume that every pointer on a side marked aligned is a multiple of 16), picked by
//    call_kernel. In planar/ the row work is a sample Reader and a Writer whose _x16 members are the
//    vector form, walked by convert_pairs<Simd> (planar/planar_walk.h).
//  - A conversion is written once, as a template impl<bool Simd, family...> over the public parameters;
//    it chooses the run (dispatch_picture or the planar walks) and calls the family.
//  - impl<true, ...> is the public name and impl<false, ...> the name ending in _c. The names the formats
//    fix are generated one line each by ZAV_KERNEL_AND_TWIN, ZAV_KERNEL, ZAV_KERNEL_ALIAS and
//    ZAV_MATRIX_SELECTOR below, never written out by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace zav::kernels {

// True when the address and the stride are both multiples of 16. Only the low four bits of the
// sign-extended stride matter, so negative strides are tested like positive ones.
inline bool is_aligned16(const void* p, int stride) {
    return ((reinterpret_cast<uintptr_t>(p) | static_cast<uintptr_t>(static_cast<intptr_t>(stride))) & 15u) == 0;
}

// True when both addresses and both strides are multiples of 16.
inline bool all_aligned16(const void* p0, int stride0, const void* p1, int stride1) {
    return ((reinterpret_cast<uintptr_t>(p0) | reinterpret_cast<uintptr_t>(p1) |
             static_cast<uintptr_t>(static_cast<intptr_t>(stride0)) |
             static_cast<uintptr_t>(static_cast<intptr_t>(stride1))) &
            15u) == 0;
}

// The same tests under the names the conversions with 8- or 16-bit YUV output call.
inline bool is_aligned16_yuv_out(const void* p, int stride) { return is_aligned16(p, stride); }
inline bool all_aligned16_yuv_out(const void* p0, int stride0, const void* p1, int stride1) {
    return all_aligned16(p0, stride0, p1, stride1);
}

// One plane of a picture as a dispatcher walks it.
struct src_plane {
    const uint8_t* data;
    int stride;
};
struct dst_plane {
    uint8_t* data;
    int stride;
};

// A side (all source planes, or all destination planes) is aligned when every pointer and every stride
// on it is a multiple of 16.
template <typename Plane, size_t N>
inline bool side_aligned16(const std::array<Plane, N>& planes) {
    uintptr_t bits = 0;
    for (const auto& p : planes) {
        bits |= reinterpret_cast<uintptr_t>(p.data) | static_cast<uintptr_t>(static_cast<intptr_t>(p.stride));
    }
    return (bits & 15u) == 0;
}

// True when a plane's stride equals its packed row size (computed by the caller in 64 bits).
inline bool stride_is(int stride, int64_t packed_row_bytes) { return static_cast<int64_t>(stride) == packed_row_bytes; }

// Moves a plane pointer by `rows` strides, in 64-bit arithmetic.
template <typename T>
inline T* advance_rows(T* p, int stride, int64_t rows = 1) {
    return p + static_cast<int64_t>(stride) * rows;
}

// Calls f(std::bool_constant<SrcAligned>{}, std::bool_constant<DstAligned>{}) for the instance that
// matches the two alignment tests, and returns what it returns.
template <typename F>
inline decltype(auto) with_alignment_instance(bool src_aligned, bool dst_aligned, F&& f) {
    if (src_aligned) {
        if (dst_aligned) return f(std::true_type{}, std::true_type{});
        return f(std::true_type{}, std::false_type{});
    }
    if (dst_aligned) return f(std::false_type{}, std::true_type{});
    return f(std::false_type{}, std::false_type{});
}

// Pointer hint for an instance: on an aligned side the compiler may assume 16-byte alignment.
template <bool Aligned, typename T>
inline T* assume_aligned16(T* p) {
    if constexpr (Aligned) {
        return static_cast<T*>(__builtin_assume_aligned(p, 16));
    } else {
        return p;
    }
}

// A kernel family is a struct with two static members taking the same arguments: the Advanced SIMD
// kernel in its four instances, simd<SrcAligned, DstAligned>(...), and its plain twin, plain(...), which
// writes the same bytes. call_kernel<Simd, Family>(sa, da, args...) picks one of them for the dispatcher's
// instance (sa, da) and returns what the kernel returns.
template <bool Simd, typename Family, typename SA, typename DA, typename... Args>
inline decltype(auto) call_kernel(SA, DA, Args&&... args) {
    if constexpr (Simd) {
        return Family::template simd<SA::value, DA::value>(std::forward<Args>(args)...);
    } else {
        return Family::plain(std::forward<Args>(args)...);
    }
}

// The dispatch rule. `packed` says whether every plane's stride equals its packed row size. Converts
// the picture in one kernel call over width x height pixels when height is 1 or `packed` holds, and
// otherwise in one call per row, every plane pointer advancing by its own stride after each row.
// A width or height of 0 or less converts nothing.
//
// kernel is called as kernel(src_aligned, dst_aligned, src_pointers, dst_pointers, count), the first two
// being std::bool_constant values, the pointers std::array<const uint8_t*, S> and std::array<uint8_t*, D>.
template <size_t S, size_t D, typename Kernel>
inline void dispatch_picture(const std::array<src_plane, S>& src, const std::array<dst_plane, D>& dst, int width,
                             int height, bool packed, Kernel&& kernel) {
    if (width <= 0 || height <= 0) return;
    std::array<const uint8_t*, S> s{};
    std::array<uint8_t*, D> d{};
    auto to_row = [&](int64_t row) {
        size_t i = 0;
        for (const auto& p : src) s[i++] = advance_rows(p.data, p.stride, row);
        i = 0;
        for (const auto& p : dst) d[i++] = advance_rows(p.data, p.stride, row);
    };
    to_row(0);
    with_alignment_instance(side_aligned16(src), side_aligned16(dst), [&](auto sa, auto da) {
        if (height == 1 || packed) {
            kernel(sa, da, s, d, static_cast<int64_t>(width) * height);
            return;
        }
        for (int row = 0; row < height; ++row) {
            to_row(row);  // no pointer is moved past the last row
            kernel(sa, da, s, d, static_cast<int64_t>(width));
        }
    });
}

}  // namespace zav::kernels

// ---- Public names ------------------------------------------------------------------------------------
//
// `params` names the public parameter list and `args` the names passed on (usually a pair of macros of
// the file); the trailing arguments complete impl's template arguments after the Simd flag:
//
//   ZAV_KERNEL_AND_TWIN(uyvy_to_bgra_bt601, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS,
//                       uyvy_to_rgb32_impl, yuv_rgb_bt601, rgb_order::bgr)
//
// defines uyvy_to_bgra_bt601(...) as uyvy_to_rgb32_impl<true, yuv_rgb_bt601, rgb_order::bgr>(...) and
// uyvy_to_bgra_bt601_c(...) as uyvy_to_rgb32_impl<false, ...>(...). A file whose names vary in a few
// template arguments wraps this in a table macro of its own, one line per name.

// The parameters of a conversion from one plane to one plane.
#define ZAV_PLANE_TO_PLANE_PARAMS \
    const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, int width, int height
#define ZAV_PLANE_TO_PLANE_ARGS src, src_stride, dst, dst_stride, width, height

// The Advanced SIMD conversion and its plain twin, returning what impl returns.
#define ZAV_KERNEL_AND_TWIN(name, params, args, impl, ...)                          \
    auto name(params)->decltype(impl<true __VA_OPT__(, ) __VA_ARGS__>(args)) {      \
        return impl<true __VA_OPT__(, ) __VA_ARGS__>(args);                         \
    }                                                                               \
    auto name##_c(params)->decltype(impl<false __VA_OPT__(, ) __VA_ARGS__>(args)) { \
        return impl<false __VA_OPT__(, ) __VA_ARGS__>(args);                        \
    }

// The Advanced SIMD conversion alone, for one without a public plain twin.
#define ZAV_KERNEL(name, params, args, impl, ...)                              \
    auto name(params)->decltype(impl<true __VA_OPT__(, ) __VA_ARGS__>(args)) { \
        return impl<true __VA_OPT__(, ) __VA_ARGS__>(args);                    \
    }

// Another name for a conversion with the same parameters.
#define ZAV_KERNEL_ALIAS(name, target, params, args) \
    auto name(params)->decltype(target(args)) { return target(args); }

// The matrix selector: name(params, int matrix) runs name_bt601 for 601 and name_bt709 for every other
// value.
#define ZAV_MATRIX_SELECTOR(name, params, args) \
    void name(params, int matrix) { (matrix == 601 ? name##_bt601 : name##_bt709)(args); }
