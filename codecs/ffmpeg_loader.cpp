/*
 * Loads FFmpeg once per process into the shared entry-point table. The first
 * ffmpeg_dynamic_loading constructor runs load_once under std::call_once: it opens avcodec and
 * avutil, binds their entry points, then opens swscale and binds its four. The never-destroyed
 * loader_state keeps the once flag, the table, the result, a run counter and the file names that
 * opened, all read later through ffmpeg_available, ffmpeg_api and the testing hooks. Test
 * candidate lists count only when set before that first constructor, since open_library reads them
 * during the load.
 */
#include "codecs/ffmpeg_loader.h"

#include <mutex>

#include "codecs/ffmpeg_functions.h"
#include "foundation/dynamic_library.h"

namespace Processing::ZAV::Codecs::details {

namespace {

// Index i of candidates is library i (0 avcodec, 1 avutil, 2 swscale), used instead of the
// built-in list once candidates_replaced is set; available stays false until every slot bound and
// each major matched.
struct loader_state {
    std::once_flag once;
    bool available = false;
    int load_count = 0;
    std::vector<std::string> loaded;
    bool candidates_replaced = false;
    std::vector<std::string> candidates[3];
#if defined(ZAV_HAVE_FFMPEG)
    ffmpeg_functions table{};
#endif
};

loader_state& state() {
    static loader_state* s = new loader_state;  // never destroyed: the libraries stay loaded too
    return *s;
}

#if defined(ZAV_HAVE_FFMPEG)
constexpr const char* library_names[3] = {"avcodec", "avutil", "swscale"};
constexpr int library_majors[3] = {LIBAVCODEC_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR, LIBSWSCALE_VERSION_MAJOR};

// Copies the names, then hands open a C-string array whose pointers stay valid because `names`
// lives until the call returns; only a library that opened adds its file name to loaded.
Plugins::Lib::dynamic_library open_library(int index) {
    loader_state& s = state();
    const std::vector<std::string> names =
        s.candidates_replaced ? s.candidates[index] : ffmpeg_library_candidates(library_names[index]);
    std::vector<const char*> pointers;
    for (const std::string& n : names) pointers.push_back(n.c_str());
    Plugins::Lib::dynamic_library library;
    library.open(pointers.data(), pointers.size());
    if (!library.not_loaded()) s.loaded.push_back(library.loaded_name());
    return library;
}

template <class F>
bool bind(const Plugins::Lib::dynamic_library& library, F& slot, const char* name) {
    // A symbol that is not found leaves the slot null and counts as a failure.
    slot = reinterpret_cast<F>(library.symbol(name));
    return slot != nullptr;
}
#endif

void load_once() {
    loader_state& s = state();
    ++s.load_count;
#if defined(ZAV_HAVE_FFMPEG)
    ffmpeg_functions& t = s.table;
    const auto avcodec = open_library(0);
    const auto avutil = open_library(1);
    // `all &= bind(...)` does not short-circuit: every slot is still attempted after a failure,
    // and one failure keeps all false.
    bool all = true;
    all &= bind(avcodec, t.avcodec_alloc_context3, "avcodec_alloc_context3");
    all &= bind(avcodec, t.avcodec_find_decoder, "avcodec_find_decoder");
    all &= bind(avcodec, t.avcodec_find_decoder_by_name, "avcodec_find_decoder_by_name");
    all &= bind(avcodec, t.avcodec_free_context, "avcodec_free_context");
    all &= bind(avcodec, t.avcodec_open2, "avcodec_open2");
    all &= bind(avcodec, t.avcodec_receive_frame, "avcodec_receive_frame");
    all &= bind(avcodec, t.avcodec_send_packet, "avcodec_send_packet");
    all &= bind(avcodec, t.av_packet_alloc, "av_packet_alloc");
    all &= bind(avcodec, t.av_packet_free, "av_packet_free");
    all &= bind(avcodec, t.av_packet_new_side_data, "av_packet_new_side_data");
    all &= bind(avcodec, t.av_packet_unref, "av_packet_unref");
    all &= bind(avcodec, t.avcodec_version, "avcodec_version");
    all &= bind(avutil, t.av_frame_alloc, "av_frame_alloc");
    all &= bind(avutil, t.av_frame_free, "av_frame_free");
    all &= bind(avutil, t.av_frame_move_ref, "av_frame_move_ref");
    all &= bind(avutil, t.av_frame_unref, "av_frame_unref");
    all &= bind(avutil, t.av_frame_copy_props, "av_frame_copy_props");
    all &= bind(avutil, t.av_buffer_unref, "av_buffer_unref");
    all &= bind(avutil, t.av_channel_layout_default, "av_channel_layout_default");
    all &= bind(avutil, t.av_mallocz, "av_mallocz");
    all &= bind(avutil, t.av_strerror, "av_strerror");
    all &= bind(avutil, t.avutil_version, "avutil_version");
    const auto swscale = open_library(2);
    all &= bind(swscale, t.sws_freeContext, "sws_freeContext");
    all &= bind(swscale, t.sws_getContext, "sws_getContext");
    all &= bind(swscale, t.sws_scale, "sws_scale");
    all &= bind(swscale, t.swscale_version, "swscale_version");
    // The version functions are called only once every slot bound, so no null slot is called.
    // FFmpeg packs a version as major<<16 | minor<<8 | micro; for 59.37.100 the shift gives 59,
    // which must equal the header's major.
    if (all) {
        all = static_cast<int>(t.avcodec_version() >> 16) == library_majors[0] &&
              static_cast<int>(t.avutil_version() >> 16) == library_majors[1] &&
              static_cast<int>(t.swscale_version() >> 16) == library_majors[2];
    }
    s.available = all;
#endif
}

}  // namespace

// Concurrent constructors wait in std::call_once for the first; later ones return without loading.
ffmpeg_dynamic_loading::ffmpeg_dynamic_loading() { std::call_once(state().once, load_once); }

bool ffmpeg_available() { return state().available; }

std::vector<std::string> ffmpeg_library_candidates(const char* library) {
#if defined(ZAV_HAVE_FFMPEG)
    for (int i = 0; i < 3; ++i) {
        if (std::string(library) == library_names[i]) {
            const std::string major = std::to_string(library_majors[i]);
            // For "avcodec" with a major of 59 this gives libavcodec-zav.so.59, then
            // libavcodec.so.59; any other name, or a build without the headers, gives an empty
            // list.
            return {"lib" + std::string(library) + "-zav.so." + major, "lib" + std::string(library) + ".so." + major};
        }
    }
#endif
    return {};
}

#if defined(ZAV_HAVE_FFMPEG)
const ffmpeg_functions& ffmpeg_api() { return state().table; }
#endif

namespace testing {

void set_ffmpeg_candidates(std::vector<std::string> avcodec, std::vector<std::string> avutil,
                           std::vector<std::string> swscale) {
    loader_state& s = state();
    s.candidates[0] = std::move(avcodec);
    s.candidates[1] = std::move(avutil);
    s.candidates[2] = std::move(swscale);
    // Read only by open_library during the one load, so setting it afterwards changes nothing.
    s.candidates_replaced = true;
}

int ffmpeg_load_count() { return state().load_count; }

#if defined(ZAV_HAVE_FFMPEG)
ffmpeg_functions& writable_ffmpeg_api() { return state().table; }
#endif

std::vector<std::string> ffmpeg_loaded_names() { return state().loaded; }

}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details
