// The instruction-count driver of scripts/bench-aarch64: the kernel and Tervik cases of bench_kernels and
// bench_tervik, under the same names (case/impl) and on the same inputs, each run once to warm up and once
// between two getppid() calls, the marks the counting plugin (bench/aarch64/insn_count.c) reports the
// instructions between. One thread throughout: the plugin's counter is exact only for one guest thread.
//
//   insn_driver list          prints every case/impl name, one a line
//   insn_driver run NAME      prepares NAME (outside the marks), warms it, then runs it between the marks
//   insn_driver digest        a hash of the encoder's output for a spread of qualities, types, forms and
//                             sizes, SIMD and plain: equal before and after a change that keeps the bytes
//   insn_driver profile Q     the encoder's stages at quality Q over the whole frame, one region each:
//                             0 fetch, 1 fetch + transform, 2 fetch + transform + block coding, 3 encode
#include <libyuv.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/kernels/kernel_bench_pictures.h"
#include "bench/kernels/packed_conversions.h"
#include "bench/tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_encoder_context.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_to_rgb.h"
#include "kernels/planar/yuv420p_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"

namespace {

// A case prepares its inputs and returns the call to measure; the state the call needs lives in the
// closure.
using call = std::function<void()>;
// A case is found by its name, "case/impl": the string that list prints and that run must match
// exactly.
struct bench_case {
    std::string name;
    // Called once, outside the marks. The call it returns runs twice, once to warm up and once
    // measured, so it must give the same work when repeated on the same inputs.
    std::function<call()> prepare;
};

// Each case here gets a colour_frame of its own, created only when its prepare runs, so building
// the list creates no pictures.
std::vector<bench_case> colour_matrix_cases() {
    using frame = kernel_bench::colour_frame;
    constexpr int w = frame::width, h = frame::height;
    // Turns a function of a frame into a prepare function: the frame is created when prepare runs
    // and is shared into the call it returns.
    auto with_frame = [](auto f) {
        return [f] {
            // A shared_ptr rather than a sole owner, because std::function needs a copyable
            // callable and the call must keep the frame alive after prepare returns.
            auto fr = std::make_shared<frame>();
            return call([fr, f] { f(*fr); });
        };
    };
    return {
        {"uyvy_to_bgra_1080p/zav", with_frame([](frame& f) {
             zav::kernels::uyvy_to_bgra_bt709(f.uyvy.data(), 2 * w, f.rgb32.data(), 4 * w, w, h);
         })},
        {"uyvy_to_bgra_1080p/libyuv",
         with_frame([](frame& f) { libyuv::UYVYToARGB(f.uyvy.data(), 2 * w, f.rgb32.data(), 4 * w, w, h); })},
        {"uyva_to_bgra_1080p/zav", with_frame([](frame& f) {
             zav::kernels::uyva_to_bgra_bt709(f.uyvy.data(), 2 * w, f.alpha.data(), w, f.rgb32.data(), 4 * w, w, h);
         })},
        {"uyva_to_bgra_1080p/libyuv", with_frame([](frame& f) {
             // The libyuv side of this case takes two passes, a conversion and then a copy of the
             // alpha plane into the fourth channel. Both passes fall inside the marks.
             libyuv::UYVYToARGB(f.uyvy.data(), 2 * w, f.rgb32.data(), 4 * w, w, h);
             libyuv::ARGBCopyYToAlpha(f.alpha.data(), w, f.rgb32.data(), 4 * w, w, h);
         })},
        {"bgra_to_uyva_1080p/zav", with_frame([](frame& f) {
             zav::kernels::bgra_to_uyva_bt709(f.rgb32.data(), 4 * w, f.uyvy.data(), 2 * w, f.alpha.data(), w, w, h,
                                              nullptr);
         })},
        {"bgra_to_uyva_1080p/libyuv", with_frame([](frame& f) {
             // Also two passes: the conversion to UYVY, then the extraction of the alpha channel
             // into its own plane.
             libyuv::ARGBToUYVY(f.rgb32.data(), 4 * w, f.uyvy.data(), 2 * w, w, h);
             libyuv::ARGBExtractAlpha(f.rgb32.data(), 4 * w, f.alpha.data(), w, w, h);
         })},
        {"bgrx_to_uyvy_1080p/zav", with_frame([](frame& f) {
             zav::kernels::bgrx_to_uyvy_bt709(f.rgb32.data(), 4 * w, f.uyvy.data(), 2 * w, w, h);
         })},
        {"bgrx_to_uyvy_1080p/libyuv",
         with_frame([](frame& f) { libyuv::ARGBToUYVY(f.rgb32.data(), 4 * w, f.uyvy.data(), 2 * w, w, h); })},
    };
}

std::vector<bench_case> planar_cases() {
    using pictures = kernel_bench::planar_pictures<1080>;
    constexpr int w = pictures::w, h = pictures::h;
    // out_bytes goes to the planar_pictures constructor and matches the output stride each case
    // uses: 4 for the 4 * w BGRA lines, 2 for the 2 * w UYVY lines.
    auto with = [](int out_bytes, auto f) {
        return [out_bytes, f] {
            auto p = std::make_shared<pictures>(out_bytes);
            return call([p, f] { f(*p); });
        };
    };
    return {
        {"nv12_to_bgra_bt709_1080p/zav", with(4,
                                              [](pictures& p) {
                                                  zav::kernels::nv12_to_bgra_bt709(p.y.data(), w, p.uv.data(), w,
                                                                                   p.out.data(), 4 * w, w, h);
                                              })},
        {"nv12_to_bgra_bt709_1080p/libyuv", with(4,
                                                 [](pictures& p) {
                                                     libyuv::NV12ToARGBMatrix(p.y.data(), w, p.uv.data(), w,
                                                                              p.out.data(), 4 * w,
                                                                              &libyuv::kYuvH709Constants, w, h);
                                                 })},
        {"convert_yuv420p_to_uyvy_1080p/zav", with(2,
                                                   [](pictures& p) {
                                                       // The 4:2:0 chroma planes are half the width, so
                                                       // their strides are w / 2.
                                                       zav::kernels::convert_yuv420p_to_uyvy(p.y.data(), w, p.u.data(),
                                                                                             w / 2, p.v.data(), w / 2,
                                                                                             p.out.data(), 2 * w, w, h);
                                                   })},
        {"convert_yuv420p_to_uyvy_1080p/libyuv",
         with(2,
              [](pictures& p) {
                  libyuv::I420ToUYVY(p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2, p.out.data(), 2 * w, w, h);
              })},
        {"convert_yuv420p_to_bgra_bt709_1080p/zav", with(4,
                                                         [](pictures& p) {
                                                             zav::kernels::convert_yuv420p_to_bgra_bt709(
                                                                 p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2,
                                                                 p.out.data(), 4 * w, w, h);
                                                         })},
        {"convert_yuv420p_to_bgra_bt709_1080p/libyuv",
         with(4,
              [](pictures& p) {
                  libyuv::I420ToARGBMatrix(p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2, p.out.data(), 4 * w,
                                           &libyuv::kYuvH709Constants, w, h);
              })},
        {"p016_to_bgra_bt2020_1080p/zav", with(4,
                                               [](pictures& p) {
                                                   // The samples are sixteen bits, so both the luma
                                                   // lines and the interleaved chroma lines are 2 * w
                                                   // bytes.
                                                   zav::kernels::p016_to_bgra_bt2020(p.y16.data(), 2 * w, p.uv16.data(),
                                                                                     2 * w, p.out.data(), 4 * w, w, h);
                                               })},
        {"p016_to_bgra_bt2020_1080p/libyuv", with(4,
                                                  [](pictures& p) {
                                                      libyuv::P010ToARGBMatrix(p.y16.data(), 2 * w, p.uv16.data(),
                                                                               2 * w, p.out.data(), 4 * w,
                                                                               &libyuv::kYuv2020Constants, w, h);
                                                  })},
    };
}

// The packed conversions that have a libyuv counterpart.
std::vector<bench_case> packed_cases() {
    // Static, because each case keeps references into this vector (the conversion and its run
    // functions), and those must stay valid after packed_cases returns.
    static const std::vector<packed_bench::conversion> all = packed_bench::conversions();
    std::vector<bench_case> cases;
    for (const auto& c : all) {
        // Conversions without a libyuv function are left out, so every conversion listed here has
        // both a zav case and a libyuv case.
        if (!c.libyuv) continue;
        auto with = [&c](const packed_bench::run_fn& f) {
            // The captures are by reference: c and f name elements of the static vector, which
            // outlives every case.
            return [&c, &f] {
                auto p = std::make_shared<packed_bench::planes>(packed_bench::make_planes(c));
                return call([p, &f] { f(*p); });
            };
        };
        cases.push_back({c.name + "_1080p/zav", with(c.zav)});
        cases.push_back({c.name + "_1080p/libyuv", with(c.libyuv)});
    }
    return cases;
}

using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::test_frame;
using tervik_bench::width;

// Our encoder on the caller's thread, its output buffer and the picture it reads.
struct tervik_encoder {
    // Default member initialisers run before the constructor body, so the encoder already exists
    // when the constructor initialises it.
    tvk_encoder* encoder = tvk_encoder_create();
    tvk_encoder_picture picture{};
    // Eight bytes of output space per pixel. encode passes the whole size as the limit.
    std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(pixels) * 8);
    size_t size = 0;

    // With alpha the source is UYVA with type 7; without it, UYVY with type 2. Both planes point
    // into the shared test frame, and the alpha plane is set even when it is not used.
    tervik_encoder(int quality, bool alpha) {
        tvk_encoder_init(encoder, width, height, quality, 0, 0, alpha ? tvk_source_uyva : tvk_source_uyvy,
                         alpha ? 7 : 2, tvk_flag_simd, 0, nullptr);
        picture.width = width;
        picture.height = height;
        picture.planes[0] = test_frame().uyvy.data();
        picture.strides[0] = width * 2;
        picture.planes[1] = test_frame().alpha.data();
        picture.strides[1] = width;
    }
    ~tervik_encoder() { tvk_encoder_destroy(encoder); }
    // size holds the value the encode returns, and tervik_decoder later uses it as the coded
    // length.
    void encode() { size = tvk_encoder_encode_progressive(encoder, &picture, out.data(), out.size()); }
};

struct tervik_decoder {
    std::vector<uint8_t> coded;
    tvk_decoder decoder{};
    int output_class;
    // plane1 stays empty, and null is passed for it, unless the output class is 16.
    std::vector<uint8_t> plane0 = std::vector<uint8_t>(static_cast<size_t>(pixels) * 2), plane1;

    // Encodes the frame once here, outside the marks, so a decode case measures decoding only.
    tervik_decoder(int quality, int output_class) : output_class(output_class) {
        tervik_encoder e(quality, false);
        e.encode();
        coded.assign(e.out.begin(), e.out.begin() + static_cast<std::ptrdiff_t>(e.size));
        // Adds tvk_decoder_input_padding bytes after the coded data. decode passes the size
        // without them, so the decoder is told the true length while the padding lies behind it.
        coded.resize(coded.size() + tvk_decoder_input_padding);
        // Output class 16 gets a second plane as large as the first; both use lines of width * 2
        // bytes.
        if (output_class == 16) plane1.resize(plane0.size());
        tvk_decoder_init(&decoder, 2, width, height, false, true, 0);
    }
    ~tervik_decoder() { tvk_decoder_destroy(&decoder); }
    void decode() {
        // A failed decode is only reported: the run still ends normally and main still returns 0.
        if (!tvk_decoder_decode_picture(&decoder, coded.data(), coded.size() - tvk_decoder_input_padding, plane0.data(),
                                        width * 2, plane1.empty() ? nullptr : plane1.data(), width * 2, nullptr, 0,
                                        output_class)) {
            std::fprintf(stderr, "insn_driver: decoding failed\n");
        }
    }
};

// TurboJPEG on the 4:2:2 planes of the same frame; compress() keeps the JPEG decompress() reads.
struct turbojpeg {
    tjhandle compressor = tjInitCompress(), decompressor = tjInitDecompress();
    int quality;
    // Sized by tjBufSize for 4:2:2 at this frame size. TJFLAG_NOREALLOC in compress keeps
    // TurboJPEG writing into this buffer rather than allocating another.
    std::vector<unsigned char> jpeg = std::vector<unsigned char>(tjBufSize(width, height, TJSAMP_422));
    unsigned long size = 0;
    std::vector<uint8_t> y = std::vector<uint8_t>(pixels), u = std::vector<uint8_t>(pixels / 2),
                         v = std::vector<uint8_t>(pixels / 2);

    explicit turbojpeg(int quality) : quality(quality) {}
    ~turbojpeg() {
        tjDestroy(compressor);
        tjDestroy(decompressor);
    }
    void compress() {
        const auto& f = test_frame();
        const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
        const int strides[3] = {width, width / 2, width / 2};
        unsigned char* buffer = jpeg.data();
        // Reset to the full buffer before each call, because the call replaces it with the JPEG's
        // length, which decompress then reads.
        size = jpeg.size();
        if (tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &size, quality,
                                    TJFLAG_NOREALLOC) != 0) {
            std::fprintf(stderr, "insn_driver: %s\n", tjGetErrorStr2(compressor));
        }
    }
    void decompress() {
        unsigned char* dst[3] = {y.data(), u.data(), v.data()};
        // The 4:2:2 chroma planes are half the width and full height, matching u and v, which are
        // sized pixels / 2.
        int strides[3] = {width, width / 2, width / 2};
        if (tjDecompressToYUVPlanes(decompressor, jpeg.data(), size, dst, width, strides, height, 0) != 0) {
            std::fprintf(stderr, "insn_driver: %s\n", tjGetErrorStr2(decompressor));
        }
    }
};

std::vector<bench_case> tervik_cases() {
    auto encode = [](int quality, bool alpha) {
        return [quality, alpha] {
            auto e = std::make_shared<tervik_encoder>(quality, alpha);
            return call([e] { e->encode(); });
        };
    };
    auto decode = [](int quality, int output_class) {
        return [quality, output_class] {
            auto d = std::make_shared<tervik_decoder>(quality, output_class);
            return call([d] { d->decode(); });
        };
    };
    auto compress = [](int quality) {
        return [quality] {
            auto t = std::make_shared<turbojpeg>(quality);
            return call([t] { t->compress(); });
        };
    };
    auto decompress = [](int quality) {
        return [quality] {
            auto t = std::make_shared<turbojpeg>(quality);
            // Compresses here, outside the marks, so only decompression is measured, and it reads
            // a JPEG of the given quality.
            t->compress();
            return call([t] { t->decompress(); });
        };
    };
    // Equal quality: 96 is our lowest quality whose luma PSNR on this frame reaches TurboJPEG's at 90.
    return {
        {"encode_uyvy_1080p_q90/zav", encode(90, false)},
        {"encode_uyvy_1080p_q90/turbojpeg", compress(90)},
        {"encode_uyvy_1080p_equal_psnr/zav", encode(96, false)},
        {"encode_uyvy_1080p_equal_psnr/turbojpeg", compress(90)},
        {"encode_uyva_1080p_q90/zav", encode(90, true)},
        {"decode_uyvy_1080p_q90/zav", decode(90, 0)},
        {"decode_uyvy_1080p_q90/turbojpeg", decompress(90)},
        {"decode_uyvy_1080p_equal_psnr/zav", decode(96, 0)},
        {"decode_uyvy_1080p_equal_psnr/turbojpeg", decompress(90)},
        {"decode_p216_1080p_q90/zav", decode(90, 16)},
        {"decode_p216_1080p_q90/turbojpeg", decompress(90)},
    };
}

std::vector<bench_case> all_cases() {
    std::vector<bench_case> all;
    // The order of these parts fixes the order in which list prints the cases.
    for (auto part : {colour_matrix_cases, planar_cases, packed_cases, tervik_cases}) {
        for (auto& c : part()) all.push_back(std::move(c));
    }
    return all;
}

// Prints one line for each combination of 2 flag sets, 2 skip_block values, 3 types, 2 sizes and 6
// qualities: 144 lines, each with the output size and its hash.
void print_digests() {
    const auto& f = test_frame();
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    for (uint32_t flags : {uint32_t{tvk_flag_simd}, uint32_t{0}}) {
        for (int skip_block = 0; skip_block < 2; ++skip_block) {
            for (uint32_t type : {0u, 2u, 7u}) {
                for (int size = 0; size < 2; ++size) {
                    // The second size is 2 columns and 6 lines smaller while the strides stay the
                    // full frame's, so it encodes a crop of the same frame.
                    const int w = size ? width - 2 : width, h = size ? height - 6 : height;
                    for (int quality : {52, 70, 88, 90, 96, 99}) {
                        tvk_encoder* e = tvk_encoder_create();
                        const uint32_t source = type == 7 ? tvk_source_uyva : tvk_source_uyvy;
                        tvk_encoder_init(e, w, h, quality, skip_block, quality <= 88, source, type, flags, 0, nullptr);
                        tvk_encoder_picture picture{};
                        picture.width = w;
                        picture.height = h;
                        picture.planes[0] = f.uyvy.data();
                        picture.strides[0] = width * 2;
                        picture.planes[1] = f.alpha.data();
                        picture.strides[1] = width;
                        // skip_block also chooses the call: 1 encodes field 0 with encode_field, 0
                        // encodes a progressive picture.
                        const size_t n = skip_block
                                             ? tvk_encoder_encode_field(e, &picture, out.data(), out.size(), 0)
                                             : tvk_encoder_encode_progressive(e, &picture, out.data(), out.size());
                        // A 64-bit FNV-1a hash over the n output bytes, printed beside the byte
                        // count, so a change in length shows even without comparing hashes.
                        uint64_t hash = 14695981039346656037ull;
                        for (size_t i = 0; i < n; ++i) hash = (hash ^ out[i]) * 1099511628211ull;
                        std::printf("flags %u skip %d type %u %dx%d q%d: %zu bytes %016llx\n", flags, skip_block, type,
                                    w, h, quality, n, static_cast<unsigned long long>(hash));
                        // A fresh encoder for each line, so no state carries from one
                        // configuration into the next.
                        tvk_encoder_destroy(e);
                    }
                }
            }
        }
    }
}

// The encoder's stages over every full macroblock of the frame, each a region of its own: the
// differences between the regions give what each stage costs. Prints the full macroblocks and the
// nonzero AC coefficients per block (counted outside the regions), which the block coder's cost follows.
void profile_encoder(int quality) {
    // One full encode runs first, outside the marks, before slice 0's type, tables and macroblock
    // state are read.
    tervik_encoder e(quality, false);
    e.encode();
    tvk_encoder_slice& slice = e.encoder->slices[0];
    const tvk_code_tables* tables = slice.code_tables;
    std::vector<uint8_t> out(e.out.size());
    int block_count = 0;
    const uint8_t* order = tvk_macroblock_block_order(slice.type, &block_count);
    int64_t macroblocks = 0, blocks = 0, coefficients = 0;
    // Depth 0 fetches only, depth 1 adds the transform, depth 2 adds block coding. Each call
    // starts its writer at the beginning of out rather than after the previous pass.
    auto stages = [&](int depth, bool count) {
        tvk_bit_writer writer;
        writer.init(out.data(), out.size());
        tvk_macroblock_state* mb = &slice.mb;
        // Only whole 16-line, 16-column macroblocks are visited: a height of 1080 gives 67 rows
        // covering 1072 lines, and the last 8 lines are skipped.
        for (uint32_t line = 0; line + 16 <= uint32_t{height}; line += 16) {
            for (uint32_t column = 0; column + 16 <= uint32_t{width}; column += 16) {
                slice.fetch_full(mb->blocks, &e.picture, column, line);
                if (depth >= 1) tvk_encoder_transform_macroblock(mb, slice.type);
                if (depth >= 2) tvk_encoder_write_macroblock(mb, tables, slice.type, &writer);
                if (count) {
                    ++macroblocks;
                    // Sums the set bits of each block's AC mask, over block_count blocks per
                    // macroblock, in the order that tvk_macroblock_block_order gives.
                    for (int i = 0; i < block_count; ++i, ++blocks)
                        coefficients += std::popcount(mb->ac_masks[order[i]]);
                }
            }
        }
    };
    // The counting pass includes the transform, which runs for each macroblock before it is
    // counted, and it runs before any mark.
    stages(1, true);
    // The average number of nonzero AC coefficients per block: for example, 3000 set bits over
    // 1000 blocks prints 3.00.
    std::printf("macroblocks %lld blocks_per_macroblock %d ac_per_block %.2f\n", static_cast<long long>(macroblocks),
                block_count, static_cast<double>(coefficients) / static_cast<double>(blocks));
    for (int depth = 0; depth < 3; ++depth) {
        // Each depth runs once without marks to warm up, then once between marks. This gives
        // regions 0 to 2 for depths 0 to 2; region 3 is the full encode below.
        stages(depth, false);
        // The plugin records the count at each getppid and pairs the marks in call order, so one
        // extra or missing call would shift every later region.
        getppid();
        stages(depth, false);
        getppid();
    }
    getppid();
    e.encode();
    getppid();
}

}  // namespace

int main(int argc, char** argv) {
    // All cases are built whatever the command, but building makes only closures; prepare is what
    // creates the pictures.
    const std::vector<bench_case> cases = all_cases();
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const auto& c : cases) std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "run") == 0) {
        for (const auto& c : cases) {
            if (c.name != argv[2]) continue;
            // The inputs are built here, before both runs and outside the marks.
            const call measured = c.prepare();
            measured();  // first touch of every page and lazy binding stay outside the marks
            // The two marks enclose exactly the second call, so the plugin reports it as region 0.
            getppid();
            measured();
            getppid();
            return 0;
        }
        std::fprintf(stderr, "insn_driver: no case %s\n", argv[2]);
        // An unknown case exits with status 2, the same as a usage error.
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "digest") == 0) {
        print_digests();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "profile") == 0) {
        // atoi gives 0 for text that is not a number, and the profile then runs at quality 0.
        profile_encoder(std::atoi(argv[2]));
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: insn_driver list | insn_driver run CASE/IMPL | insn_driver digest | insn_driver profile QUALITY\n");
    return 2;
}
