// The send road's steps, from the send calls down to the sender.
//
// Sizes come from the caller, so every sum and product is 64-bit: a negative size refuses the frame, and
// compressed data above the largest stream message is refused.
#include "api/send_road.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/little_endian.h"
#include "foundation/logger.h"
#include "foundation/packet_header.h"
#include "foundation/thread_utils.h"
#include "foundation/xml_text.h"

namespace lib = Processing::ZAV::Plugins::Lib;
using zav::api::sender_video_frame;

// A frame as prepare_video_frame leaves it: the sender's record, with pointers into the caller's
// memory, and the sender's colorspace value. Compressed frames also carry their stream and
// upper-case code. metadata stays the caller's pointer.
struct zavlib_send_road::prepared {
    sender_video_frame record;
    int32_t colorspace = 0;
    bool compressed = false;
    int stream = 0;           // 0 proxy, 1 full quality; uncompressed frames are 0
    uint32_t upper_code = 0;  // the compressed kind's code in upper case
    const char* metadata = nullptr;
};

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) { return ZAVLIB_FOURCC(a, b, c, d); }

// Upper case of a four-character code (only letters change).
uint32_t upper_case(uint32_t code) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(code >> (8 * i));
        // Bytes are taken low to high, and only letters change. For example, 'h','e','v','c'
        // becomes 'H','E','V','C', while in 'h','2','6','4' only the first byte changes.
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        out |= uint32_t{c} << (8 * i);
    }
    return out;
}

// The sender's value of a code, or -1; *compressed and *proxy describe it.
int32_t colorspace_of(uint32_t code, bool* compressed, bool* proxy) {
    *compressed = false;
    *proxy = false;
    // Uncompressed codes must match exactly. UYVA and PA16 share the values of UYVY and P216;
    // prepare_video_frame tells them apart by the caller's code when it lays out the planes.
    switch (code) {
        case ZAVlib_fourcc_UYVY:
        case ZAVlib_fourcc_UYVA: return zav::api::colorspace_uyvy;
        case ZAVlib_fourcc_BGRA: return zav::api::colorspace_bgra;
        case ZAVlib_fourcc_BGRX: return zav::api::colorspace_bgrx;
        case ZAVlib_fourcc_RGBA: return zav::api::colorspace_rgba;
        case ZAVlib_fourcc_RGBX: return zav::api::colorspace_rgbx;
        case ZAVlib_fourcc_I420: return zav::api::colorspace_i420;
        case ZAVlib_fourcc_YV12: return zav::api::colorspace_yv12;
        case ZAVlib_fourcc_NV12: return zav::api::colorspace_nv12;
        case ZAVlib_fourcc_P216:
        case ZAVlib_fourcc_PA16: return zav::api::colorspace_p216;
        default: break;
    }
    static const struct {
        uint32_t code;
        int32_t value;
    } compressed_codes[] = {
        {fourcc('T', 'V', 'K', '0'), zav::api::colorspace_tvk0},
        {fourcc('T', 'V', 'K', '2'), zav::api::colorspace_tvk2},
        {fourcc('T', 'V', 'K', '7'), zav::api::colorspace_tvk7},
        {fourcc('H', '2', '6', '4'), zav::api::colorspace_h264},
        {fourcc('H', 'E', 'V', 'C'), zav::api::colorspace_hevc},
        {fourcc('A', '2', '6', '4'), zav::api::colorspace_a264},
        {fourcc('A', 'E', 'V', 'C'), zav::api::colorspace_aevc},
    };
    // Compressed codes are first matched in upper case; the spelling is checked below.
    const uint32_t upper = upper_case(code);
    for (const auto& c : compressed_codes) {
        if (c.code != upper) continue;
        // Only the all-upper and the all-lower spellings name a stream.
        uint32_t lower = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char ch = static_cast<unsigned char>(upper >> (8 * i));
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
            lower |= uint32_t{ch} << (8 * i);
        }
        // A mixed spelling such as 'T','v','k','0' returns -1, and the frame is refused.
        if (code != upper && code != lower) return -1;
        *compressed = true;
        *proxy = code == lower;
        return c.value;
    }
    return -1;
}

// Bytes of one line of the first plane at the default stride.
int64_t default_stride(uint32_t code, int64_t width) {
    switch (code) {
        case ZAVlib_fourcc_BGRA:
        case ZAVlib_fourcc_BGRX:
        case ZAVlib_fourcc_RGBA:
        // Four bytes a pixel: a width of 1920 gives 7680.
        case ZAVlib_fourcc_RGBX: return 4 * width;
        case ZAVlib_fourcc_I420:
        case ZAVlib_fourcc_YV12:
        // One byte a pixel in the first plane.
        case ZAVlib_fourcc_NV12: return width;
        default:  // "UYVY", "UYVA", "P216", "PA16"
            // Every other format counts two bytes a pixel in the first plane: a width of 1920
            // gives 3840.
            return 2 * width;
    }
}

// Internal modes 1 and 2 carry one field. For them, the aspect doubles the height, and pacing and
// timecodes double the rate.
bool is_single_field(int32_t internal_mode) { return internal_mode == 1 || internal_mode == 2; }

// Values at or below 0 become 0, and values above UINT32_MAX become UINT32_MAX, so a doubled rate
// cannot wrap when passed to a pacer.
uint32_t clamp_u32(int64_t v) { return v <= 0 ? 0 : v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v); }

// Indexed by colorspace minus colorspace_tvk0, so its order must follow the enum's values 9 to 15.
const char* const upper_codes[] = {"TVK0", "TVK2", "TVK7", "H264", "HEVC", "A264", "AEVC"};

// Sampling rates of the AAC frequency indices; indices 13-15 match none.
const int32_t aac_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350,  -1,    -1,    -1};
// Indexed by the four bits aac_packet_ok reads for channels. -1 marks indices no frame can match;
// index 0 matches only a frame that states 0 channels.
const int32_t aac_channels[16] = {0, 1, 2, 3, 4, 5, 6, 8, -1, -1, -1, -1, -1, -1, -1, -1};

// A packet passes only if it has at least 44 bytes, 255 at offset 4 and bit 0 of the word at 32
// set. Its data and extra blocks, whose sizes sit at 36 and 40, must lie inside the packet. The
// extra block needs 2 or more bytes and must not start like an ADTS header. Its rate and channel
// indices must match the frame, and the frame must hold 1024 samples.
bool aac_packet_ok(const uint8_t* p, uint64_t bytes, const ZAVlib_audio_frame_v3_t& f) {
    if (bytes < 44) return false;
    if (zav_le::load32(p + 4) != 255) return false;
    if ((zav_le::load32(p + 32) & 1) == 0) return false;
    const uint64_t data_size = zav_le::load32(p + 36);
    const uint64_t extra_size = zav_le::load32(p + 40);
    // The sizes are 32-bit values summed in 64 bits, so the sum cannot wrap past this check.
    if (44 + data_size + extra_size > bytes) return false;  // never read past the packet
    if (extra_size <= 1) return false;
    const uint8_t* extra = p + 44 + data_size;
    if (extra[0] == 0xFF && (extra[1] & 0xF0) == 0xF0) return false;  // an ADTS header, not a configuration
    // Example: bytes 0x11 0x90 give v = 0x1190. (v >> 7) & 15 is 3, which is 48000 Hz, and (v >>
    // 3) & 15 is 2, which is two channels.
    const unsigned v = (unsigned{extra[0]} << 8) | extra[1];
    const int32_t rate = aac_rates[(v >> 7) & 15];
    const int32_t channels = aac_channels[(v >> 3) & 15];
    return rate > 0 && f.rate_hz == rate && channels >= 0 && f.channels == channels && f.samples == 1024;
}

// A non-empty packet passes when the rate is one of five listed values and the sample count is
// rate/400, /200, /100, /50, /25 or 3 x rate/50. At 48000 Hz those are 120, 240, 480, 960, 1920 or
// 2880 samples. The products are 64-bit, so a large sample count cannot overflow.
bool opus_packet_ok(uint64_t bytes, const ZAVlib_audio_frame_v3_t& f) {
    if (bytes == 0) return false;
    const int64_t rate = f.rate_hz, samples = f.samples;
    if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) return false;
    return rate == samples * 400 || rate == samples * 200 || rate == samples * 100 || rate == samples * 50 ||
           rate == samples * 25 || 3 * rate == 50 * samples;
}

// Where a planar float frame's channels lie, and whether every sample the sender reads is there. The
// channels lie the stride apart: the frame's stride_bytes or, when that is 0, the length of the block
// shared evenly among the channels. The sender reads samples x 4 bytes of each channel, so a block that
// states its length (a scatter block) must reach the end of the last channel, (channels - 1) x stride +
// samples x 4 bytes; data given without a length is the caller's word for channels x stride bytes.
struct fltp_layout {
    bool readable = false;
    zavlib_send_road::fltp_refusal why{};
    bool stride_from_block = false;
    int64_t stride = 0;
    int64_t span = 0;  // from the first sample to the end of the last channel
};

// Applies the rules in order and records the first that fails, so the log names one reason. blocks
// and block_bytes come from send_audio's parts; has_length says whether a scatter list was given.
fltp_layout lay_out_fltp(const ZAVlib_audio_frame_v3_t& f, size_t blocks, int64_t block_bytes, bool has_length) {
    using why = zavlib_send_road::fltp_refusal;
    fltp_layout l;
    // send_audio makes no part when there is neither a scatter list nor data with a non-zero
    // stride_bytes.
    if (blocks == 0) {
        l.why = why::no_samples;
        return l;
    }
    if (blocks > 1) {
        l.why = why::several_blocks;
        return l;
    }
    if (f.samples <= 0 || f.channels <= 0 || f.rate_hz <= 0) {
        l.why = why::bad_counts;
        return l;
    }
    // Example: a 4096-byte block, 2 channels and stride_bytes 0 give a stride of 2048. 480 samples
    // need 1920 bytes a channel, and the span, 2048 + 1920 = 3968, fits in the block, so the frame
    // is readable.
    l.stride_from_block = has_length && f.stride_bytes == 0;
    l.stride = l.stride_from_block ? block_bytes / f.channels : int64_t{f.stride_bytes};
    l.span = int64_t{f.channels - 1} * l.stride + int64_t{f.samples} * 4;
    // Checked before the block length, so a stride too short for one channel is reported as such
    // even when the block is also short.
    if (l.stride < int64_t{f.samples} * 4) {
        l.why = why::short_stride;
        return l;
    }
    // Data given without a length is not measured against the span.
    if (has_length && block_bytes < l.span) {
        l.why = why::short_block;
        return l;
    }
    l.readable = true;
    return l;
}

// One line for a refused planar float frame, saying which rule refused it, at the pace of that rule.
void log_fltp_refusal(Processing::ZAV::Config::logger* log, lib::log_pacer& pacer, const fltp_layout& l,
                      const ZAVlib_audio_frame_v3_t& f, size_t blocks, int64_t block_bytes) {
    using why = zavlib_send_road::fltp_refusal;
    uint64_t unsaid = 0;
    // Nothing is logged without a logger, with warnings off, or while this reason's pacer is not
    // due. unsaid receives the number of refusals that went unlogged since the last line.
    if (log == nullptr || !log->is_enabled(Processing::ZAV::Config::log_warning) ||
        !pacer.due(lib::clock_ns(), unsaid)) {
        return;
    }
    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    char text[256] = {};
    switch (l.why) {
        case why::no_samples:
            std::snprintf(text, sizeof text, "no samples (null data or block, or stride_bytes 0 without a block)");
            break;
        case why::several_blocks:
            std::snprintf(text, sizeof text, "given in %zu scatter blocks; planar float comes in one", blocks);
            break;
        case why::bad_counts:
            std::snprintf(text, sizeof text, "%d samples, %d channels at %d Hz; each must be above 0", f.samples,
                          f.channels, f.rate_hz);
            break;
        case why::short_stride:
            std::snprintf(text, sizeof text, "a channel stride of %lld bytes%s cannot hold %d samples (%lld bytes)",
                          ll(l.stride), l.stride_from_block ? " (the block shared by the channels)" : "", f.samples,
                          ll(int64_t{f.samples} * 4));
            break;
        case why::short_block:
            std::snprintf(text, sizeof text,
                          "the block of %lld bytes ends before its last channel: %d channels %lld bytes apart with "
                          "%d samples each need %lld bytes",
                          ll(block_bytes), f.channels, ll(l.stride), f.samples, ll(l.span));
            break;
    }
    if (unsaid != 0) {
        log->printf(Processing::ZAV::Config::log_warning,
                    "\"FLTp\" audio frame refused: %s (and %llu more for this reason since the last line)", text,
                    static_cast<unsigned long long>(unsaid));
    } else {
        log->printf(Processing::ZAV::Config::log_warning, "\"FLTp\" audio frame refused: %s", text);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Slots, construction and shutdown.

zavlib_send_road::async_data::async_data(const char* name) : worker(job_thread_create(0, name)) {
    // The frame record's starting values. send_video_async and hand_over_compressed overwrite it
    // whenever a completion is set, so a completion always reports the caller's frame.
    frame.fourcc_code = ZAVlib_fourcc_UYVY;
    frame.rate_num = 30000;
    frame.rate_den = 1001;
    frame.field_mode = ZAVlib_frame_format_type_progressive;
    frame.timecode = INT64_MAX;
}

zavlib_send_road::async_data::~async_data() {
    job_thread_destroy(worker);
    // A record that no job took is freed with the slot.
    delete record;
}

// Waits until the worker has run every job queued on it; the flag matters only to compressed
// slots.
void zavlib_send_road::async_data::wait_idle(bool) { job_thread_wait(worker); }

void zavlib_send_road::async_data_compressed::wait_idle(bool mutex_held) {
    if (mutex_held) return;  // the holder waits on cond itself
    {
        std::unique_lock<std::mutex> lock(mutex);
        // in_flight clears at the end of the job when a completion is set. Otherwise it clears
        // when the sender drops its last share of the caller's blocks, so in that case this wait
        // lasts until the sender's hold on them ends.
        cond.wait(lock, [&] { return !in_flight; });
    }
    // With a completion the slot frees before its job ends; the job's last step drops its share of the
    // frame, and a flush returns only after that, so frames handed over earlier are reported earlier.
    job_thread_wait(worker);
}

// Uncompressed video, each compressed stream and audio each pace on their own pacer and mutex; all
// four start from reset(0).
zavlib_send_road::zavlib_send_road(zavlib_send_context& context) : context_(context) {
    video_pacer.reset(0);
    low_pacer.reset(0);
    high_pacer.reset(0);
    audio_pacer.reset(0);
}

zavlib_send_road::~zavlib_send_road() {
    // The slots end their workers first (each waits for a running job), then the completions still owed run.
    job_thread_destroy(async_slot.worker);
    job_thread_destroy(low_slot.worker);
    job_thread_destroy(high_slot.worker);
    async_slot.worker = low_slot.worker = high_slot.worker = nullptr;
    // Runs after the workers are gone, so completions queued by their last jobs are still
    // reported; anything pushed after this is dropped.
    completions.drain_and_stop();
}

// Exclusive against the shared readers. Each frame takes the function and opaque in force when it
// is handed over, and a frame already handed over keeps the ones it took.
void zavlib_send_road::set_completion(ZAVlib_send_video_completion_t fn, void* opaque) {
    std::unique_lock<std::shared_mutex> lock(completion_lock);
    completion_fn = fn;
    completion_opaque = opaque;
}

// Runs every completion still queued and ends the completion thread; later pushes are dropped.
void zavlib_send_road::finish_completions() { completions.drain_and_stop(); }

// ---------------------------------------------------------------------------------------------------------
// Video.

bool zavlib_send_road::prepare_video_frame(const ZAVlib_video_frame_v2_t& frame,
                                           const ZAVlib_video_frame_scatter_t* scatter, prepared& p) {
    // Fills the record from the caller's frame and returns false to refuse it. Only pointers are
    // copied, never the caller's planes or blocks.
    sender_video_frame& r = p.record;
    r.parts.clear();
    r.data_size = 0;
    r.width = frame.width;
    r.height = frame.height;
    r.rate_num = frame.rate_num;
    r.rate_den = frame.rate_den;
    r.aspect = frame.aspect;
    r.timecode = frame.timecode;
    r.timestamp = frame.timestamp;
    p.metadata = frame.metadata;

    // The caller's field modes become the sender's 0-3; any other value refuses the frame.
    switch (static_cast<int32_t>(frame.field_mode)) {
        case ZAVlib_frame_format_type_interleaved: r.field_mode = 3; break;
        case ZAVlib_frame_format_type_progressive: r.field_mode = 0; break;
        case ZAVlib_frame_format_type_field_0: r.field_mode = 1; break;
        case ZAVlib_frame_format_type_field_1: r.field_mode = 2; break;
        default: return false;
    }
    if (r.aspect == 0.0f) {
        // Example: a 1920 x 540 field_0 frame gives 1920 / 1080 = 1.78. A width or full height at
        // or below 0 counts as 1, so the division never meets 0.
        const int64_t width = frame.width <= 0 ? 1 : frame.width;
        int64_t product = int64_t{frame.height} * (is_single_field(r.field_mode) ? 2 : 1);
        if (product <= 0) product = 1;
        r.aspect = static_cast<float>(width) / static_cast<float>(product);
    }
    // A rate that is not a positive fraction is replaced, so pacing and timecodes stay meaningful.
    if (r.rate_num <= 0 || r.rate_den <= 0) {
        r.rate_num = 60000;
        r.rate_den = 1001;
    }

    bool proxy = false;
    // A code that neither table knows refuses the frame. The compressed flag and the proxy
    // spelling come back through the pointers.
    p.colorspace = colorspace_of(frame.fourcc_code, &p.compressed, &proxy);
    if (p.colorspace < 0) return false;

    if (!p.compressed) {
        p.stream = 0;
        // Checked in 64 bits before any plane address is worked out.
        if (frame.width <= 0 || frame.height <= 0 || frame.stride_bytes < 0) return false;
        const int64_t line = default_stride(frame.fourcc_code, frame.width);
        // A given stride must cover one line at the format's default stride: a 1920-wide BGRA
        // frame needs at least 7680.
        if (frame.stride_bytes != 0 && frame.stride_bytes < line) return false;
        const int64_t stride = frame.stride_bytes != 0 ? frame.stride_bytes : line;
        // Part sizes are 32-bit, and the chroma stride is cast from half the stride, so larger
        // strides are refused.
        if (stride > INT32_MAX) return false;
        if (!frame.data) return true;  // the value alone: the sender finds nothing to send
        const uint32_t s = static_cast<uint32_t>(stride);
        const int64_t h = frame.height;
        const uint8_t* base = frame.data;
        // The planes follow one another: the second starts height x stride bytes after the first,
        // for example 1080 x 3840 = 4,147,200 bytes for a 1920-wide UYVA frame.
        const uint8_t* second = base + h * stride;
        r.parts.push_back({base, s});
        switch (frame.fourcc_code) {
            // UYVA's second part is given half the stride.
            case ZAVlib_fourcc_UYVA: r.parts.push_back({second, s / 2}); break;
            case ZAVlib_fourcc_NV12:
            case ZAVlib_fourcc_P216: r.parts.push_back({second, s}); break;
            case ZAVlib_fourcc_PA16:
                r.parts.push_back({second, s});
                // PA16's third part follows the second after another height x stride bytes.
                r.parts.push_back({second + h * stride, s});
                break;
            case ZAVlib_fourcc_I420:
            case ZAVlib_fourcc_YV12: {
                // The two chroma planes use half the stride and (h + 1) / 2 lines each, so an odd
                // height rounds up. With 1081 lines at a stride of 1920, the third plane starts
                // 541 x 960 bytes after the second.
                const int64_t half = stride / 2;
                r.parts.push_back({second, static_cast<uint32_t>(half)});
                r.parts.push_back({second + ((h + 1) / 2) * half, static_cast<uint32_t>(half)});
                break;
            }
            default: break;
        }
        return true;
    }

    // The lower-case spelling is the proxy stream (0); the upper-case spelling is the full-quality
    // stream (1).
    p.stream = proxy ? 0 : 1;
    p.upper_code = upper_case(frame.fourcc_code);
    uint64_t total = 0;
    // The list ends at the first null block or zero size. The running 64-bit total is checked
    // after each block, so a list that sums above the largest stream message is refused at the
    // block that passes it.
    if (scatter && scatter->blocks && scatter->block_sizes) {
        for (size_t i = 0; scatter->blocks[i] && scatter->block_sizes[i]; ++i) {
            total += scatter->block_sizes[i];
            if (total > max_stream_message_bytes) return false;
            r.parts.push_back({scatter->blocks[i], scatter->block_sizes[i]});
        }
    } else if (frame.data && frame.stride_bytes != 0) {
        if (frame.stride_bytes < 0) return false;
        total = static_cast<uint64_t>(frame.stride_bytes);
        if (total > max_stream_message_bytes) return false;
        r.parts.push_back({frame.data, static_cast<uint32_t>(frame.stride_bytes)});
    }
    r.data_size = static_cast<uint32_t>(total);
    return true;
}

// Refuses a compressed frame with no blocks. Values from colorspace_h264 up also need a first
// block and a total of at least 44 bytes each, and the word at offset 4 must be the H264 or HEVC
// code.
bool zavlib_send_road::check_compressed(prepared& p) {
    const sender_video_frame& r = p.record;
    if (r.parts.empty()) return false;
    if (p.colorspace >= zav::api::colorspace_h264) {
        if (r.data_size < 44 || r.parts[0].size < 44) return false;
        const uint32_t codec = zav_le::load32(r.parts[0].data + 4);
        if (codec != fourcc('H', '2', '6', '4') && codec != fourcc('H', 'E', 'V', 'C')) return false;
    }
    // Every frame that passes feeds the key-frame bookkeeping; its result is not used here.
    context_.update_keyframe_state(r, p.colorspace, p.stream);
    return true;
}

void zavlib_send_road::stamp_pace_and_time(prepared& p) {
    sender_video_frame& r = p.record;
    // A timestamp of 0 or INT64_MAX means none was given, so the current time in 100 ns units is
    // used.
    if (r.timestamp == 0 || r.timestamp == INT64_MAX) r.timestamp = lib::time_100ns();
    const bool single = is_single_field(r.field_mode);
    if (context_.pace_video) {
        lib::frame_pacer& pacer = !p.compressed ? video_pacer : p.stream ? high_pacer : low_pacer;
        std::mutex& mutex = !p.compressed ? video_pacer_mutex : p.stream ? high_pacer_mutex : low_pacer_mutex;
        std::lock_guard<std::mutex> lock(mutex);
        // The pacer gets the frame's duration as den over num. A single-field frame counts twice
        // the rate, so 30000/1001 in field_0 waits as 1001/60000.
        pacer.wait(clamp_u32(r.rate_den), clamp_u32(int64_t{r.rate_num} * (single ? 2 : 1)), nullptr);
    }
    zav::reference::send::send_clock& clock = !p.compressed ? context_.video_clock
                                              : p.stream    ? context_.high_clock
                                                            : context_.low_clock;
    // INT64_MAX asks for a generated timecode. The stream's clock advances by the frame's duration
    // in 100 ns units: about 333,667 at 30000/1001, or half that for a single field. A caller's
    // own timecode is sent as given and resets that clock.
    if (r.timecode == INT64_MAX) {
        r.timecode =
            clock.next_video_time(zav::reference::send::rescale_to_100ns(r.rate_den, r.rate_num) / (single ? 2 : 1));
    } else {
        clock.reset(r.timecode);
    }
}

// The uncompressed slot is waited for before the two compressed ones.
void zavlib_send_road::wait_video_idle() {
    async_slot.wait_idle(false);
    low_slot.wait_idle(false);
    high_slot.wait_idle(false);
}

void zavlib_send_road::flush_async() {
    // Exclusive, so no compressed send, which holds the lock shared, can hand over a frame while
    // the slots drain. Returns with every slot idle.
    std::unique_lock<std::shared_mutex> writer(send_lock);
    wait_video_idle();
}

void zavlib_send_road::queue_refused(const ZAVlib_video_frame_v2_t& frame) {
    // A refused frame is reported like a sent one so the caller gets its memory back, but only
    // when a completion is set.
    std::shared_lock<std::shared_mutex> lock(completion_lock);
    if (completion_fn) completions.push({completion_fn, completion_opaque, frame});
}

void zavlib_send_road::send_uncompressed(prepared& p) {
    if (!context_.sender) return;
    // send_video takes the record by non-const reference, so it gets a copy and p stays as
    // prepared.
    sender_video_frame copy = p.record;
    context_.sender->send_video(copy, p.colorspace, p.metadata);
}

// Bytes 24-31 of an H.264 or HEVC frame's first block: the stream's running number, then zeros.
static void write_sequence(uint8_t* block, uint16_t sequence) {
    std::memset(block + 24, 0, 8);
    zav_le::store16(block + 24, sequence);
}

void zavlib_send_road::hand_over_compressed(prepared& p, async_data_compressed& slot, bool with_completion,
                                            ZAVlib_send_video_completion_t fn, void* opaque,
                                            const ZAVlib_video_frame_v2_t& frame) {
    // The slot's mutex is held and the slot is idle.
    context_.update_q_factor(p.record, p.colorspace, frame.fourcc_code, p.stream);
    // The record moves to the heap and belongs to the slot until the job takes it out.
    slot.record = new sender_video_frame(std::move(p.record));
    slot.colorspace = p.colorspace;
    slot.has_metadata = p.metadata != nullptr;
    slot.metadata = p.metadata ? p.metadata : "";
    // The completion's function and frame are stored only when a completion is wanted. Otherwise
    // the slot frees when the sender lets go of the caller's blocks.
    slot.completion_fn = with_completion ? fn : nullptr;
    slot.completion_opaque = with_completion ? opaque : nullptr;
    if (with_completion) slot.frame = frame;
    // Set under the slot's mutex before the job is queued. The next frame for this stream then
    // waits on cond until the job or the release clears it.
    slot.in_flight = true;
    job_thread_run(slot.worker, &zavlib_send_road::async_compressed_job, this, &slot);
}

void zavlib_send_road::send_video_sync(const ZAVlib_video_frame_v2_t* frame,
                                       const ZAVlib_video_frame_scatter_t* scatter) {
    // Once destroy has begun the call returns at once; otherwise destroy waits for this call to
    // leave.
    const zavlib_send_context::call_guard call(context_);
    if (!call) return;
    // A null frame asks for a flush: every queued frame is waited for.
    if (!frame) {
        flush_async();
        return;
    }
    prepared p;
    // The synchronous call drops a refused frame without a word.
    if (!prepare_video_frame(*frame, scatter, p)) return;
    if (p.compressed) {
        // Checked before pacing and timecodes, which also run for a refused frame, so its pacer
        // and clock still advance.
        const bool accepted = check_compressed(p);
        stamp_pace_and_time(p);
        // Shared, so frames of the two compressed streams may be handed over at the same time, but
        // not during a flush or an uncompressed send, which take the lock exclusively.
        std::shared_lock<std::shared_mutex> reader(send_lock);
        // An uncompressed frame still queued reaches the sender before this compressed one.
        async_slot.wait_idle(false);
        async_data_compressed& slot = p.stream ? high_slot : low_slot;
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.cond.wait(lock, [&] { return !slot.in_flight; });
        // The stream's sequence advances before the refusal check, so a refused frame still takes
        // a number.
        const uint16_t sequence = slot.sequence++;
        if (!accepted) return;
        // From colorspace_h264 up, bytes 24-31 of the caller's first block are overwritten with
        // this sequence.
        if (p.colorspace >= zav::api::colorspace_h264)
            write_sequence(const_cast<uint8_t*>(p.record.parts[0].data), sequence);
        hand_over_compressed(p, slot, false, nullptr, nullptr, *frame);
        // Back once the sender has copied the caller's blocks: the job's own work, never a receiver's.
        slot.cond.wait(lock, [&] { return !slot.in_flight; });
        return;
    }
    stamp_pace_and_time(p);
    {
        // The uncompressed frame goes to the sender on this thread, with every slot idle and no
        // other frame let in.
        std::unique_lock<std::shared_mutex> writer(send_lock);
        wait_video_idle();
        send_uncompressed(p);
    }
    // Frames that other calls handed over after the lock was released are also waited for before
    // this call returns.
    flush_async();
}

void zavlib_send_road::send_video_async(const ZAVlib_video_frame_v2_t* frame,
                                        const ZAVlib_video_frame_scatter_t* scatter) {
    const zavlib_send_context::call_guard call(context_);
    if (!call) return;
    if (!frame) {
        flush_async();
        return;
    }
    prepared p;
    if (!prepare_video_frame(*frame, scatter, p)) {
        // A refused frame still gets its completion, so the caller learns its memory is free.
        queue_refused(*frame);
        return;
    }
    if (p.compressed) {
        const bool accepted = check_compressed(p);
        stamp_pace_and_time(p);
        std::shared_lock<std::shared_mutex> reader(send_lock);
        async_slot.wait_idle(false);
        async_data_compressed& slot = p.stream ? high_slot : low_slot;
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.cond.wait(lock, [&] { return !slot.in_flight; });
        const uint16_t sequence = slot.sequence++;
        if (!accepted) {
            queue_refused(*frame);
            return;
        }
        if (p.colorspace >= zav::api::colorspace_h264)
            write_sequence(const_cast<uint8_t*>(p.record.parts[0].data), sequence);
        // The completion is read once here and travels with the frame; a later set_completion does
        // not reach it.
        ZAVlib_send_video_completion_t fn;
        void* opaque;
        {
            std::shared_lock<std::shared_mutex> c(completion_lock);
            fn = completion_fn;
            opaque = completion_opaque;
        }
        // Returns without waiting. With a completion, the caller's blocks are free when it runs;
        // without one, the next frame of this stream waits until the sender lets go.
        hand_over_compressed(p, slot, fn != nullptr, fn, opaque, *frame);
        return;
    }
    stamp_pace_and_time(p);
    // Exclusive and idle before async_slot is filled, because its single record must not be
    // overwritten while a job reads it.
    std::unique_lock<std::shared_mutex> writer(send_lock);
    wait_video_idle();
    {
        std::shared_lock<std::shared_mutex> c(completion_lock);
        async_slot.completion_fn = completion_fn;
        async_slot.completion_opaque = completion_opaque;
    }
    // The frame is copied only when a completion will report it.
    if (async_slot.completion_fn) async_slot.frame = *frame;
    async_slot.record = new sender_video_frame(std::move(p.record));
    async_slot.colorspace = p.colorspace;
    async_slot.has_metadata = p.metadata != nullptr;
    async_slot.metadata = p.metadata ? p.metadata : "";
    // Returns before the sender reads the caller's planes. The job reads them, and the next video
    // call or a flush waits for that job.
    job_thread_run(async_slot.worker, &zavlib_send_road::async_video_job, this, nullptr);
}

// Runs on the slot's worker. The record is taken out, sent with the slot's metadata and freed;
// then the completion joins the queue, so completions keep the order of the frames.
void zavlib_send_road::async_video_job(job_thread*, void* road, void*) {
    auto* self = static_cast<zavlib_send_road*>(road);
    async_data& slot = self->async_slot;
    sender_video_frame* record = slot.record;
    slot.record = nullptr;
    zav::api::send_context_sender* sender = self->context_.sender.get();
    if (sender && record) {
        sender->send_video(*record, slot.colorspace, slot.has_metadata ? slot.metadata.c_str() : nullptr);
    }
    delete record;
    if (slot.completion_fn) {
        self->completions.push({slot.completion_fn, slot.completion_opaque, slot.frame});
        slot.completion_fn = nullptr;
        slot.completion_opaque = nullptr;
    }
}

void zavlib_send_road::async_compressed_job(job_thread*, void* road, void* slot_pointer) {
    auto* self = static_cast<zavlib_send_road*>(road);
    auto& slot = *static_cast<async_data_compressed*>(slot_pointer);
    // The stream follows from which slot the job was given: the high slot is stream 1.
    const int stream = &slot == &self->high_slot ? 1 : 0;
    // Everything is taken out of the slot first: once in_flight clears, the next frame may fill it.
    sender_video_frame* record = slot.record;
    slot.record = nullptr;
    const ZAVlib_send_video_completion_t fn = slot.completion_fn;
    void* const opaque = slot.completion_opaque;
    const ZAVlib_video_frame_v2_t frame = slot.frame;
    const std::string metadata = slot.metadata;
    const bool has_metadata = slot.has_metadata;
    const int32_t colorspace = slot.colorspace;
    slot.completion_fn = nullptr;
    slot.completion_opaque = nullptr;

    zav::api::sender_keep_alive owner;
    try {
        // The keep-alive points at the caller's first block without owning it. Its deleter runs
        // release_async_frame once the last share goes, using copies of the completion, so a later
        // frame in the slot cannot change them.
        owner = zav::api::sender_keep_alive(record->parts[0].data, [self, &slot, fn, opaque, frame](const void*) {
            self->release_async_frame(slot, fn, opaque, frame);
        });
    } catch (const std::bad_alloc&) {
        // Without an owner the frame cannot be tracked: report it done at once.
        self->release_async_frame(slot, fn, opaque, frame);
    }
    zav::api::send_context_sender* sender = self->context_.sender.get();
    if (owner && sender) {
        // colorspace is one of the compressed values 9-15 that colorspace_of gives, so the index
        // runs from 0 to 6.
        const char* code = upper_codes[colorspace - zav::api::colorspace_tvk0];
        // Copied into the sender's pooled message, never referenced: a transport reads a message until
        // the receiver has it (QUIC until it is acknowledged), so one receiver whose link is cut would
        // hold the caller's blocks, and with them this send call or completion and the next, for as
        // long as its transport takes to give that receiver up; every other receiver would wait too.
        sender->send_video_compressed(code, stream ? record : nullptr, stream ? nullptr : record, owner, false,
                                      has_metadata ? metadata.c_str() : nullptr);
    }
    // The sender has read the record during the call. Its parts still point at the caller's
    // blocks, which the keep-alive guards.
    delete record;
    // With a completion, the slot frees as soon as the sender returns. The caller hears that its
    // memory is free through the completion once the last share goes.
    if (fn) {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.in_flight = false;
        slot.cond.notify_all();
    }
    // Drops the job's share; if the sender kept none, the release runs now.
    owner.reset();
}

void zavlib_send_road::release_async_frame(async_data_compressed& slot, ZAVlib_send_video_completion_t fn, void* opaque,
                                           const ZAVlib_video_frame_v2_t& frame) {
    // With a completion, the job has already freed the slot, so only the report is queued.
    if (fn) {
        completions.push({fn, opaque, frame});
        return;
    }
    // Without a completion, the slot frees here, waking a synchronous send or a flush that waits
    // on in_flight.
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.in_flight = false;
    slot.cond.notify_all();
}

// ---------------------------------------------------------------------------------------------------------
// Audio and metadata.

void zavlib_send_road::send_audio(const ZAVlib_audio_frame_v3_t* frame, const ZAVlib_video_frame_scatter_t* scatter) {
    const zavlib_send_context::call_guard call(context_);
    // Uses the same guard as video, but a null frame does nothing here rather than flushing.
    if (!frame || !call) return;
    struct block {
        uint8_t* data;
        uint32_t size;
    };
    std::vector<block> parts;
    uint64_t total = 0;
    // The list ends at the first null block or zero size. The total is checked after each block
    // against the largest stream message, and a frame that is too long is dropped.
    const bool given_as_block = scatter && scatter->blocks && scatter->block_sizes;
    if (given_as_block) {
        for (size_t i = 0; scatter->blocks[i] && scatter->block_sizes[i]; ++i) {
            total += scatter->block_sizes[i];
            if (total > max_stream_message_bytes) return;
            parts.push_back({scatter->blocks[i], scatter->block_sizes[i]});
        }
    } else if (frame->data && frame->stride_bytes != 0) {
        if (frame->stride_bytes < 0) return;
        // Without a list, the data is one block of stride_bytes bytes.
        total = static_cast<uint32_t>(frame->stride_bytes);
        if (total > max_stream_message_bytes) return;
        parts.push_back({frame->data, static_cast<uint32_t>(frame->stride_bytes)});
    }

    zav::api::sender_audio_frame record;
    record.samples = frame->samples;
    record.channels = frame->channels;
    record.sample_rate = frame->rate_hz;
    record.timestamp = frame->timestamp;
    record.timecode = frame->timecode;
    if (record.timestamp == 0 || record.timestamp == INT64_MAX) record.timestamp = lib::time_100ns();
    // Paced only with positive counts; samples and rate are passed the way video passes den and
    // num.
    if (context_.pace_audio && frame->samples > 0 && frame->rate_hz > 0) {
        std::lock_guard<std::mutex> lock(audio_pacer_mutex);
        audio_pacer.wait(static_cast<uint32_t>(frame->samples), static_cast<uint32_t>(frame->rate_hz), nullptr);
    }
    // Generated audio timecodes come from the video clock, which uncompressed video and metadata
    // share. 1024 samples at 48000 Hz advance it by about 213,333 units of 100 ns.
    if (record.timecode == INT64_MAX) {
        record.timecode = context_.video_clock.next_audio_time(
            zav::reference::send::rescale_to_100ns(frame->samples, frame->rate_hz));
    } else {
        context_.video_clock.reset(record.timecode);
    }

    // One audio frame at a time reaches the sender, so the sequence numbers go out in order.
    std::lock_guard<std::mutex> lock(audio_mutex);
    zav::api::send_context_sender* const sender = context_.sender.get();
    if (!sender) return;
    const uint32_t code = frame->fourcc_code;
    if (code == ZAVlib_fourcc_Opus || code == ZAVlib_fourcc_AAC) {
        zav::api::sender_keep_alive owner;
        uint8_t* data = nullptr;
        // Several blocks are joined into one buffer whose keep-alive shares the vector's life. A
        // single block is passed where it lies, with an empty keep-alive.
        if (parts.size() >= 2) {
            std::shared_ptr<std::vector<uint8_t>> joined;
            try {
                joined = std::make_shared<std::vector<uint8_t>>(total);
            } catch (const std::bad_alloc&) {
                // The sequence still advances when the join fails.
                ++audio_sequence;
                return;
            }
            size_t at = 0;
            for (const block& b : parts) {
                std::memcpy(joined->data() + at, b.data, b.size);
                at += b.size;
            }
            data = joined->data();
            owner = zav::api::sender_keep_alive(joined, joined->data());
        } else if (parts.size() == 1) {
            data = parts[0].data;
        }
        // Taken before the data and packet checks, so a packet refused below still uses a number.
        const uint16_t sequence = audio_sequence++;
        if (!data) return;
        // An AAC packet of at least 44 bytes gets the sequence in bytes 24-31, followed by zeros,
        // before it is checked. A single block is written in the caller's memory.
        if (code == ZAVlib_fourcc_AAC && total >= 44) {
            std::memset(data + 24, 0, 8);
            zav_le::store16(data + 24, sequence);
        }
        // A packet that fails its kind's check is dropped.
        if (code == ZAVlib_fourcc_AAC ? !aac_packet_ok(data, total, *frame) : !opus_packet_ok(total, *frame)) return;
        record.data = data;
        record.size = static_cast<uint32_t>(total);
        sender->send_compressed_audio(code, record, owner, frame->metadata);
        return;
    }
    // Any other code is dropped.
    if (code != ZAVlib_fourcc_FLTp) return;
    const int64_t block_bytes = parts.empty() ? 0 : int64_t{parts[0].size};
    const fltp_layout layout = lay_out_fltp(*frame, parts.size(), block_bytes, given_as_block);
    if (!layout.readable) {
        // Logged under the pacer of the rule that refused the frame, so one recurring reason does
        // not silence another.
        log_fltp_refusal(context_.log.get(), fltp_refusal_log[static_cast<size_t>(layout.why)], layout, *frame,
                         parts.size(), block_bytes);
        return;
    }
    record.data = parts[0].data;
    // For planar float, the record's size is the channel stride the layout found.
    record.size = static_cast<uint32_t>(layout.stride);
    sender->send_audio(record, frame->metadata);
}

void zavlib_send_road::send_metadata(const ZAVlib_metadata_frame_t* frame) {
    const zavlib_send_context::call_guard call(context_);
    if (!call || !frame || !frame->text) return;
    // Text that is not valid XML is dropped without a word.
    if (!lib::is_valid_xml(frame->text)) return;
    // One metadata frame at a time reaches the sender.
    std::lock_guard<std::mutex> lock(metadata_mutex);
    if (!context_.sender) return;
    // INT64_MAX takes the current timecode of the video clock, the clock that uncompressed video
    // and audio use.
    const int64_t timecode = frame->timecode == INT64_MAX ? context_.video_clock.current_timecode() : frame->timecode;
    context_.sender->send_metadata(frame->text, timecode);
}

// ---------------------------------------------------------------------------------------------------------
// Completions, called in order on "zavs:done".

void zavlib_completion_queue::push(const entry& e) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once drain_and_stop has joined the thread, the entry is dropped. While the thread is still
    // draining, the entry is queued and run.
    if (stop_ && !worker_.joinable()) return;
    queue_.push_back(e);
    // The completion thread starts at the first push.
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread(&zavlib_completion_queue::run, this);
        } catch (const std::system_error&) {
            // No thread to be had: the completion still has to be reported.
            queue_.pop_back();
            lock.unlock();
            e.fn(e.opaque, &e.frame);
            return;
        }
    }
    wake_.notify_one();
}

void zavlib_completion_queue::run() {
    lib::set_thread_name("zavs:done");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Wakes for an entry or for stop. With entries left it keeps running them even when
        // stopping, so drain_and_stop runs every entry queued before it.
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and nothing is owed
        const entry e = queue_.front();
        queue_.pop_front();
        lock.unlock();
        // Called outside the lock, so a completion may send again and push without blocking.
        e.fn(e.opaque, &e.frame);
        lock.lock();
    }
}

void zavlib_completion_queue::drain_and_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stop is set under the lock and the thread is woken; the thread exits once the queue is
        // empty.
        stop_ = true;
        wake_.notify_all();
    }
    // Skipped when nothing was ever pushed, since then no thread exists.
    if (worker_.joinable()) worker_.join();
}
