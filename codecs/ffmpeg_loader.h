// FFmpeg is optional: the first FFmpeg user in the process opens libavcodec, libavutil and libswscale with
// the dynamic loader and binds the entry points it needs into one process-wide table. Nothing links
// against FFmpeg. The libraries are the majors of the headers this build was compiled against, tried
// first under the product's private name ("libavcodec-zav.so.59") and then under the system's
// ("libavcodec.so.59"); FFmpeg counts as available only when every entry point bound and each library
// reports the major of its headers, since struct layouts change between majors. Loading happens once
// per process, never again (libraries installed later are not picked up) and never unloads; a build
// without the FFmpeg headers never loads anything. FFmpeg's log level and callbacks are left alone.
#pragma once

#include <string>
#include <vector>

namespace Processing::ZAV::Codecs::details {

// The base of every FFmpeg user: its constructor runs the loading once per process, whichever thread
// constructs first; the others wait for it. Throws std::system_error only when the once mechanism fails.
class ffmpeg_dynamic_loading {
public:
    ffmpeg_dynamic_loading();
};

// True when the loading bound every entry point (false before the first ffmpeg_dynamic_loading).
bool ffmpeg_available();

// The candidates in the order tried, per library, for this build's majors.
std::vector<std::string> ffmpeg_library_candidates(const char* library);

namespace testing {
// Replaces the candidate lists; effective only before the process's first load.
void set_ffmpeg_candidates(std::vector<std::string> avcodec, std::vector<std::string> avutil,
                           std::vector<std::string> swscale);
// How many times the loading ran in this process (0 or 1), and the file names that loaded.
int ffmpeg_load_count();
std::vector<std::string> ffmpeg_loaded_names();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details
