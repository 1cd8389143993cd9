// The Tervik encoder behind the video codec interface: an uncompressed picture whose metadata text holds
// a `compress` element goes in, a Tervik picture comes out. Settings are re-read from every frame:
//   <compress><FourCC>TVK2</FourCC><Q>auto</Q><version>1</version></compress>
// FourCC "TVK0", "TVK2" or "TVK7" (any case; "TVK" chooses by size and alpha), Q 50..99 or automatic
// (rate control aiming at tervik_target_bit_rate), version 1 codes progressive frames as two fields.
// A frame whose settings name no usable FourCC ("TVK3" included, which the encoder cannot code) keeps the
// settings in force; a first frame without one is refused.
//
// Input: "UYVY", "UYVA", "P216", "PA16" are coded in place; "YUY2", "BGR ", "BGRX", "BGRA", "AYUV",
// "NV12" and "YV12" are converted first (BT.709 for RGB). `count` of process is the source's line stride,
// not its size: the caller vouches for stride x height bytes (and the further planes), which is why the
// factory builds this port only when asked to (creation flag 8), never for frames from a peer.
// Odd widths are refused (the encoder codes even widths only). Slices are coded on four "tvkc" threads.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/codec_interface.h"
#include "foundation/xml_text.h"

struct tvk_encoder;
struct job_thread;

namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik {

// Bits per second for automatic quality: a piecewise-linear table over the pixel rate
// (xres x frame height x fps), times 1.25, and 1.25 once more with alpha.
uint32_t tervik_target_bit_rate(int32_t xres, int32_t frame_height, int32_t fps, bool alpha);

// The source layouts the port reads.
bool is_uncompressed_video_fourcc(uint32_t fourcc);

class compress_port final : public codec_interface::video {
public:
    static constexpr uint32_t automatic_fourcc = 0xFFFFFFFF;
    static constexpr int32_t automatic_quality = -1;

    compress_port(const codec_video_format& in, const uint8_t* payload, int64_t count, uint64_t flags);
    ~compress_port() override;
    compress_port(const compress_port&) = delete;
    compress_port& operator=(const compress_port&) = delete;

    bool refused() const { return refused_; }

    // Reads the `compress` element of a metadata text. False for a null, malformed or too deeply nested
    // text, or one without the element. fourcc: a Tervik FourCC the port codes, automatic_fourcc, or 0
    // (none usable); quality: 50..99 or automatic_quality.
    bool parse_settings(const char* text, uint32_t& fourcc, int32_t& quality);

    bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t stride) override;
    bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst, int64_t capacity) override;

    uint32_t fourcc_in_force() const { return fourcc_in_force_; }
    int32_t quality_in_force() const { return quality_in_force_; }

private:
    bool refused_ = true;
    tvk_encoder* encoder_ = nullptr;
    int32_t version_ = 0;
    std::vector<uint8_t> colour_;
    std::vector<uint8_t> alpha_;
    Plugins::Lib::parsed_xml settings_;
    int32_t quality_in_force_ = automatic_quality;
    int32_t width_in_force_ = 0;
    int64_t frame_height_in_force_ = 0;
    bool fields_in_force_ = false;
    uint32_t target_fourcc_ = 0;    // as parsed; may be automatic_fourcc
    uint32_t fourcc_in_force_ = 0;  // what the encoder produces
    uint32_t source_fourcc_ = 0;
    std::vector<uint8_t> output_;
    int64_t coded_length_ = 0;
    job_thread* threads_[4] = {};
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik
