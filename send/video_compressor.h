// The sender's Tervik compressor and the codec rules around it: the codec settings read from the
// configuration, the FourCC chosen for a picture, the payload capacity of one coded picture, the target
// bit rate for a FourCC and picture rate, and `video_compressor`, which keeps one many-slice encoder and
// its four "tvkc" job threads from picture to picture.
//
// The encoder is replaced only when the picture geometry, stream type, source class or the receivers'
// permissions (skip-block form, short DC) change; the threads survive even that, so a steady stream
// costs no set-up. Rates are computed in 64 bits and clamped to INT32_MAX: a high quality factor at 8K
// and 60 frames per second would otherwise wrap to a negative target.
//
// Picture forms: 0 packed 8-bit 4:2:2 (UYVY) with an optional 8-bit alpha plane; 8 semi-planar 16-bit
// 4:2:2 (Y plane, interleaved UV plane) with an optional 16-bit alpha plane. Frame formats: 0
// progressive frame, 1 first field, 2 second field.
//
// Thread use: the caller holds `lock` across setup and encode; set_permissions and request_reset are
// called with it held too. The encode calls never write at or past output + capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/job_thread.h"

struct tvk_encoder;

namespace Processing::ZAV::Config {
class config;
}

namespace zav::reference::send {

constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

inline constexpr uint32_t fourcc_TVK0 = make_fourcc('T', 'V', 'K', '0');
inline constexpr uint32_t fourcc_TVK2 = make_fourcc('T', 'V', 'K', '2');
inline constexpr uint32_t fourcc_TVK7 = make_fourcc('T', 'V', 'K', '7');

// Working picture forms the compressor takes.
inline constexpr int picture_form_uyvy = 0;
inline constexpr int picture_form_p216 = 8;

struct tvk_codec_settings {
    float quality_factor = 1.0f;  // multiplies the target bit rate of Tervik FourCCs; 0.1 .. 5.0
    int mode = 0;                 // 0 automatic, 1 4:2:0, 2 4:2:2
};

// "zav.codec.tvk.quality" / 100 clamped to [0.1, 5.0] (text that is no number counts as 0), and
// "zav.codec.tvk.mode" compared exactly ("4:2:2", "4:2:2:4", "4:4:4", "4:4:4:4" give 2; "4:2:0",
// "4:2:0:4" give 1; anything else 0).
void read_tvk_codec_settings(tvk_codec_settings& settings, const Processing::ZAV::Config::config& configuration);
// The same rules on the two values' texts (the quality parsed as the configuration parses integers).
tvk_codec_settings tvk_codec_settings_from_text(const std::string& quality, const std::string& mode);

// "TVK7" with alpha; else "TVK0" above 1920 x 1080 pixels per frame (a field counts twice), else "TVK2".
uint32_t tvk_fourcc_for_picture(int width, int height, bool field, bool alpha);
// The FourCC after the configured mode (4:2:2 or 4:2:0 forced; pictures with alpha stay "TVK7").
uint32_t tvk_apply_mode(const tvk_codec_settings& settings, uint32_t fourcc);
// Payload capacity of one coded picture: (width + 16) x (height + 16) x (6 with alpha, else 4), rounded
// up to a multiple of 16; 0 for a negative size.
int64_t tvk_buffer_size(int width, int height, bool alpha);
// Frames per second as the rate rules count them: (n + d / 2) / d, 0 when d is 0 or the rate is
// negative.
int64_t tvk_frames_per_second(int frame_rate_n, int frame_rate_d);
// Bits per second for a picture size and rate ("TVK0/2/7", "H264", "HEVC" and their lower-case
// forms); 0 for any other FourCC. Clamped to INT32_MAX.
int tvk_target_bit_rate(int width, int height, int64_t frames_per_second, uint32_t fourcc);
// The rate scaled by the quality factor for Tervik FourCCs, rounded, clamped to INT32_MAX; any other
// FourCC: unchanged.
int tvk_apply_quality(const tvk_codec_settings& settings, uint32_t fourcc, int rate);

// Target and largest coded picture in bytes for a rate: target = rate / (fps x 8) (0 when fps is 0),
// largest = target x 4 / 3; both halved for a field.
struct tvk_picture_sizes {
    int64_t target = 0;
    int64_t maximum = 0;
};
tvk_picture_sizes tvk_sizes_for_rate(int64_t rate, int64_t frames_per_second, bool progressive);

class video_compressor {
public:
    static constexpr int thread_count = 4;

    // Held by the caller across setup and encode (and by permission and version changes).
    std::mutex lock;

    // Builds the process's shared Tervik tables once; no encoder and no threads yet.
    video_compressor();
    // Destroys the encoder, then the threads.
    ~video_compressor();
    video_compressor(const video_compressor&) = delete;
    video_compressor& operator=(const video_compressor&) = delete;

    // Prepares the encoder for the next picture: keeps it when nothing that shapes it changed, else
    // replaces it (settings, when given, scale the target size of a new encoder only). A FourCC the
    // compressor cannot code, or an empty picture, keeps the encoder but makes the encode calls that
    // follow return 0 until a set-up succeeds. lowest_video_version is 2 or more and does not change
    // the set-up.
    void setup(int form, bool alpha, int width, int height, int frame_rate_n, int frame_rate_d, int frame_format,
               int lowest_video_version, uint32_t fourcc, const tvk_codec_settings* settings);

    // Code one picture (height = the field's height for fields) into output; the coded size, or 0
    // without an encoder or on failure.
    size_t encode_packed(const uint8_t* uyvy, uint32_t stride, const uint8_t* alpha, uint32_t alpha_stride,
                         int frame_format, uint8_t* output, size_t capacity);
    size_t encode_planar(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                         const uint8_t* alpha, uint32_t alpha_stride, int frame_format, uint8_t* output,
                         size_t capacity);

    // Stores what the receivers allow; true when either value changed (then call request_reset).
    bool set_permissions(bool skip_block_allowed, bool short_dc_allowed);
    // The next setup creates a new encoder.
    void request_reset();

    static bool supports_skip_block() { return true; }
    static bool supports_short_dc() { return true; }
    static bool accepts_semi_planar() { return true; }

    bool skip_block_in_use() const { return skip_block_; }
    bool short_dc_in_use() const { return short_dc_; }

    // What the current encoder was set up with (tests and diagnostics).
    bool has_encoder() const { return encoder_ != nullptr; }
    // Encoders created so far: a set-up that kept the encoder leaves it unchanged.
    uint64_t encoders_created() const { return encoders_created_; }
    int width() const { return width_; }
    int frame_height() const { return height_; }
    bool progressive() const { return progressive_; }
    int stream_type() const { return stream_type_; }
    int source_class() const { return source_class_; }
    tvk_picture_sizes sizes() const { return sizes_; }
    // Job threads currently owned (0 or 4).
    int threads_owned() const;

private:
    size_t encode(const void* picture, int frame_format, uint8_t* output, size_t capacity);
    void destroy_threads();

    tvk_encoder* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool progressive_ = false;
    bool skip_block_allowed_ = true;
    bool skip_block_ = false;
    bool short_dc_allowed_ = true;
    bool short_dc_ = false;
    bool reset_requested_ = false;
    int stream_type_ = 0;
    int source_class_ = 0;
    job_thread* threads_[thread_count] = {};
    tvk_picture_sizes sizes_;
    uint64_t encoders_created_ = 0;
    bool last_setup_ok_ = false;
};

}  // namespace zav::reference::send
