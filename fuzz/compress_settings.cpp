// Any text as the metadata of a frame handed to the Tervik compress port: the settings reader must refuse
// what it cannot read (malformed, too deep, no element) and never crash; what it reads is in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecs/tervik_compress_port.h"

using namespace Processing::ZAV::Codecs;
using details::video_codec_impl::tervik::compress_port;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    codec_video_format in = default_video_format();
    in.xres = 16;
    in.yres = 16;
    in.p_metadata = text.c_str();
    static compress_port port(in, nullptr, 0, 0);
    uint32_t f = 0;
    int32_t q = 0;
    if (port.parse_settings(text.c_str(), f, q)) {
        const bool fourcc_ok = f == 0 || f == compress_port::automatic_fourcc || f == fourcc("TVK0") ||
                               f == fourcc("TVK2") || f == fourcc("TVK7");
        const bool quality_ok = q == compress_port::automatic_quality || (q >= 50 && q <= 99);
        if (!fourcc_ok || !quality_ok) std::abort();
    }
    return 0;
}
