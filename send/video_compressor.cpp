/*
 * Derives everything the Tervik encoder needs from a video format, and owns that encoder. Free
 * functions turn configuration text into a quality factor and mode, then choose and adjust the
 * four-character code. They also size output buffers and interpolate a target bit rate from
 * pixel-rate tables, which is then split into per-frame byte sizes. video_compressor keeps one
 * encoder and a set of worker threads. setup rebuilds them only when geometry, stream type or
 * source class change or a reset was requested. The encode_packed and encode_planar calls produce
 * output only after a successful setup, checking their planes against the class that setup
 * recorded.
 */
#include "send/video_compressor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_encoder.h"
#include "foundation/config.h"

namespace zav::reference::send {

namespace {

// Quality handed to every new encoder; rate control moves it from there.
constexpr int initial_quality = 98;

// A knee of the rate curve: a pixel rate (pixels per second) and the bit rate in megabits per
// second at that point, interpolated linearly between neighbours.
struct rate_point {
    int64_t pixels_per_second;
    float megabits;
};

// Points rise in pixel rate; the INT64_MAX entry repeats the last rate so anything beyond it stays
// flat. For example, 1920x1080 at 25 fps is 51,840,000, between 10,368,000 (50) and 62,208,000
// (90).
constexpr rate_point tervik_points[] = {
    {0, 5},           {6912000, 15},     {10368000, 50},    {62208000, 90},
    {497664000, 200}, {1990656000, 500}, {7962624000, 700}, {INT64_MAX, 700},
};
constexpr rate_point h264_points[] = {
    {0, 2}, {13824000, 6}, {55296000, 10}, {124416000, 16}, {497664000, 30}, {1990656000, 100}, {INT64_MAX, 100},
};
constexpr rate_point hevc_points[] = {
    {0, 2}, {13824000, 4}, {55296000, 7}, {124416000, 11}, {497664000, 21}, {1990656000, 70}, {INT64_MAX, 70},
};

// A curve plus the multiplier applied to its interpolated megabits before conversion to bits per
// second.
struct rate_table {
    const rate_point* points;
    size_t count;
    double factor;
};

// Matches the code built from upper or the same code with its letters lowered, so "TVK2" also
// accepts "tvk2"; digits are never changed and mixed case is not matched.
bool is_fourcc(uint32_t fourcc, const char* upper) {
    const uint32_t u = make_fourcc(upper[0], upper[1], upper[2], upper[3]);
    // The lower-case form differs in the letters only.
    uint32_t lower = u;
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = (u >> (8 * i)) & 0xff;
        // Replaces byte i with c + 32, the ASCII lower-case letter.
        if (c >= 'A' && c <= 'Z') lower = (lower & ~(0xffu << (8 * i))) | ((c + 32) << (8 * i));
    }
    return fourcc == u || fourcc == lower;
}

// An exact match against 'T','V','K' plus each listed digit, with no case folding.
bool one_of(uint32_t fourcc, std::initializer_list<char> digits) {
    for (char d : digits) {
        if (fourcc == make_fourcc('T', 'V', 'K', d)) return true;
    }
    return false;
}

// Unknown codes return false and leave table untouched; tvk_target_bit_rate then returns 0.
bool table_for(uint32_t fourcc, rate_table& table) {
    if (is_fourcc(fourcc, "TVK0") || is_fourcc(fourcc, "TVK2")) {
        table = {tervik_points, std::size(tervik_points), 1.25};
    } else if (is_fourcc(fourcc, "TVK7")) {
        table = {tervik_points, std::size(tervik_points), 1.5625};
    } else if (is_fourcc(fourcc, "H264")) {
        table = {h264_points, std::size(h264_points), 1.0};
    } else if (is_fourcc(fourcc, "HEVC")) {
        table = {hevc_points, std::size(hevc_points), 1.0};
    } else {
        return false;
    }
    return true;
}

int clamp_to_int(double v) {
    // v != v is true only for NaN, which maps to 0; values at or below INT_MIN saturate there.
    if (!(v > INT_MIN)) return v != v ? 0 : INT_MIN;
    if (v >= INT_MAX) return INT_MAX;
    // Values within range are truncated toward zero.
    return static_cast<int>(v);
}

// Only the three exact constants map to a stream type; -1 makes setup refuse the format.
int stream_type_of(uint32_t fourcc) {
    if (fourcc == fourcc_TVK0) return 0;
    if (fourcc == fourcc_TVK2) return 2;
    if (fourcc == fourcc_TVK7) return 7;
    return -1;
}

}  // namespace

tvk_codec_settings tvk_codec_settings_from_text(const std::string& quality, const std::string& mode) {
    tvk_codec_settings settings;
    int percent = 0;
    // A quality that does not parse counts as 0 percent, and so ends at the 0.1 floor.
    if (!Processing::ZAV::Config::parse_leading_int(quality.c_str(), percent)) percent = 0;
    // Example: "150" gives 1.5, "900" is capped to 5.0 and "5" is raised to 0.1.
    float factor = static_cast<float>(percent) / 100.0f;
    if (factor >= 5.0f) factor = 5.0f;
    if (factor <= 0.1f) factor = 0.1f;
    settings.quality_factor = factor;

    // Any string other than the listed forms, including an empty one, leaves mode 0.
    if (mode == "4:2:2" || mode == "4:2:2:4" || mode == "4:4:4" || mode == "4:4:4:4") {
        settings.mode = 2;
    } else if (mode == "4:2:0" || mode == "4:2:0:4") {
        settings.mode = 1;
    } else {
        settings.mode = 0;
    }
    return settings;
}

// Both keys are read on every call and the whole settings value is overwritten.
void read_tvk_codec_settings(tvk_codec_settings& settings, const Processing::ZAV::Config::config& configuration) {
    settings = tvk_codec_settings_from_text(configuration.get_string("zav.codec.tvk.quality"),
                                            configuration.get_string("zav.codec.tvk.mode"));
}

// Alpha always selects TVK7. Otherwise the picture area, doubled for fields, decides: 1920x1080
// progressive (2,073,600) is not above the limit and gives TVK2, while 3840x2160 gives TVK0.
uint32_t tvk_fourcc_for_picture(int width, int height, bool field, bool alpha) {
    if (alpha) return fourcc_TVK7;
    const int64_t pixels = int64_t{width} * height * (field ? 2 : 1);
    return pixels > 1920 * 1080 ? fourcc_TVK0 : fourcc_TVK2;
}

uint32_t tvk_apply_mode(const tvk_codec_settings& settings, uint32_t fourcc) {
    // Mode 2 maps TVK0, TVK2 and TVK4 to TVK2, and mode 1 maps them to TVK0; mode 0 or any
    // unlisted code passes through unchanged.
    if (one_of(fourcc, {'0', '2', '4'})) {
        if (settings.mode == 2) return fourcc_TVK2;
        if (settings.mode == 1) return fourcc_TVK0;
    } else if (one_of(fourcc, {'1', '3', '5', '7', '9'})) {
        if (settings.mode == 1 || settings.mode == 2) return fourcc_TVK7;
    }
    return fourcc;
}

int64_t tvk_buffer_size(int width, int height, bool alpha) {
    // Negative sizes give 0. Example: 1920x1080 without alpha is 1936 x 1096 x 4 = 8,487,424,
    // already a multiple of 16.
    if (width < 0 || height < 0) return 0;
    // At most (2^31 + 15)^2 x 6, which exceeds 63 bits: saturate (no message is that large anyway).
    const int64_t area = (int64_t{width} + 16) * (int64_t{height} + 16);
    const int64_t bytes_per_pixel = alpha ? 6 : 4;
    // The check precedes the multiply so it cannot overflow; the result saturates to the largest
    // multiple of 16.
    if (area > (INT64_MAX - 15) / bytes_per_pixel) return INT64_MAX & ~int64_t{15};
    return (area * bytes_per_pixel + 15) & ~int64_t{15};
}

int64_t tvk_frames_per_second(int frame_rate_n, int frame_rate_d) {
    // A zero denominator gives 0; otherwise the result is rounded to the nearest whole rate, so
    // 30000/1001 gives 30500 / 1001 = 30, and negative results become 0.
    if (frame_rate_d == 0) return 0;
    const int64_t fps = (int64_t{frame_rate_n} + frame_rate_d / 2) / frame_rate_d;
    return std::max<int64_t>(fps, 0);
}

int tvk_target_bit_rate(int width, int height, int64_t frames_per_second, uint32_t fourcc) {
    rate_table table;
    // Example for TVK2 at 1920x1080 and 25 fps: interpolation gives 50 + 40 x 0.8 = 82 megabits,
    // times 1.25 gives 102,500,000 bits per second.
    if (!table_for(fourcc, table)) return 0;
    // Saturating: an absurd size still lands on the last point of the table.
    const double wide = double(width) * double(height) * double(frames_per_second);
    // The double product only detects overflow near INT64_MAX; otherwise the exact integer product
    // is used, and a negative one is clamped to 0, landing on the first segment.
    const int64_t p = wide >= 9.2e18 ? INT64_MAX : std::max<int64_t>(int64_t{width} * height * frames_per_second, 0);
    // i stops at the first point not below p but never passes count - 1, so b is always a valid
    // point.
    size_t i = 1;
    while (i + 1 < table.count && table.points[i].pixels_per_second < p) ++i;
    const rate_point& a = table.points[i - 1];
    const rate_point& b = table.points[i];
    const float rate = a.megabits + (b.megabits - a.megabits) * static_cast<float>(p - a.pixels_per_second) /
                                        static_cast<float>(b.pixels_per_second - a.pixels_per_second);
    // Adding 0.5 before truncating rounds half up, and clamp_to_int bounds the result.
    return clamp_to_int(std::trunc(double(rate) * table.factor * 1000000.0 + 0.5));
}

int tvk_apply_quality(const tvk_codec_settings& settings, uint32_t fourcc, int rate) {
    // Only the listed Tervik codes are scaled; H264, HEVC and other codes keep the rate. For
    // example, 102,500,000 with factor 1.5 becomes 153,750,000.
    if (!one_of(fourcc, {'0', '1', '2', '3', '4', '5', '7', '9'})) return rate;
    return clamp_to_int(std::trunc(double(settings.quality_factor) * rate + 0.5));
}

tvk_picture_sizes tvk_sizes_for_rate(int64_t rate, int64_t frames_per_second, bool progressive) {
    tvk_picture_sizes sizes;
    // A zero or negative rate or frame rate leaves sizes as default-constructed.
    if (frames_per_second <= 0 || rate <= 0) return sizes;
    // Bytes per frame: 102,500,000 / (25 x 8) = 512,500, with a maximum of 683,333.
    // Non-progressive formats halve both, giving 256,250 and 341,666 per field.
    const int64_t target = rate / (frames_per_second * 8);
    const int64_t maximum = target * 4 / 3;
    sizes.target = progressive ? target : target / 2;
    sizes.maximum = progressive ? maximum : maximum / 2;
    return sizes;
}

// The shared code tables are set up before any encoder can be created.
video_compressor::video_compressor() { tvk_init_tables_once(); }

video_compressor::~video_compressor() {
    // The encoder is destroyed before the threads, since tvk_encoder_init was handed the thread
    // array.
    tvk_encoder_destroy(encoder_);
    encoder_ = nullptr;
    destroy_threads();
}

void video_compressor::destroy_threads() {
    for (job_thread*& t : threads_) {
        // Each slot is nulled so setup recreates it and threads_owned no longer counts it.
        job_thread_destroy(t);
        t = nullptr;
    }
}

int video_compressor::threads_owned() const {
    // Counts the non-null thread slots.
    return static_cast<int>(std::count_if(std::begin(threads_), std::end(threads_), [](job_thread* t) { return t; }));
}

void video_compressor::setup(int form, bool alpha, int width, int height, int frame_rate_n, int frame_rate_d,
                             int frame_format, int /*lowest_video_version*/, uint32_t fourcc,
                             const tvk_codec_settings* settings) {
    // Format 0 is progressive, and 1 or 2 are fields whose given height is doubled. Any other
    // value is non-progressive with the height taken as given.
    const bool progressive = frame_format == 0;
    const bool field = frame_format == 1 || frame_format == 2;
    const int64_t frame_height64 = field ? int64_t{height} * 2 : height;
    // Until a set-up succeeds the encode calls code nothing: a refused picture must not be coded by an
    // encoder sized for an earlier one.
    last_setup_ok_ = false;
    // Refused sizes keep the old encoder but leave last_setup_ok_ false, so both encode calls
    // return 0.
    if (frame_height64 > INT_MAX || width <= 0 || height <= 0) return;
    const int frame_height = static_cast<int>(frame_height64);
    const int64_t fps = tvk_frames_per_second(frame_rate_n, frame_rate_d);
    int source_class = 0;
    // The source class stays 0 unless the picture is P216 or UYVY with alpha.
    if (form == picture_form_p216) source_class = tvk_source_p216;
    if (form == picture_form_uyvy && alpha) source_class = tvk_source_uyva;
    const int stream_type = stream_type_of(fourcc);
    if (stream_type < 0) return;

    // Reuse happens only when nothing compared has changed. The permission flags are not compared,
    // so a set_permissions change takes effect at the next rebuild, for example after
    // request_reset.
    if (!reset_requested_ && encoder_ != nullptr && width == width_ && frame_height == height_ &&
        progressive == progressive_ && stream_type == stream_type_ && source_class == source_class_) {
        last_setup_ok_ = true;
        return;
    }

    // sizes_ is cleared along with the geometry, so a failed rebuild leaves no stale sizes behind.
    reset_requested_ = false;
    tvk_encoder_destroy(encoder_);
    encoder_ = nullptr;
    width_ = width;
    height_ = frame_height;
    progressive_ = progressive;
    stream_type_ = stream_type;
    source_class_ = source_class;
    skip_block_ = false;
    short_dc_ = false;
    sizes_ = {};

    encoder_ = tvk_encoder_create();
    // A failed creation leaves encoder_ null and last_setup_ok_ false.
    if (encoder_ == nullptr) return;
    // Only successful creations are counted.
    ++encoders_created_;

    int threads_used = 0;
    job_thread** thread_array = nullptr;
    // Existing thread slots are reused and missing ones created. If any creation fails, the
    // encoder gets zero threads and a null array, but the threads that were created are kept.
    const bool threaded = tvk_encoder_threads_allowed(width, frame_height);
    if (threaded) {
        bool all = true;
        for (job_thread*& t : threads_) {
            if (t == nullptr) t = job_thread_create(0, "tvkc");
            all = all && t != nullptr;
        }
        if (all) {
            threads_used = thread_count;
            thread_array = threads_;
        }
    }

    // Permissions are copied now; later calls to set_permissions do not touch the built encoder.
    skip_block_ = skip_block_allowed_;
    short_dc_ = short_dc_allowed_;
    const uint32_t flags = (tvk_encoder_simd_enabled() ? tvk_flag_simd : 0) | (tvk_encoder_simd2_enabled() ? 3 : 0);
    // For non-progressive formats the encoder is sized for one field, half the frame height.
    const bool ready = tvk_encoder_init(encoder_, width, progressive ? frame_height : frame_height / 2, initial_quality,
                                        skip_block_ ? 1 : 0, short_dc_ ? 1 : 0, static_cast<uint32_t>(source_class),
                                        static_cast<uint32_t>(stream_type), flags, threads_used, thread_array);
    // Threads are released only when this size does not allow them.
    if (!threaded) destroy_threads();
    if (!ready) {
        // Sizes the encoder cannot code (odd, out of range): nothing is encoded until they change.
        tvk_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return;
    }

    // The rate flows from the table through the quality factor to per-frame sizes; an unknown code
    // yields rate 0 and therefore default sizes.
    int64_t rate = tvk_target_bit_rate(width, frame_height, fps, fourcc);
    if (settings != nullptr) rate = tvk_apply_quality(*settings, fourcc, static_cast<int>(rate));
    sizes_ = tvk_sizes_for_rate(rate, fps, progressive);
    tvk_encoder_set_max_size(encoder_, sizes_.maximum);
    tvk_encoder_set_target_size(encoder_, sizes_.target);
    last_setup_ok_ = true;
}

// The shared final step; it does no encoder or setup checks itself and relies on its callers for
// them.
size_t video_compressor::encode(const void* picture_pointer, int frame_format, uint8_t* output, size_t capacity) {
    const auto* picture = static_cast<const tvk_encoder_picture*>(picture_pointer);
    if (output == nullptr || capacity == 0) return 0;
    // Format 2 codes field 1; every other format codes field 0.
    const int field = frame_format == 2 ? 1 : 0;
    // The field path serves both interlaced formats and encoders built with skip blocks, even for
    // progressive input.
    if (skip_block_ || !progressive_) return tvk_encoder_encode_field(encoder_, picture, output, capacity, field);
    return tvk_encoder_encode_progressive(encoder_, picture, output, capacity);
}

size_t video_compressor::encode_packed(const uint8_t* uyvy, uint32_t stride, const uint8_t* alpha,
                                       uint32_t alpha_stride, int frame_format, uint8_t* output, size_t capacity) {
    // Packed input is accepted only for the UYVY classes, and the alpha class needs an alpha
    // plane.
    if (encoder_ == nullptr || !last_setup_ok_ || uyvy == nullptr) return 0;
    if (source_class_ != tvk_source_uyvy && source_class_ != tvk_source_uyva) return 0;
    if (source_class_ == tvk_source_uyva && alpha == nullptr) return 0;
    tvk_encoder_picture picture{};
    picture.width = width_;
    // The height handed over is per field for non-progressive formats, matching the size given to
    // tvk_encoder_init.
    picture.height = progressive_ ? height_ : height_ / 2;
    picture.planes[0] = uyvy;
    picture.strides[0] = stride;
    picture.planes[1] = alpha;
    // A missing alpha plane gets stride 0.
    picture.strides[1] = alpha != nullptr ? alpha_stride : 0;
    return encode(&picture, frame_format, output, capacity);
}

size_t video_compressor::encode_planar(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                                       const uint8_t* alpha, uint32_t alpha_stride, int frame_format, uint8_t* output,
                                       size_t capacity) {
    if (encoder_ == nullptr || !last_setup_ok_ || y == nullptr || uv == nullptr) return 0;
    // Planar input is accepted only for the P216 class, and stream type 7 (TVK7) requires an alpha
    // plane.
    if (source_class_ != tvk_source_p216) return 0;
    if (stream_type_ == 7 && alpha == nullptr) return 0;
    tvk_encoder_picture picture{};
    picture.width = width_;
    picture.height = progressive_ ? height_ : height_ / 2;
    picture.planes[0] = y;
    picture.strides[0] = y_stride;
    picture.planes[1] = uv;
    picture.strides[1] = uv_stride;
    picture.planes[2] = alpha;
    picture.strides[2] = alpha != nullptr ? alpha_stride : 0;
    return encode(&picture, frame_format, output, capacity);
}

bool video_compressor::set_permissions(bool skip_block_allowed, bool short_dc_allowed) {
    // Returns whether either permission changed; it does not request a reset itself.
    if (skip_block_allowed == skip_block_allowed_ && short_dc_allowed == short_dc_allowed_) return false;
    skip_block_allowed_ = skip_block_allowed;
    short_dc_allowed_ = short_dc_allowed;
    return true;
}

// Makes the next setup rebuild the encoder even when its parameters match.
void video_compressor::request_reset() { reset_requested_ = true; }

}  // namespace zav::reference::send
