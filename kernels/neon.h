// One include for Advanced SIMD code. On AArch64 it is the real <arm_neon.h>; elsewhere (our x86_64
// development machines) SIMDe translates the same intrinsics, so every kernel is written once.
//
// SIMDe 0.7.4 lacks a few intrinsics. Code uses the zav_* helpers below instead of those, so both
// paths compile to the same arithmetic:
//   - the "_high" narrowing forms                     -> zav_vmovn_high_*, zav_vqmovun_high_s16, ...
//   - vst1q_u8_x2/x3/x4 and vld1q_u8_x4               -> zav_vst1q_u8_x2, ...
//   - vcvtnq_s32_f32 (round to nearest, ties to even) -> zav_vcvtnq_s32_f32
// Kernels also use zav_vld2q_u8, zav_vst2q_u8, zav_vld4q_u8 and zav_vst4q_u8 for the byte structured loads
// and stores, which SIMDe emulates byte by byte (x86 gets shuffle forms).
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

// Set where the x86 forms of the helpers below (and of the kernels' arithmetic) apply: SIMDe on an x86
// build with SSSE3, which the x86-64-v2 build always has. Code under it works on the __m128i behind a
// SIMDe vector through zav_neon_detail::bits, u8 and s16; AArch64 never compiles it.
#if !ZAV_NATIVE_NEON && defined(SIMDE_X86_SSSE3_NATIVE)
#define ZAV_X86_SHUFFLES 1
#else
#define ZAV_X86_SHUFFLES 0
#endif

static inline uint8x16_t zav_vmovn_high_u16(uint8x8_t low, uint16x8_t x) { return vcombine_u8(low, vmovn_u16(x)); }
static inline uint16x8_t zav_vmovn_high_u32(uint16x4_t low, uint32x4_t x) { return vcombine_u16(low, vmovn_u32(x)); }
static inline int16x8_t zav_vmovn_high_s32(int16x4_t low, int32x4_t x) { return vcombine_s16(low, vmovn_s32(x)); }
static inline uint8x16_t zav_vqmovun_high_s16(uint8x8_t low, int16x8_t x) { return vcombine_u8(low, vqmovun_s16(x)); }
static inline uint16x8_t zav_vqmovun_high_s32(uint16x4_t low, int32x4_t x) { return vcombine_u16(low, vqmovun_s32(x)); }
static inline int16x8_t zav_vqmovn_high_s32(int16x4_t low, int32x4_t x) { return vcombine_s16(low, vqmovn_s32(x)); }
static inline uint8x16_t zav_vqmovn_high_u16(uint8x8_t low, uint16x8_t x) { return vcombine_u8(low, vqmovn_u16(x)); }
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
// Natively one ST1 of four registers.
static inline void zav_vst1q_u8_x4(uint8_t* p, uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
#if ZAV_NATIVE_NEON
    vst1q_u8_x4(p, uint8x16x4_t{{a, b, c, d}});
#else
    vst1q_u8(p, a);
    vst1q_u8(p + 16, b);
    vst1q_u8(p + 32, c);
    vst1q_u8(p + 48, d);
#endif
}
static inline void zav_vst1q_u8_x4(uint8_t* p, uint8x16x4_t v) {
#if ZAV_NATIVE_NEON
    vst1q_u8_x4(p, v);
#else
    for (int k = 0; k < 4; ++k) vst1q_u8(p + 16 * k, v.val[k]);
#endif
}
// The 64 bytes at p in order, natively one LD1 of four registers.
static inline uint8x16x4_t zav_vld1q_u8_x4(const uint8_t* p) {
#if ZAV_NATIVE_NEON
    return vld1q_u8_x4(p);
#else
    uint8x16x4_t r;
    for (int k = 0; k < 4; ++k) r.val[k] = vld1q_u8(p + 16 * k);
    return r;
#endif
}

// clamp(lo >> N) then clamp(hi >> N) as 16 bytes, each lane shifted arithmetically (truncating) and
// clamped to 0 .. 255: SQSHRUN + SQSHRUN2 natively; x86 shifts and uses the SSE2 unsigned saturating pack.
template <int N>
static inline uint8x16_t zav_vqshrun_pair_n_s16(int16x8_t lo, int16x8_t hi) {
#if ZAV_NATIVE_NEON
    return vqshrun_high_n_s16(vqshrun_n_s16(lo, N), hi, N);
#elif defined(SIMDE_X86_SSE2_NATIVE)
    simde_uint8x16_private r;
    r.m128i = _mm_packus_epi16(_mm_srai_epi16(simde_int16x8_to_private(lo).m128i, N),
                               _mm_srai_epi16(simde_int16x8_to_private(hi).m128i, N));
    return simde_uint8x16_from_private(r);
#else
    return vcombine_u8(vqshrun_n_s16(lo, N), vqshrun_n_s16(hi, N));
#endif
}

// acc + the high eight bytes of a times those of b, widened to 16 bits (modulo 2^16): UMLAL2.
static inline uint16x8_t zav_vmlal_high_u8(uint16x8_t acc, uint8x16_t a, uint8x16_t b) {
#if ZAV_NATIVE_NEON
    return vmlal_high_u8(acc, a, b);
#else
    return vmlal_u8(acc, vget_high_u8(a), vget_high_u8(b));
#endif
}

// The structured loads and stores of bytes (LD2/ST2, LD4/ST4): val[k] holds bytes k, k + N, k + 2N, ...
// of the 16N bytes at p. Natively the instructions themselves; SIMDe moves them byte by byte, so x86 uses
// SSSE3 byte shuffles and SSE2 unpacks.
#if ZAV_X86_SHUFFLES
namespace zav_neon_detail {
inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i bits(uint8x16_t v) { return simde_uint8x16_to_private(v).m128i; }
inline __m128i bits(int16x8_t v) { return simde_int16x8_to_private(v).m128i; }
inline uint8x16_t vec(__m128i v) {
    simde_uint8x16_private r;
    r.m128i = v;
    return simde_uint8x16_from_private(r);
}
inline uint8x16_t u8(__m128i v) { return vec(v); }
inline int16x8_t s16(__m128i v) {
    simde_int16x8_private r;
    r.m128i = v;
    return simde_int16x8_from_private(r);
}
}  // namespace zav_neon_detail
#endif

static inline uint8x16x2_t zav_vld2q_u8(const uint8_t* p) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    return vld2q_u8(p);
#else
    using namespace zav_neon_detail;
    const __m128i evens_first = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i a = _mm_shuffle_epi8(load(p), evens_first), b = _mm_shuffle_epi8(load(p + 16), evens_first);
    uint8x16x2_t r;
    r.val[0] = vec(_mm_unpacklo_epi64(a, b));
    r.val[1] = vec(_mm_unpackhi_epi64(a, b));
    return r;
#endif
}

static inline void zav_vst2q_u8(uint8_t* p, uint8x16x2_t v) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    vst2q_u8(p, v);
#else
    using namespace zav_neon_detail;
    const __m128i a = bits(v.val[0]), b = bits(v.val[1]);
    store(p, _mm_unpacklo_epi8(a, b));
    store(p + 16, _mm_unpackhi_epi8(a, b));
#endif
}

static inline uint8x16x4_t zav_vld4q_u8(const uint8_t* p) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    return vld4q_u8(p);
#else
    using namespace zav_neon_detail;
    // Each 16 bytes grouped by position modulo 4 (one 32-bit lane per group), then a 4 x 4 transpose of
    // the lanes.
    const __m128i by_position = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m128i t0 = _mm_shuffle_epi8(load(p), by_position), t1 = _mm_shuffle_epi8(load(p + 16), by_position);
    const __m128i t2 = _mm_shuffle_epi8(load(p + 32), by_position), t3 = _mm_shuffle_epi8(load(p + 48), by_position);
    const __m128i lo01 = _mm_unpacklo_epi32(t0, t1), lo23 = _mm_unpacklo_epi32(t2, t3);
    const __m128i hi01 = _mm_unpackhi_epi32(t0, t1), hi23 = _mm_unpackhi_epi32(t2, t3);
    uint8x16x4_t r;
    r.val[0] = vec(_mm_unpacklo_epi64(lo01, lo23));
    r.val[1] = vec(_mm_unpackhi_epi64(lo01, lo23));
    r.val[2] = vec(_mm_unpacklo_epi64(hi01, hi23));
    r.val[3] = vec(_mm_unpackhi_epi64(hi01, hi23));
    return r;
#endif
}

static inline void zav_vst4q_u8(uint8_t* p, uint8x16x4_t v) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    vst4q_u8(p, v);
#else
    using namespace zav_neon_detail;
    const __m128i a = bits(v.val[0]), b = bits(v.val[1]), c = bits(v.val[2]), d = bits(v.val[3]);
    const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
    store(p, _mm_unpacklo_epi16(ab_lo, cd_lo));
    store(p + 16, _mm_unpackhi_epi16(ab_lo, cd_lo));
    store(p + 32, _mm_unpacklo_epi16(ab_hi, cd_hi));
    store(p + 48, _mm_unpackhi_epi16(ab_hi, cd_hi));
#endif
}

// Lanes 0, 2, 4, ... of a with lanes 0, 2, 4, ... of b between them: a0 b0 a2 b2 ... (TRN1). SIMDe
// emulates the transposes; on x86 each 16-bit lane is a's low byte with b's low byte above it.
static inline uint8x16_t zav_vtrn1q_u8(uint8x16_t a, uint8x16_t b) {
#if ZAV_NATIVE_NEON
    return vtrn1q_u8(a, b);
#elif defined(SIMDE_X86_SSE2_NATIVE)
    simde_uint8x16_private r;
    r.m128i = _mm_or_si128(_mm_and_si128(simde_uint8x16_to_private(a).m128i, _mm_set1_epi16(0x00FF)),
                           _mm_slli_epi16(simde_uint8x16_to_private(b).m128i, 8));
    return simde_uint8x16_from_private(r);
#else
    return vtrnq_u8(a, b).val[0];
#endif
}

// (a * 2b) >> 16 per lane, which is SQDMULH for |b| < 16384 (its saturating case cannot occur); x86 uses
// the SSE2 high multiply by 2b, which SIMDe does not.
static inline int16x8_t zav_vqdmulhq_s16(int16x8_t a, int16x8_t b) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    return vqdmulhq_s16(a, b);
#else
    simde_int16x8_private r;
    const __m128i b2 = simde_int16x8_to_private(vaddq_s16(b, b)).m128i;
    r.m128i = _mm_mulhi_epi16(simde_int16x8_to_private(a).m128i, b2);
    return simde_int16x8_from_private(r);
#endif
}

// lo then hi clamped to 0 .. 255 as 16 bytes: SQXTUN + SQXTUN2 natively, the SSE2 unsigned pack on x86.
static inline uint8x16_t zav_vqmovun_pair_s16(int16x8_t lo, int16x8_t hi) {
#if ZAV_NATIVE_NEON
    return vqmovun_high_s16(vqmovun_s16(lo), hi);
#elif defined(SIMDE_X86_SSE2_NATIVE)
    simde_uint8x16_private r;
    r.m128i = _mm_packus_epi16(simde_int16x8_to_private(lo).m128i, simde_int16x8_to_private(hi).m128i);
    return simde_uint8x16_from_private(r);
#else
    return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
#endif
}

// Round to nearest with ties to even, like FCVTNS; bit-identical to vcvtnq_s32_f32.
static inline int32x4_t zav_vcvtnq_s32_f32(float32x4_t x) { return vcvtq_s32_f32(vrndnq_f32(x)); }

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

// (x + 2^(N-1)) >> N for lanes where x + 2^(N-1) fits int16: SRSHR natively; SIMDe's exact rounding
// shift takes several x86 instructions, an add and a shift suffice in that range.
template <int N>
static inline int16x8_t zav_vrshrq_fitting_n_s16(int16x8_t x) {
#if ZAV_NATIVE_NEON
    return vrshrq_n_s16(x, N);
#else
    return vshrq_n_s16(vaddq_s16(x, vdupq_n_s16(1 << (N - 1))), N);
#endif
}

// a * b + c * d as zav_vmlal2q_s16 below without an accumulator (SMULL before the SMLAL natively).
static inline int32x4x2_t zav_vmull2q_s16(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t d) {
    int32x4x2_t r;
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    r.val[0] = vmlal_s16(vmull_s16(vget_low_s16(a), vget_low_s16(b)), vget_low_s16(c), vget_low_s16(d));
    r.val[1] = vmlal_high_s16(vmull_high_s16(a, b), c, d);
#else
    const __m128i ma = simde_int16x8_to_private(a).m128i, mb = simde_int16x8_to_private(b).m128i;
    const __m128i mc = simde_int16x8_to_private(c).m128i, md = simde_int16x8_to_private(d).m128i;
    simde_int32x4_private lo, hi;
    lo.m128i = _mm_madd_epi16(_mm_unpacklo_epi16(ma, mc), _mm_unpacklo_epi16(mb, md));
    hi.m128i = _mm_madd_epi16(_mm_unpackhi_epi16(ma, mc), _mm_unpackhi_epi16(mb, md));
    r.val[0] = simde_int32x4_from_private(lo);
    r.val[1] = simde_int32x4_from_private(hi);
#endif
    return r;
}

// acc.val[0] += a * b + c * d on lanes 0-3 and acc.val[1] += the same on lanes 4-7, each product widened
// to 32 bits; sums wrap modulo 2^32 like SMLAL. Natively four SMLAL; SIMDe would widen every operand and
// use 32-bit multiplies, so x86 multiplies the interleaved (a, c) and (b, d) pairs with the SSE2 16-bit
// multiply-add instead (the same sums modulo 2^32).
static inline int32x4x2_t zav_vmlal2q_s16(int32x4x2_t acc, int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t d) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    acc.val[0] = vmlal_s16(acc.val[0], vget_low_s16(a), vget_low_s16(b));
    acc.val[0] = vmlal_s16(acc.val[0], vget_low_s16(c), vget_low_s16(d));
    acc.val[1] = vmlal_high_s16(acc.val[1], a, b);
    acc.val[1] = vmlal_high_s16(acc.val[1], c, d);
    return acc;
#else
    const __m128i ma = simde_int16x8_to_private(a).m128i, mb = simde_int16x8_to_private(b).m128i;
    const __m128i mc = simde_int16x8_to_private(c).m128i, md = simde_int16x8_to_private(d).m128i;
    simde_int32x4_private lo = simde_int32x4_to_private(acc.val[0]), hi = simde_int32x4_to_private(acc.val[1]);
    lo.m128i = _mm_add_epi32(lo.m128i, _mm_madd_epi16(_mm_unpacklo_epi16(ma, mc), _mm_unpacklo_epi16(mb, md)));
    hi.m128i = _mm_add_epi32(hi.m128i, _mm_madd_epi16(_mm_unpackhi_epi16(ma, mc), _mm_unpackhi_epi16(mb, md)));
    acc.val[0] = simde_int32x4_from_private(lo);
    acc.val[1] = simde_int32x4_from_private(hi);
    return acc;
#endif
}

// Bit i of the result is the top bit of byte i of a, b, c, d taken as 64 consecutive bytes; every byte
// must be 0x00 or 0xFF. Natively each byte keeps its bit's weight and pairwise additions gather them;
// x86 reads the top bits directly (SSE2 byte mask).
static inline uint64_t zav_bitmask_u8x64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    static constexpr uint8_t weights_init[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t weights = vld1q_u8(weights_init);
    const uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
    const uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
    const uint8x16_t abcd = vpaddq_u8(ab, cd);
    return vget_lane_u64(vreinterpret_u64_u8(vpadd_u8(vget_low_u8(abcd), vget_high_u8(abcd))), 0);
#else
    const auto bits = [](uint8x16_t v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(simde_uint8x16_to_private(v).m128i)));
    };
    return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
#endif
}

// lo then hi shifted right by N (arithmetic) and narrowed to 16 bits, for lanes whose shifted values
// fit int16: SHRN + SHRN2 natively; x86 shifts and uses the SSE2 saturating pack, the same for such lanes.
template <int N>
static inline int16x8_t zav_vshrn_fitting_n_s32(int32x4_t lo, int32x4_t hi) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSE2_NATIVE)
    return vcombine_s16(vshrn_n_s32(lo, N), vshrn_n_s32(hi, N));
#else
    simde_int16x8_private r;
    r.m128i = _mm_packs_epi32(_mm_srai_epi32(simde_int32x4_to_private(lo).m128i, N),
                              _mm_srai_epi32(simde_int32x4_to_private(hi).m128i, N));
    return simde_int16x8_from_private(r);
#endif
}

// a * x[LA] + c * x[LC] on four 32-bit lanes (16-bit products widened, the sum modulo 2^32 like
// SMULL + SMLAL), with a and c given interleaved: pairs = {a0, c0, a1, c1, a2, c2, a3, c3}; the _mlal
// form adds acc. Natively a de-interleaving load and two multiplies by lane; x86 one SSE2 multiply-add
// of the pairs with (x[LA], x[LC]) broadcast by an SSSE3 byte shuffle (SIMDe would widen to 32-bit
// multiplies).
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
template <int LA>
static inline int16x4_t zav_half_with_lane(int16x8_t x) {
    return LA < 4 ? vget_low_s16(x) : vget_high_s16(x);
}
#endif
template <int LA, int LC>
static inline int32x4_t zav_vmull_lane_pair_s16(const int16_t* pairs, int16x8_t x) {
    static_assert(LA >= 0 && LA < 8 && LC >= 0 && LC < 8, "lanes of an int16x8_t");
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    const int16x4x2_t k = vld2_s16(pairs);
    const int32x4_t a = vmull_lane_s16(k.val[0], zav_half_with_lane<LA>(x), LA & 3);
    return vmlal_lane_s16(a, k.val[1], zav_half_with_lane<LC>(x), LC & 3);
#else
    const __m128i broadcast =
        _mm_setr_epi8(2 * LA, 2 * LA + 1, 2 * LC, 2 * LC + 1, 2 * LA, 2 * LA + 1, 2 * LC, 2 * LC + 1, 2 * LA,
                      2 * LA + 1, 2 * LC, 2 * LC + 1, 2 * LA, 2 * LA + 1, 2 * LC, 2 * LC + 1);
    const __m128i pair = _mm_shuffle_epi8(simde_int16x8_to_private(x).m128i, broadcast);
    simde_int32x4_private r;
    r.m128i = _mm_madd_epi16(pair, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs)));
    return simde_int32x4_from_private(r);
#endif
}
template <int LA, int LC>
static inline int32x4_t zav_vmlal_lane_pair_s16(int32x4_t acc, const int16_t* pairs, int16x8_t x) {
#if ZAV_NATIVE_NEON || !defined(SIMDE_X86_SSSE3_NATIVE)
    static_assert(LA >= 0 && LA < 8 && LC >= 0 && LC < 8, "lanes of an int16x8_t");
    const int16x4x2_t k = vld2_s16(pairs);
    acc = vmlal_lane_s16(acc, k.val[0], zav_half_with_lane<LA>(x), LA & 3);
    return vmlal_lane_s16(acc, k.val[1], zav_half_with_lane<LC>(x), LC & 3);
#else
    const int32x4_t products = zav_vmull_lane_pair_s16<LA, LC>(pairs, x);  // (a SIMDe macro cannot take the call)
    return vaddq_s32(acc, products);
#endif
}

// The low or high eight bytes of v widened to 16 bits and shifted left by N (USHLL, USHLL2). SIMDe
// widens an 8-byte vector in two 4-lane halves; x86 widens from the 16-byte vector instead.
template <int N>
static inline uint16x8_t zav_vshll_low_n_u8(uint8x16_t v) {
#if ZAV_NATIVE_NEON
    return vshll_n_u8(vget_low_u8(v), N);
#else
    return vshlq_n_u16(vmovl_u8(vget_low_u8(v)), N);
#endif
}
template <int N>
static inline uint16x8_t zav_vshll_high_n_u8(uint8x16_t v) {
#if ZAV_NATIVE_NEON
    return vshll_high_n_u8(v, N);
#else
    return vshlq_n_u16(vmovl_high_u8(v), N);
#endif
}

// p, with where it points hidden from the optimiser on AArch64: kernels read their constant tables
// through it, so the table address stays in one register (GCC re-forms it with ADRP + ADD before each
// of the dozens of loads in a long unrolled kernel otherwise). Elsewhere p as it is: x86 addresses
// constants directly and folds the shuffles of known ones.
template <class T>
static inline const T* zav_opaque_pointer(const T* p) {
#if ZAV_NATIVE_NEON
    asm("" : "+r"(p));
#endif
    return p;
}

// min(x << N, 65535) per lane (UQSHL #N): natively one instruction; SIMDe 0.7.4 lacks the immediate form.
template <int N>
static inline uint16x8_t zav_vqshlq_n_u16(uint16x8_t x) {
#if ZAV_NATIVE_NEON
    return vqshlq_n_u16(x, N);
#else
    return vorrq_u16(vshlq_n_u16(x, N), vcgtq_u16(x, vdupq_n_u16(static_cast<uint16_t>(0xFFFF >> N))));
#endif
}
