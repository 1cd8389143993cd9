/*
 * Runs each case of the process-wide FFmpeg loading in a child process of its own, so that the
 * load happens there for the first time. The child swaps in its own candidate library names
 * through the testing hooks before anything loads, does its work, and returns a short report
 * string that the parent compares. When the parent had already loaded FFmpeg, the child's load
 * count is not zero and it reports "inherited"; the parent then skips, since candidates set after
 * the load would have no effect.
 */
#include "codecs/ffmpeg_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/video_codec_holder.h"
#include "tests/codecs/codec_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
namespace loader = Processing::ZAV::Codecs::details::testing;

// The loading happens once per process: each case runs in a fresh child, and reports "inherited" when its
// parent had already loaded (the binary run by hand rather than one test per process).
constexpr const char* inherited = "inherited";

// The system's file for a library name, or empty when it is not installed.
std::string installed_path(const std::string& name, const char* symbol) {
    // RTLD_LAZY defers symbol binding. The path comes from dladdr on one of the library's symbols,
    // which gives the file actually mapped rather than the name asked for.
    void* handle = dlopen(name.c_str(), RTLD_LAZY);
    if (handle == nullptr) return {};
    Dl_info info{};
    std::string path;
    // A missing symbol or a failed dladdr leaves the path empty, which the caller treats as not
    // installed.
    if (void* s = dlsym(handle, symbol); s != nullptr && dladdr(s, &info) != 0) path = info.dli_fname;
    return path;  // left open: closing FFmpeg would strand what it allocated when it loaded
}

TEST(FfmpegLoader, WithoutLibswscaleNothingDecodesButTervik) {
    const child_result r = run_in_child([]() -> std::string {
        if (loader::ffmpeg_load_count() != 0) return inherited;
        const auto avcodec = details::ffmpeg_library_candidates("avcodec");
        const auto avutil = details::ffmpeg_library_candidates("avutil");
        // Only the scaling library gets a name meant not to load, while the codec and utility
        // libraries keep their real candidates; the expected report shows FFmpeg as unavailable
        // afterwards.
        loader::set_ffmpeg_candidates(avcodec, avutil, {"libswscale-absent.so.0"});
        std::string report;
        const uint32_t h264 = fourcc("H264");
        bytes frame = compressed_frame(h264, true, 0, bytes(32, 1));
        // Each pass appends three digits: the process result, whether the holder kept a codec, and
        // how many FFmpeg decoders were constructed during the pass.
        for (uint64_t flags : {4, 5}) {
            const int before = details::video_codec_impl::testing::ffmpeg_decoder_constructions();
            video_codec_holder holder(flags);
            codec_video_format out;
            const bool ok =
                holder.process(out, video_format(h264, 320, 180), frame.data(), static_cast<int64_t>(frame.size()));
            report += std::to_string(ok) + std::to_string(holder.has_codec()) +
                      std::to_string(details::video_codec_impl::testing::ffmpeg_decoder_constructions() - before) + " ";
        }
        // An A264 stream under flags 4; the expected "00" means it neither processes nor keeps a
        // codec.
        bytes alpha = compressed_frame(h264, true, 0, bytes(32, 1));
        video_codec_holder alpha_holder(4);
        codec_video_format out;
        report += std::to_string(alpha_holder.process(out, video_format(fourcc("A264"), 320, 180), alpha.data(),
                                                      static_cast<int64_t>(alpha.size())));
        report += std::to_string(alpha_holder.has_codec());
        report += details::ffmpeg_available() ? " available" : " unavailable";
        // Tervik needs nothing of FFmpeg.
        video_codec_holder tervik(4);
        bytes picture(64, 0);
        report += tervik.process(out, video_format(fourcc("TVK2"), 32, 16), picture.data(), 64) ? " tervik" : "";
        return report;
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
    if (r.output == inherited) GTEST_SKIP() << "FFmpeg was loaded before the child started";
    // Flags 4: one decoder tried; flags 5: tried again with flags 4 after none accepted.
    EXPECT_EQ("001 002 00 unavailable tervik", r.output);
}

TEST(FfmpegLoader, PrivateNameListedFirstLoads) {
    // The last avcodec candidate serves as the installed name and the first as the private one;
    // the private name becomes a symbolic link, inside a temporary directory, to the installed
    // file.
    const std::string name = details::ffmpeg_library_candidates("avcodec").empty()
                                 ? std::string()
                                 : details::ffmpeg_library_candidates("avcodec").back();
    const std::string real = name.empty() ? std::string() : installed_path(name, "avcodec_version");
    if (real.empty()) GTEST_SKIP() << "FFmpeg is not installed here";
    temp_dir dir;
    const std::string link = dir.path() + details::ffmpeg_library_candidates("avcodec").front();
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    const child_result r = run_in_child([&]() -> std::string {
        if (loader::ffmpeg_load_count() != 0) return inherited;
        // The link is listed before the installed name, so a report that the link loaded first
        // shows that candidates are tried in order and the first that loads wins.
        loader::set_ffmpeg_candidates({link, name}, details::ffmpeg_library_candidates("avutil"),
                                      details::ffmpeg_library_candidates("swscale"));
        details::ffmpeg_dynamic_loading load;
        const auto loaded = loader::ffmpeg_loaded_names();
        return (details::ffmpeg_available() ? "available " : "unavailable ") + (loaded.empty() ? "" : loaded[0]);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
    if (r.output == inherited) GTEST_SKIP() << "FFmpeg was loaded before the child started";
    EXPECT_EQ("available " + link, r.output);
}

TEST(FfmpegLoader, TwoFirstUsersLoadOnce) {
    const child_result r = run_in_child([]() -> std::string {
        if (loader::ffmpeg_load_count() != 0) return inherited;
        // Both threads construct a loading object at about the same time; a load count of 1 shows
        // the load ran once however the two met.
        std::thread a([] { details::ffmpeg_dynamic_loading load; });
        std::thread b([] { details::ffmpeg_dynamic_loading load; });
        a.join();
        b.join();
        return std::to_string(loader::ffmpeg_load_count());
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
    if (r.output == inherited) GTEST_SKIP() << "FFmpeg was loaded before the child started";
    EXPECT_EQ("1", r.output);
}

}  // namespace
}  // namespace zav::testing
