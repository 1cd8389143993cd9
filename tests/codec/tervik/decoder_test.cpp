#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/tervik/tvk_bit_writer.h"
#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_slice.h"
#include "codec/tervik/tvk_picture.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_output.h"
#include "tests/codec/tervik/tvk_test_pictures.h"
#include "tests/support/emulation.h"

namespace {

using bytes = std::vector<uint8_t>;

bool all_equal(const bytes& b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// The hand-derived pictures of the encoder's tests: 16x16 (and 32x16) type 2 at quality 90.
const bytes grey_plain = {0x5A, 0x04, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61,
                          0x18, 0x06, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00};
const bytes grey_skip = {0xBE, 0x10, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02};
const bytes brighter_skip = {0xBE, 0x20, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x07, 0x00, 0x00, 0xF2, 0xAE, 0xAA, 0x02};
const bytes brighter_plain = {0x5A, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x18, 0xB6, 0xB3,
                              0x58, 0x2C, 0x86, 0x61, 0x18, 0x06, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00};

TEST(TvkDecoder, HandDerivedGreyPictures) {
    // The skip-block picture again with short DC: skipped macroblocks sit at the reset predictor 128,
    // shifted left 3, which is mid-grey too.
    bytes grey_skip_short_dc = grey_skip;
    grey_skip_short_dc[6] |= 3;
    const bytes* const grey_pictures[] = {&grey_plain, &grey_skip, &grey_skip_short_dc};
    for (const bytes* picture : grey_pictures) {
        tvk_test::owned_decoder d(2, 16, 16, true);
        tvk_test::output_planes uyvy(16, 16, 0, true);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), *picture, uyvy));
        EXPECT_TRUE(all_equal(tvk_test::pixels(uyvy, 0), 128));
        EXPECT_TRUE(all_equal(tvk_test::pixels(uyvy, 2), 0xFF));  // no alpha in the stream: opaque
        tvk_test::output_planes p216(16, 16, 16, true);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), *picture, p216));
        for (int p = 0; p < 2; ++p) {
            const bytes px = tvk_test::pixels(p216, p);
            for (size_t i = 0; i < px.size(); i += 2) ASSERT_EQ(0x8000, px[i] | px[i + 1] << 8);  // 1024 << 5
        }
        EXPECT_TRUE(all_equal(tvk_test::pixels(p216, 2), 0xFF));
    }
    // The second macroblock's luma at 129, everything else grey.
    for (const bytes* picture : {&brighter_plain, &brighter_skip}) {
        tvk_test::owned_decoder d(2, 32, 16, true);
        tvk_test::output_planes uyvy(32, 16, 0, false);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), *picture, uyvy));
        const bytes px = tvk_test::pixels(uyvy, 0);
        for (size_t i = 0; i < px.size(); ++i) {
            const bool luma = i % 2 == 1;
            const bool second = (i % 64) >= 32;
            ASSERT_EQ(luma && second ? 129 : 128, px[i]) << i;
        }
    }
}

// A 4:4:4 picture written by hand: one macroblock whose Cb blocks differ left and right; the 4:2:2
// output averages column pairs, so the left half shows the left blocks' value and the right half the
// right ones'. Type 9 adds four alpha blocks.
bytes hand_444(uint32_t type) {
    const tvk_code_tables* t = tvk_init_tables_once();
    bytes out(64, 0);
    tvk_bit_writer w;
    w.init(out.data(), out.size());
    w.put_bits(90, 8);
    w.put_bits(4, 24);
    w.put_bits(0, 24);  // slice 0 length, filled below
    auto block = [&](int difference, bool luma) {
        const uint32_t dc = tvk_encoder_dc_code(t, difference, luma);
        w.put_bits(tvk_entry_bits(dc), tvk_entry_length(dc));
        w.put_bits(tvk_reverse_code(tvk_end_of_block_code.code, 4), 4);
    };
    for (int i = 0; i < 4; ++i) block(0, true);  // Y at 1024
    // Cb TL 800, Cr TL 1024, Cb BL 800, Cr BL 1024, Cb TR 1200, Cr TR 1024, Cb BR 1200, Cr BR 1024.
    const int chroma[8] = {224, 0, 0, 0, -400, 0, 0, 0};
    for (int d : chroma) block(d, false);
    if (type == 9) {
        for (int d : {-1016, 0, 0, 0}) block(d, true);  // alpha 2040
    }
    w.align();
    const uint32_t slice = static_cast<uint32_t>(w.byte_count() - 4);
    w.or_length24(4, slice);
    for (int i = 0; i < 3; ++i) w.put_bits(3, 24);
    out.resize(w.byte_count());
    return out;
}

TEST(TvkDecoder, FourFourFourWrittenAsFourTwoTwo) {
    for (uint32_t type : {4u, 9u}) {
        const bytes picture = hand_444(type);
        for (int output_class : {0, 16}) {
            tvk_test::owned_decoder d(type, 16, 16, true);
            tvk_test::output_planes out(16, 16, output_class, true);
            ASSERT_TRUE(tvk_test::decode_picture(d.get(), picture, out)) << type;
            const bytes colour = tvk_test::pixels(out, output_class == 16 ? 1 : 0);
            const bytes alpha = tvk_test::pixels(out, 2);
            const size_t sample = output_class == 16 ? 2 : 1;  // compare the high byte of 16-bit words
            for (int line = 0; line < 16; ++line) {
                for (int pair = 0; pair < 8; ++pair) {
                    const size_t u = output_class == 16 ? line * 32 + pair * 4 + 1 : line * 32 + pair * 4;
                    EXPECT_EQ(pair < 4 ? 100 : 150, colour[u]) << type << " " << output_class;
                    EXPECT_EQ(128, colour[u + 2]) << type << " " << output_class;
                }
                for (int x = 0; x < 16; ++x) {
                    EXPECT_EQ(255, alpha[line * 16 * sample + x * sample + sample - 1]);
                }
            }
        }
    }
}

tvk_test::source_picture natural(uint32_t cls, int width, int height, bool alpha, uint32_t seed) {
    return tvk_test::make_picture(cls, width, height, alpha, seed, 1);
}

bytes encode(const tvk_encoder_picture& p, uint32_t cls, uint32_t type, int quality, bool skip, bool short_dc,
             int coded_height, int field = 0, bool interleave = false) {
    tvk_test::owned_encoder e(4);
    EXPECT_TRUE(e.init(p.width, coded_height, quality, skip, short_dc, cls, type, tvk_flag_simd));
    bytes out(static_cast<size_t>(p.width) * p.height * 8 + 4096);
    size_t n;
    if (skip || field == 1) {
        n = tvk_encoder_encode_field(e.get(), &p, out.data(), out.size(), field);
    } else if (interleave) {
        n = tvk_encoder_encode_interleaved(e.get(), &p, out.data(), out.size());
    } else {
        n = tvk_encoder_encode_progressive(e.get(), &p, out.data(), out.size());
    }
    out.resize(n);
    return out;
}

// Alpha: a "TVK2" stream fills a given alpha plane opaque; a "TVK7" stream without an alpha plane
// writes the same colour as with one.
TEST(TvkDecoder, AlphaPlaneHandling) {
    const auto src = natural(tvk_source_uyva, 64, 48, true, 3);
    for (bool skip : {false, true}) {
        const bytes t2 = encode(src.picture, tvk_source_uyva, 2, 95, skip, false, 48);
        const bytes t7 = encode(src.picture, tvk_source_uyva, 7, 95, skip, false, 48);
        for (int output_class : {0, 16}) {
            tvk_test::owned_decoder d2(2, 64, 48, true);
            tvk_test::output_planes o2(64, 48, output_class, true);
            ASSERT_TRUE(tvk_test::decode_picture(d2.get(), t2, o2));
            EXPECT_TRUE(all_equal(tvk_test::pixels(o2, 2), 0xFF));
            tvk_test::owned_decoder d7(7, 64, 48, true);
            tvk_test::output_planes with(64, 48, output_class, true), without(64, 48, output_class, false);
            ASSERT_TRUE(tvk_test::decode_picture(d7.get(), t7, with));
            ASSERT_TRUE(tvk_test::decode_picture(d7.get(), t7, without));
            EXPECT_EQ(tvk_test::pixels(with, 0), tvk_test::pixels(without, 0));
            EXPECT_FALSE(all_equal(tvk_test::pixels(with, 2), 0xFF));
            EXPECT_EQ("", without.outside_changes());
        }
    }
}

// Quality bytes: a delta picture (byte below 50) decodes as the plain picture of byte + 50; a skip-block
// byte of 196 is quality 96 like a plain 96; byte 100 removes every AC coefficient, leaving blocks flat
// up to the transform's rounding.
TEST(TvkDecoder, QualityBytes) {
    const auto src = natural(tvk_source_uyvy, 48, 32, false, 5);
    const bytes coded = encode(src.picture, tvk_source_uyvy, 2, 90, false, false, 32);
    tvk_test::owned_decoder d(2, 48, 32, true);
    tvk_test::output_planes a(48, 32, 0, false), b(48, 32, 0, false), c(48, 32, 0, false);
    ASSERT_TRUE(tvk_test::decode_picture(d.get(), coded, a));
    bytes delta = coded;
    delta[0] = 40;
    ASSERT_TRUE(tvk_test::decode_picture(d.get(), delta, b));
    EXPECT_EQ(tvk_test::pixels(a, 0), tvk_test::pixels(b, 0));
    EXPECT_EQ(1, d.get()->delta_picture);
    EXPECT_EQ(90, d.get()->quality);

    bytes flat = coded;
    flat[0] = 100;
    ASSERT_TRUE(tvk_test::decode_picture(d.get(), flat, c));
    EXPECT_EQ(0, d.get()->dequant[1]);
    const bytes px = tvk_test::pixels(c, 0);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 6; ++bx) {
            int lo = 255, hi = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    const int v = px[(by * 8 + y) * 96 + (bx * 8 + x) * 2 + 1];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            EXPECT_LE(hi - lo, 1) << bx << "," << by;
        }
    }
}

// Whatever the number of workers, and with the plain forms instead of SIMD, the bytes are the same.
TEST(TvkDecoder, SameOutputWithAnyWorkersAndForms) {
    const auto src = natural(tvk_source_uyva, 200, 120, true, 9);
    for (bool skip : {false, true}) {
        const bytes coded = encode(src.picture, tvk_source_uyva, 7, 97, skip, false, 120);
        bytes first;
        for (int threads : {4, 3, 1, 0}) {
            for (bool simd : {true, false}) {
                tvk_test::owned_decoder d(7, 200, 120, true, threads);
                ASSERT_TRUE(d.ok());
                d.get()->simd = simd;
                tvk_test::output_planes out(200, 120, 16, true);
                ASSERT_TRUE(tvk_test::decode_picture(d.get(), coded, out));
                bytes all = tvk_test::pixels(out, 0);
                const bytes p1 = tvk_test::pixels(out, 1), p2 = tvk_test::pixels(out, 2);
                all.insert(all.end(), p1.begin(), p1.end());
                all.insert(all.end(), p2.begin(), p2.end());
                if (first.empty()) first = all;
                EXPECT_EQ(first, all) << threads << " threads, simd " << simd;
            }
        }
    }
}

// Small and odd geometries in every type and form: partial macroblocks on both edges, pictures of
// fewer macroblock rows than workers, skip-block bands of uneven sizes (3 rows: 0, 1, 1, 1; 10 rows:
// 2, 2, 3, 3). Nothing is written outside the picture and the result agrees with the reference reader.
TEST(TvkDecoder, SmallGeometries) {
    const std::pair<int, int> sizes[] = {{2, 2}, {14, 6}, {16, 16}, {18, 34}, {30, 18}, {46, 50}, {64, 48}, {34, 160}};
    for (auto [w, h] : sizes) {
        for (uint32_t type : {0u, 2u, 7u}) {
            const uint32_t cls = type == 7 ? tvk_source_uyva : tvk_source_uyvy;
            const auto src = natural(cls, w, h, type == 7, static_cast<uint32_t>(w * h));
            for (bool skip : {false, true}) {
                const std::string what = std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(type) +
                                         (skip ? " skip" : " plain");
                const bytes coded = encode(src.picture, cls, type, 96, skip, false, h);
                ASSERT_FALSE(coded.empty()) << what;
                tvk_test::owned_decoder d(type, w, h, true);
                tvk_test::output_planes out(w, h, 0, true);
                ASSERT_TRUE(tvk_test::decode_picture(d.get(), coded, out)) << what;
                EXPECT_EQ("", out.outside_changes()) << what;
                tvk_test::decoded_picture ref;
                ASSERT_TRUE(skip ? tvk_test::decode_skip_block(coded.data(), coded.size(), w, h, type, &ref)
                                 : tvk_test::decode_plain(coded.data(), coded.size(), w, h, type, 0, &ref))
                    << what;
                const auto agreement = tvk_test::agree(
                    tvk_test::samples(tvk_test::pixels(out, 0), 2 * static_cast<size_t>(w), 1, 2, w), ref.y);
                EXPECT_LE(agreement.worst, 3) << what;
                EXPECT_LT(agreement.beyond_one, 0.02) << what;
            }
        }
    }
}

// The decompress port decodes a lone second field after rewriting its length field to 4.
TEST(TvkDecoder, SecondFieldAloneAndInterleavedFieldOne) {
    const auto src = natural(tvk_source_uyvy, 48, 64, false, 2);
    const bytes interleaved_picture = encode(src.picture, tvk_source_uyvy, 2, 95, false, false, 64, 0, true);
    // Both fields of the interleaved frame, then field 1 alone through the rewritten header.
    tvk_test::owned_decoder frame(2, 48, 64, false);
    tvk_test::output_planes whole(48, 64, 0, false);
    ASSERT_TRUE(tvk_test::decode_picture(frame.get(), interleaved_picture, whole));
    const uint32_t field0 = interleaved_picture[1] | interleaved_picture[2] << 8 | interleaved_picture[3] << 16;
    bytes second(interleaved_picture.begin() + field0 - 4, interleaved_picture.end());
    second[0] = interleaved_picture[0];
    second[1] = 4;
    second[2] = second[3] = 0;
    tvk_test::output_planes odd_lines(48, 32, 0, false);
    ASSERT_TRUE(tvk_test::decode_field(frame.get(), second, odd_lines, 1));
    const bytes all = tvk_test::pixels(whole, 0), odd = tvk_test::pixels(odd_lines, 0);
    for (int l = 0; l < 32; ++l) {
        EXPECT_TRUE(std::equal(odd.begin() + l * 96, odd.begin() + (l + 1) * 96, all.begin() + (2 * l + 1) * 96)) << l;
    }
}

// A slice whose worker never ran fails the decode instead of leaving stale lines behind.
TEST(TvkDecoder, AMissingWorkerFailsTheDecode) {
    const auto src = natural(tvk_source_uyvy, 64, 80, false, 8);
    for (bool skip : {false, true}) {
        const bytes coded = encode(src.picture, tvk_source_uyvy, 2, 95, skip, false, 80);
        tvk_test::owned_decoder d(2, 64, 80, true);
        tvk_test::output_planes out(64, 80, 0, false);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), coded, out));
        job_thread_destroy(d.get()->threads[2]);
        d.get()->threads[2] = nullptr;
        EXPECT_FALSE(tvk_test::decode_picture(d.get(), coded, out));
    }
}

TEST(TvkDecoder, RefusesUnsupportedArguments) {
    tvk_decoder d;
    EXPECT_FALSE(tvk_decoder_init(&d, 3, 16, 16, false, true));
    EXPECT_FALSE(tvk_decoder_init(&d, 2, 0, 16, false, true));
    EXPECT_FALSE(tvk_decoder_init(&d, 2, 16, 70000, false, true));
    EXPECT_FALSE(tvk_decoder_init(&d, 2, 16, 16, true, true));  // no delta reconstruction
    EXPECT_FALSE(tvk_decoder_init(&d, 2, 16, 16, false, true, 5));
    tvk_decoder_destroy(&d);
    tvk_test::owned_decoder ok(2, 16, 16, true);
    const bytes input = tvk_test::padded(grey_plain);
    std::vector<uint8_t> plane(16 * 40), uv(16 * 40);
    auto decode = [&](uint8_t* p0, int32_t s0, uint8_t* p1, int32_t s1, int cls) {
        return tvk_decoder_decode_picture(ok.get(), input.data(), grey_plain.size(), p0, s0, p1, s1, nullptr, 0, cls);
    };
    EXPECT_TRUE(decode(plane.data(), 32, nullptr, 0, 0));
    EXPECT_FALSE(decode(plane.data(), 31, nullptr, 0, 0));  // a line of 16 pixels does not fit
    EXPECT_FALSE(decode(plane.data(), -32, nullptr, 0, 0));
    EXPECT_FALSE(decode(nullptr, 32, nullptr, 0, 0));
    EXPECT_FALSE(decode(plane.data(), 32, nullptr, 0, 16));     // P216 needs its U/V plane
    EXPECT_FALSE(decode(plane.data(), 32, uv.data(), 40, 16));  // ... at plane 0's stride
    EXPECT_TRUE(decode(plane.data(), 32, uv.data(), 32, 16));
    EXPECT_FALSE(decode(plane.data(), 32, nullptr, 0, 8));  // no such output class
    EXPECT_FALSE(tvk_decoder_decode_picture(nullptr, input.data(), grey_plain.size(), plane.data(), 32, nullptr, 0,
                                            nullptr, 0, 0));
    EXPECT_FALSE(tvk_decoder_decode_field(ok.get(), input.data(), grey_plain.size(), plane.data(), 32, nullptr, 0,
                                          nullptr, 0, 2, 0));
}

// A picture cut anywhere fails cleanly, as does one whose slice or row lengths, field offset, codes,
// runs or escapes are damaged; whatever the damage, nothing outside the planes or past the 8 readable
// bytes after the picture is touched, and the decoder stays usable.
TEST(TvkDecoder, TruncatedAndCorruptedPictures) {
    const auto src = natural(tvk_source_uyva, 40, 36, true, 4);
    const bytes pictures[] = {
        encode(src.picture, tvk_source_uyva, 7, 96, false, false, 36),
        encode(src.picture, tvk_source_uyva, 7, 96, true, false, 36),
        encode(src.picture, tvk_source_uyva, 7, 80, true, true, 36),
        encode(src.picture, tvk_source_uyva, 7, 96, false, false, 36, 0, true),
    };
    std::mt19937 rng(13);
    for (size_t k = 0; k < std::size(pictures); ++k) {
        const bytes& picture = pictures[k];
        const bool progressive = k != 3;
        tvk_test::owned_decoder d(7, 40, 36, progressive);
        tvk_test::output_planes good(40, 36, 0, true);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), picture, good)) << k;
        for (size_t n = 0; n < picture.size(); ++n) {
            tvk_test::output_planes out(40, 36, 16, true);
            const bytes cut(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(tvk_test::decode_picture(d.get(), cut, out)) << k << " cut at " << n;
            ASSERT_EQ("", out.outside_changes()) << k << " cut at " << n;
        }
        const int rounds = zav::testing::under_emulation() ? 150 : 1500;
        int failed = 0;
        for (int r = 0; r < rounds; ++r) {
            bytes damaged = picture;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                const size_t at = rng() % damaged.size();
                damaged[at] =
                    r % 7 == 0 ? static_cast<uint8_t>(rng()) : damaged[at] ^ static_cast<uint8_t>(1u << (rng() % 8));
            }
            tvk_test::output_planes out(40, 36, r % 2 == 0 ? 0 : 16, r % 3 != 0);
            failed += tvk_test::decode_picture(d.get(), damaged, out) ? 0 : 1;
            ASSERT_EQ("", out.outside_changes()) << k << " round " << r;
        }
        EXPECT_GT(failed, rounds / 4) << k;  // most damage is noticed
        tvk_test::output_planes again(40, 36, 0, true);
        ASSERT_TRUE(tvk_test::decode_picture(d.get(), picture, again));
        EXPECT_EQ(tvk_test::pixels(good, 0), tvk_test::pixels(again, 0));
    }
}

// A plain first field coded as its own picture carries its total length, so a whole-picture decode
// looks for a second field past its end and fails; skip-block pictures never go into field planes;
// skip-run and row-length damage is caught exactly.
TEST(TvkDecoder, LengthsAndRunsAreCheckedAgainstThePicture) {
    const auto src = natural(tvk_source_uyvy, 64, 32, false, 6);
    tvk_test::owned_encoder e(4);
    ASSERT_TRUE(e.init(64, 32, 95, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd));
    bytes first_field(64 * 32 * 8);
    first_field.resize(tvk_encoder_encode_field(e.get(), &src.picture, first_field.data(), first_field.size(), 0));
    tvk_test::owned_decoder d(2, 64, 64, false);
    tvk_test::output_planes frame(64, 64, 0, false), field(64, 32, 0, false);
    EXPECT_FALSE(tvk_test::decode_picture(d.get(), first_field, frame));
    EXPECT_TRUE(tvk_test::decode_field(d.get(), first_field, field, 0));

    // Skip-block: a row length beyond the picture, a row length of 0, and a skip run longer than the row.
    const bytes skip = encode(src.picture, tvk_source_uyvy, 2, 95, true, false, 32);
    tvk_test::owned_decoder ds(2, 64, 32, true);
    tvk_test::output_planes out(64, 32, 0, false);
    ASSERT_TRUE(tvk_test::decode_picture(ds.get(), skip, out));
    bytes longer = skip;
    longer[10] = 0xFF;  // first row's length, high byte
    EXPECT_FALSE(tvk_test::decode_picture(ds.get(), longer, out));
    bytes zero = skip;
    zero[8] = zero[9] = zero[10] = 0;
    EXPECT_FALSE(tvk_test::decode_picture(ds.get(), zero, out));
    // A skip-block picture is whole: a context decoding fields (planes of half its height) refuses it.
    tvk_test::owned_decoder field_context(2, 64, 64, false);
    tvk_test::output_planes half(64, 32, 0, false);
    EXPECT_FALSE(tvk_test::decode_field(field_context.get(), skip, half, 0));
    EXPECT_EQ("", half.outside_changes());
    // A grey 64x32 picture is two rows of one trailing skip run of 4 macroblocks ("00110"); a run of 5
    // ("00101") does not fit the row.
    tvk_test::source_picture grey = natural(tvk_source_uyvy, 64, 32, false, 1);
    std::fill(grey.planes[0].begin(), grey.planes[0].end(), 128);
    bytes all_skipped = encode(grey.picture, tvk_source_uyvy, 2, 95, true, false, 32);
    ASSERT_EQ(bytes({0x04, 0x00, 0x00, 0x0C}), bytes(all_skipped.begin() + 8, all_skipped.begin() + 12));
    ASSERT_TRUE(tvk_test::decode_picture(ds.get(), all_skipped, out));
    all_skipped[11] = 0x14;
    EXPECT_FALSE(tvk_test::decode_picture(ds.get(), all_skipped, out));
}

}  // namespace
