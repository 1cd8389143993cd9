// One include for Advanced SIMD code. On AArch64 it is the real <arm_neon.h>; elsewhere (our x86_64
// development machines) SIMDe translates the same intrinsics, so every kernel is written once.
//
// SIMDe 0.7.4 lacks a few intrinsics. Code uses the zav_* helpers below instead of those, so both
// paths compile to the same arithmetic:
//   - the "_high" narrowing forms                     -> zav_vmovn_high_*, zav_vqmovun_high_s16, ...
//   - vst1q_u8_x2/x3/x4 and vld1q_u8_x2               -> zav_vst1q_u8_x2, ...
//   - vcvtnq_s32_f32 (round to nearest, ties to even) -> zav_vcvtnq_s32_f32
#pragma once

#if defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#define ZAV_NATIVE_NEON 1
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#define ZAV_NATIVE_NEON 0
#endif

#include <cstdint>

static inline uint8x16_t zav_vmovn_high_u16(uint8x8_t low, uint16x8_t x) {
    return vcombine_u8(low, vmovn_u16(x));
}
static inline uint16x8_t zav_vmovn_high_u32(uint16x4_t low, uint32x4_t x) {
    return vcombine_u16(low, vmovn_u32(x));
}
static inline int16x8_t zav_vmovn_high_s32(int16x4_t low, int32x4_t x) {
    return vcombine_s16(low, vmovn_s32(x));
}
static inline uint8x16_t zav_vqmovun_high_s16(uint8x8_t low, int16x8_t x) {
    return vcombine_u8(low, vqmovun_s16(x));
}
static inline uint16x8_t zav_vqmovun_high_s32(uint16x4_t low, int32x4_t x) {
    return vcombine_u16(low, vqmovun_s32(x));
}
static inline int16x8_t zav_vqmovn_high_s32(int16x4_t low, int32x4_t x) {
    return vcombine_s16(low, vqmovn_s32(x));
}
static inline uint8x16_t zav_vqmovn_high_u16(uint8x8_t low, uint16x8_t x) {
    return vcombine_u8(low, vqmovn_u16(x));
}
template <int N>
static inline uint8x16_t zav_vshrn_high_n_u16(uint8x8_t low, uint16x8_t x) {
    return vcombine_u8(low, vshrn_n_u16(x, N));
}
template <int N>
static inline int16x8_t zav_vshrn_high_n_s32(int16x4_t low, int32x4_t x) {
    return vcombine_s16(low, vshrn_n_s32(x, N));
}
template <int N>
static inline uint8x16_t zav_vqshrun_high_n_s16(uint8x8_t low, int16x8_t x) {
    return vcombine_u8(low, vqshrun_n_s16(x, N));
}
template <int N>
static inline uint16x8_t zav_vqshrun_high_n_s32(uint16x4_t low, int32x4_t x) {
    return vcombine_u16(low, vqshrun_n_s32(x, N));
}

static inline void zav_vst1q_u8_x2(uint8_t* p, uint8x16_t a, uint8x16_t b) {
    vst1q_u8(p, a);
    vst1q_u8(p + 16, b);
}
static inline void zav_vst1q_u8_x3(uint8_t* p, uint8x16_t a, uint8x16_t b, uint8x16_t c) {
    vst1q_u8(p, a);
    vst1q_u8(p + 16, b);
    vst1q_u8(p + 32, c);
}
static inline void zav_vst1q_u8_x4(uint8_t* p, uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    vst1q_u8(p, a);
    vst1q_u8(p + 16, b);
    vst1q_u8(p + 32, c);
    vst1q_u8(p + 48, d);
}

// Round to nearest with ties to even, like FCVTNS; bit-identical to vcvtnq_s32_f32.
static inline int32x4_t zav_vcvtnq_s32_f32(float32x4_t x) {
    return vcvtq_s32_f32(vrndnq_f32(x));
}

// (a * 2b) >> 16 per lane, which is vqdmulh by a constant for |b| < 16384 (the saturating case
// a = 2b = -32768 cannot occur). Natively one instruction; SIMDe otherwise splits it into widening
// scalar steps, so x86 uses the matching SSE2 high multiply.
static inline int16x8_t zav_vqdmulhq_n_s16(int16x8_t a, int16_t b) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    return vqdmulhq_n_s16(a, b);
#else
    simde_int16x8_private r = simde_int16x8_to_private(a);
    r.m128i = _mm_mulhi_epi16(r.m128i, _mm_set1_epi16(static_cast<int16_t>(2 * b)));
    return simde_int16x8_from_private(r);
#endif
}
