// The inverse transform through the IEEE 1180-1990 accuracy procedure, as a measurement: disabled by
// default (run with --gtest_also_run_disabled_tests --gtest_filter='*Ieee1180*'); it prints its
// figures and fails nothing.
//
// Procedure: 10,000 blocks per input range (L, H) = (256, 255), (5, 5), (300, 300), each also with the
// input negated; samples from the standard's generator; forward DCT in double precision, rounded and
// clipped to -2048..2047; the reference inverse in double precision, rounded and clipped to -256..255.
// The transform under test gets the coefficients with unit reconstruction factors (16) and its output
// is taken before the 8-bit stage saturates to 0..255: z >> 6, clipped to -256..255 (the decoder's
// 8-bit result is the same value with its 0..255 saturation). Limits of the standard: peak error 1,
// per-position mean square error 0.06, overall 0.02, per-position mean error 0.015, overall 0.0015.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "codec/tervik/tvk_idct.h"

namespace {

// The standard's random generator.
class ieee_random {
public:
    long next(long low, long high) {
        state_ = state_ * 1103515245 + 12345;
        const long i = static_cast<long>(state_ & 0x7ffffffe);
        double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
        x *= static_cast<double>(low + high + 1);
        return static_cast<long>(x) - low;
    }

private:
    unsigned long state_ = 1;
};

double basis(int u, int x) { return (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16); }

void forward(const long* in, double* out) {
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) s += in[8 * y + x] * basis(u, x) * basis(v, y);
            }
            out[8 * v + u] = s;
        }
    }
}

void inverse(const double* in, double* out) {
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) s += in[8 * v + u] * basis(u, x) * basis(v, y);
            }
            out[8 * y + x] = s;
        }
    }
}

struct figures {
    int peak = 0;
    double worst_position_mse = 0, overall_mse = 0, worst_position_mean = 0, overall_mean = 0;
    bool pass() const {
        return peak <= 1 && worst_position_mse <= 0.06 && overall_mse <= 0.02 && worst_position_mean <= 0.015 &&
               std::abs(overall_mean) <= 0.0015;
    }
};

figures run(long low, long high, int sign, int blocks) {
    ieee_random rng;
    double sum_error[64] = {}, sum_square[64] = {};
    figures f;
    int16_t unity[64];
    std::fill(unity, unity + 64, static_cast<int16_t>(16));
    for (int n = 0; n < blocks; ++n) {
        long samples[64];
        for (long& s : samples) s = rng.next(low, high) * sign;
        double coefficients[64];
        forward(samples, coefficients);
        int16_t block[64];
        double rounded[64];
        for (int k = 0; k < 64; ++k) {
            rounded[k] = std::clamp(std::nearbyint(coefficients[k]), -2048.0, 2047.0);
            block[k] = static_cast<int16_t>(rounded[k]);
        }
        double reference[64];
        inverse(rounded, reference);
        int16_t z[64];
        tvk_idct_columns(block, 0xFF, unity, z);
        for (int k = 0; k < 64; ++k) {
            const int ref = static_cast<int>(std::clamp(std::nearbyint(reference[k]), -256.0, 255.0));
            const int ours = std::clamp(z[k] >> 6, -256, 255);
            const int e = ours - ref;
            f.peak = std::max(f.peak, std::abs(e));
            sum_error[k] += e;
            sum_square[k] += static_cast<double>(e) * e;
        }
    }
    double total_error = 0, total_square = 0;
    for (int k = 0; k < 64; ++k) {
        f.worst_position_mse = std::max(f.worst_position_mse, sum_square[k] / blocks);
        f.worst_position_mean = std::max(f.worst_position_mean, std::abs(sum_error[k]) / blocks);
        total_error += sum_error[k];
        total_square += sum_square[k];
    }
    f.overall_mse = total_square / (64.0 * blocks);
    f.overall_mean = total_error / (64.0 * blocks);
    return f;
}

TEST(TvkIdct, DISABLED_Ieee1180Accuracy) {
    std::printf("range        sign  peak  pos-mse  all-mse  pos-mean  all-mean   meets\n");
    for (auto [low, high] : {std::pair{256L, 255L}, {5L, 5L}, {300L, 300L}}) {
        for (int sign : {1, -1}) {
            const figures f = run(low, high, sign, 10000);
            std::printf("-%-3ld..%-4ld  %+d   %4d  %7.4f  %7.4f  %8.4f  %8.5f   %s\n", low, high, sign, f.peak,
                        f.worst_position_mse, f.overall_mse, f.worst_position_mean, f.overall_mean,
                        f.pass() ? "yes" : "no");
        }
    }
    int16_t zero[64] = {}, unity[64], z[64];
    std::fill(unity, unity + 64, static_cast<int16_t>(16));
    tvk_idct_columns(zero, 0xFF, unity, z);
    bool zero_out = true;
    for (int16_t v : z) zero_out = zero_out && (v >> 6) == 0;
    std::printf("all-zero input gives all-zero output: %s\n", zero_out ? "yes" : "no");
}

}  // namespace
