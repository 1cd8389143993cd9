// The sender's video path: uncompressed pictures into the working form, Tervik compression of the
// full picture and its proxy, and the wrapping of pictures the application compressed itself.
#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/packet_header.h"
#include "foundation/stream_first_part.h"
#include "foundation/xml_text.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/yuv420p_repack.h"
#include "send/proxy_scaler.h"
#include "send/send_clock.h"
#include "send/sender.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_debug;
using Processing::ZAV::Config::log_trace;
using Processing::ZAV::Config::log_warning;
using Processing::ZAV::Plugins::Lib::color_info;

namespace {

// The metadata element that send_video and send_video_compressed read colour information from.
constexpr const char* group_element = "zav_metadata_group";

// Bytes of one line of each plane a colour space reads, for an even width; empty for other types.
struct plane_rule {
    // min_parts 0 marks a type with no rule; parts_readable rejects it.
    size_t min_parts = 0;
    size_t max_parts = 0;
    // The minimum stride of each part; a zero entry leaves that part unchecked.
    uint64_t line_bytes[3] = {};
};

// Example at w = 1920: UYVY needs 3840 bytes per line, plus 1920 for its alpha plane; I420 needs
// 1920, 960 and 960; NV12 needs 1920 twice (interleaved chroma); P216 needs 3840 for every plane.
plane_rule plane_rule_for(colorspace_type type, uint64_t w, size_t parts) {
    switch (type) {
        case colorspace_uyvy:
            // UYVY, plus the alpha plane when there are exactly two parts.
            return parts == 2 ? plane_rule{2, 2, {2 * w, w}}
                              : plane_rule{1, std::numeric_limits<size_t>::max(), {2 * w}};
        case colorspace_bgra:
        case colorspace_bgrx:
        case colorspace_rgba:
        case colorspace_rgbx: return {1, 1, {4 * w}};
        case colorspace_i420:
        case colorspace_yv12: return {3, 3, {w, w / 2, w / 2}};
        case colorspace_nv12: return {2, 2, {w, w}};
        case colorspace_p216: return {2, 3, {2 * w, 2 * w, 2 * w}};
        default: return {};
    }
}

// Each part's size is its stride. Only the pointer and the stride are checked here, against the
// rule for the even width.
bool parts_readable(const video_frame& picture, colorspace_type type) {
    const plane_rule rule = plane_rule_for(type, static_cast<uint64_t>(picture.width), picture.parts.size());
    if (rule.min_parts == 0) return false;
    if (picture.parts.size() < rule.min_parts || picture.parts.size() > rule.max_parts) return false;
    // At most three parts are checked, because the rule holds three entries.
    const size_t checked = std::min<size_t>(picture.parts.size(), 3);
    for (size_t i = 0; i < checked; ++i) {
        if (rule.line_bytes[i] == 0) continue;  // a part the type does not read
        if (picture.parts[i].data == nullptr || picture.parts[i].size < rule.line_bytes[i]) return false;
        // Kernels take int strides, and a field split doubles them.
        if (picture.parts[i].size > std::numeric_limits<int32_t>::max() / 2) return false;
    }
    return true;
}

// Only the first three characters (the low three bytes) are compared, in all upper or all lower
// case, and any fourth character passes. Mixed case such as "TvK" is rejected.
bool is_tervik_fourcc(uint32_t fourcc) {
    const char a = static_cast<char>(fourcc & 0xFF);
    const char b = static_cast<char>((fourcc >> 8) & 0xFF);
    const char c = static_cast<char>((fourcc >> 16) & 0xFF);
    return (a == 'T' && b == 'V' && c == 'K') || (a == 't' && b == 'v' && c == 'k');
}

bool is_pass_through_fourcc(uint32_t fourcc) {
    return fourcc == make_fourcc('H', '2', '6', '4') || fourcc == make_fourcc('A', '2', '6', '4') ||
           fourcc == make_fourcc('H', 'E', 'V', 'C') || fourcc == make_fourcc('A', 'E', 'V', 'C');
}

// The compressed-packet header every pre-compressed H.264 and HEVC block starts with.
constexpr uint32_t compressed_packet_header_bytes = 44;
// Bit 0 of the 32-bit little-endian word at this offset is read as the keyframe flag.
constexpr uint32_t compressed_packet_flags_offset = 32;

// The quality field carries the stream number (1 full, 0 proxy), and its timestamp is always 0.
bool write_header(packet_buffer* m, uint32_t fourcc, const video_frame& picture, int32_t stream,
                  const std::string& metadata) {
    video_first_part fields;
    fields.fourcc = fourcc;
    fields.width = picture.width;
    fields.height = picture.height;
    fields.rate_numerator = picture.frame_rate_n;
    fields.rate_denominator = picture.frame_rate_d;
    fields.aspect = picture.aspect;
    fields.frame_format = picture.frame_format;
    fields.quality = stream;
    fields.quality_timestamp = 0;
    fields.timecode = picture.timecode;
    fields.timestamp = picture.timestamp;
    fields.metadata = metadata;
    return write_video_first_part(m->header_data(), m->header_size(), video_version_current, fields);
}

// Only for trace text: formats 1, 2 and 3 are all labelled interlaced.
const char* scan_text(int32_t frame_format) { return frame_format == 0 ? "progressive" : "interlaced"; }

// Points at compress_with_proxy's locals; this stays valid because that method waits for the job
// before returning. The job thread writes result, and the caller reads it only after the wait.
struct proxy_request {
    sender* self;
    const video_frame* picture;
    int32_t form;
    const color_info* colour;
    const std::string* metadata;
    packet_buffer* result;
};

}  // namespace

void sender::warn_unsendable(int32_t width, int32_t height) {
    // Packs the width into the high 32 bits and the height into the low ones: 1x1 gives
    // 0x0000000100000001.
    const int64_t geometry = (static_cast<int64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
    std::lock_guard<std::mutex> lock(warn_mutex_);
    // Only the last geometry is remembered, so two bad geometries that alternate warn on every
    // picture.
    if (geometry == warned_geometry_) return;
    warned_geometry_ = geometry;
    logger_->printf(log_warning, "send_video: a %dx%d picture has nothing to send at an even size; dropped", width,
                    height);
}

void sender::send_video(video_frame& picture, colorspace_type type, const char* metadata_text) {
    logger_->printf(log_trace, "%s: %dx%d @ %d/%d %s", "send_video", picture.width, picture.height,
                    picture.frame_rate_n, picture.frame_rate_d, scan_text(picture.frame_format));
    // A picture with no parts is dropped without a log.
    if (picture.parts.empty()) return;
    // Formats 0-3 are accepted: 1 and 2 are single fields, and 3 is split into two fields further
    // down.
    if (picture.frame_format < 0 || picture.frame_format > 3) return;
    const int32_t given_width = picture.width;
    const int32_t given_height = picture.height;
    // The encoder codes pixel pairs and whole frames of line pairs: the odd column or line is not sent.
    picture.width &= ~1;
    const bool single_field = picture.frame_format == 1 || picture.frame_format == 2;
    // Frames (formats 0 and 3) keep an even height, which also makes the split of format 3 into
    // two fields exact; a single field may keep an odd height.
    if (!single_field) picture.height &= ~1;
    if (picture.width < 2 || picture.height < (single_field ? 1 : 2)) {
        // The warning names the size given, not the rounded one.
        warn_unsendable(given_width, given_height);
        return;
    }

    const std::string metadata = Processing::ZAV::Plugins::Lib::valid_xml_or_empty(metadata_text);
    color_info colour;
    colour.assign_from_xml(metadata.c_str(), group_element);

    // Checked after the rounding, so the strides are tested against the even width actually
    // encoded.
    if (!parts_readable(picture, type)) {
        logger_->printf(log_debug, "send_video: the planes of a %dx%d picture of type %d cannot be read; dropped",
                        picture.width, picture.height, static_cast<int>(type));
        return;
    }
    const uint64_t w = static_cast<uint64_t>(picture.width);
    const uint64_t h = static_cast<uint64_t>(picture.height);
    // Must agree with the part counts plane_rule_for accepts and with the test compress_video
    // repeats.
    const bool with_alpha = (type == colorspace_uyvy && picture.parts.size() == 2) || type == colorspace_bgra ||
                            type == colorspace_rgba || (type == colorspace_p216 && picture.parts.size() == 3);
    // This limit check comes before any conversion, so an oversize picture is not converted first.
    if (static_cast<uint64_t>(tvk_buffer_size(picture.width, picture.height, with_alpha)) > max_stream_message_bytes) {
        logger_->printf(log_warning, "send_video: a %dx%d picture exceeds the message size limit; dropped",
                        picture.width, picture.height);
        return;
    }

    // UYVY and P216 are encoded from the caller's planes as they are; every other type is
    // converted to UYVY below.
    int32_t form = picture_form_uyvy;
    if (type == colorspace_p216) form = picture_form_p216;
    if (type != colorspace_uyvy && type != colorspace_p216) {
        const bool alpha_plane = type == colorspace_bgra || type == colorspace_rgba;
        // 2 bytes per pixel for UYVY, plus 1 for alpha, plus 32. Example: 1920x1080 BGRA needs
        // 3·2073600+32 = 6220832 bytes. The buffer only grows and is reused, which relies on no
        // two send_video calls of one sender running at once.
        const uint64_t needed = (alpha_plane ? 3 : 2) * w * h + 32;
        if (conversion_buffer_.size() < needed) conversion_buffer_.resize(needed);
        uint8_t* uyvy = conversion_buffer_.data();
        // The alpha plane directly follows the UYVY plane.
        uint8_t* alpha = uyvy + 2 * w * h;
        const int uyvy_stride = static_cast<int>(2 * w);
        const int width = picture.width;
        const int height = picture.height;
        const auto& p = picture.parts;
        const auto src = [&](size_t i) { return static_cast<const uint8_t*>(p[i].data); };
        const auto stride = [&](size_t i) { return static_cast<int>(p[i].size); };
        switch (type) {
            case colorspace_bgra:
                zav::kernels::bgra_to_uyva_bt709(src(0), stride(0), uyvy, uyvy_stride, alpha, width, width, height,
                                                 nullptr);
                break;
            case colorspace_rgba:
                zav::kernels::rgba_to_uyva_bt709(src(0), stride(0), uyvy, uyvy_stride, alpha, width, width, height,
                                                 nullptr);
                break;
            case colorspace_bgrx:
                zav::kernels::bgrx_to_uyvy_bt709(src(0), stride(0), uyvy, uyvy_stride, width, height);
                break;
            case colorspace_rgbx:
                zav::kernels::rgbx_to_uyvy_bt709(src(0), stride(0), uyvy, uyvy_stride, width, height);
                break;
            case colorspace_i420:
                zav::kernels::convert_yuv420p_to_uyvy(src(0), stride(0), src(1), stride(1), src(2), stride(2), uyvy,
                                                      uyvy_stride, width, height);
                break;
            case colorspace_yv12:
                // YV12 is I420 with the two chroma planes in the other order, so parts 2 and 1 are
                // swapped.
                zav::kernels::convert_yuv420p_to_uyvy(src(0), stride(0), src(2), stride(2), src(1), stride(1), uyvy,
                                                      uyvy_stride, width, height);
                break;
            case colorspace_nv12:
                zav::kernels::nv12_to_uyvy(src(0), stride(0), src(1), stride(1), uyvy, uyvy_stride, width, height);
                break;
            // parts_readable has already rejected any other type.
            default: return;
        }
        // The caller's picture now points into conversion_buffer_, which stays valid only until
        // the next send_video.
        picture.parts.clear();
        picture.parts.push_back({uyvy, static_cast<uint32_t>(2 * w)});
        if (alpha_plane) picture.parts.push_back({alpha, static_cast<uint32_t>(w)});
    }

    // Progressive frames and single fields are compressed as they are.
    if (picture.frame_format != 3) {
        compress_with_proxy(picture, form, colour, metadata);
        return;
    }
    // An interleaved frame goes out as its two fields.
    video_frame field = picture;
    // The height is even for format 3, so each field has exactly half the lines.
    field.height = picture.height / 2;
    // Doubling each stride skips every other line, so the first field starts at row 0 and takes
    // the even lines.
    for (auto& part : field.parts) part.size *= 2;
    field.frame_format = 1;
    compress_with_proxy(field, form, colour, metadata);
    field.frame_format = 2;
    // The second field starts one original line down, offset by the original stride, and takes the
    // odd lines.
    for (size_t i = 0; i < field.parts.size(); ++i) {
        field.parts[i].data = static_cast<const uint8_t*>(picture.parts[i].data) + picture.parts[i].size;
    }
    // The second field's timecode is advanced by half of what rescale_to_100ns returns for the
    // inverted rate (denominator first).
    field.timecode = picture.timecode + rescale_to_100ns(picture.frame_rate_d, picture.frame_rate_n) / 2;
    // The second field carries only the colour description as metadata; the caller's other
    // metadata goes out with the first field alone.
    compress_with_proxy(field, form, colour, colour.to_xml());
}

void sender::proxy_job(job_thread*, void* first, void*) {
    auto* request = static_cast<proxy_request*>(first);
    request->result = request->self->make_proxy(*request->picture, request->form, *request->colour, *request->metadata);
}

// The proxy is started on "zavs:lowQ" first, so the downscale and proxy encode run while this
// thread encodes the full picture. Each uses its own compressor lock and pool.
void sender::compress_with_proxy(const video_frame& picture, int32_t form, const color_info& colour,
                                 const std::string& metadata) {
    proxy_request request{this, &picture, form, &colour, &metadata, nullptr};
    job_thread_run(proxy_thread_, &sender::proxy_job, &request, nullptr);
    packet_buffer* full = compress_video(picture, 1, form, colour, metadata);
    // The wait must come before request.result is read and before the picture and request leave
    // scope.
    job_thread_wait(proxy_thread_);
    packet_buffer* proxy = request.result;
    // With no proxy (none needed, or it failed), the full message takes a second reference and
    // fills both slots. If both fail, nothing is sent; a failed full picture with a good proxy
    // still sends the proxy.
    if (proxy == nullptr) {
        if (full == nullptr) return;
        full->retain();
        proxy = full;
    }
    zav::reference::buffer_pack pack;
    pack.slots[zav::reference::buffer_pack::full_key] = full;
    pack.slots[zav::reference::buffer_pack::proxy_key] = proxy;
    send_pack(pack);
}

packet_buffer* sender::compress_video(const video_frame& picture, int32_t stream, int32_t form,
                                      const color_info& colour, const std::string& metadata) {
    const size_t parts = picture.parts.size();
    // The same alpha rule as send_video: a second UYVY part or a third P216 part.
    const bool alpha = (form == picture_form_uyvy && parts == 2) || (form == picture_form_p216 && parts == 3);
    const bool field = picture.frame_format == 1 || picture.frame_format == 2;
    if (form != picture_form_uyvy && form != picture_form_p216) return nullptr;
    if (parts < (form == picture_form_p216 ? 2u : 1u)) return nullptr;
    // Worst-case encoded size for the geometry; the payload is shrunk to the coded size
    // afterwards.
    const int64_t capacity = tvk_buffer_size(picture.width, picture.height, alpha);
    if (capacity <= 0 || static_cast<uint64_t>(capacity) > max_stream_message_bytes) return nullptr;

    packet_buffer* m = packet_buffer::create_pooled(
        packet_kind_video, 0, video_first_part_size(video_version_current, metadata.size()),
        static_cast<uint32_t>(capacity), stream == 1 ? full_pool_.get() : proxy_pool_.get());
    if (m == nullptr) return nullptr;
    m->flag1() = 0;
    m->flag2() = 1;
    // flag3 marks a picture whose colour information has an HDR transfer.
    m->flag3() = colour.is_hdr_transfer() ? 1 : 0;
    m->rate_pair() = video_rate_pair(picture.frame_rate_n, picture.frame_rate_d, picture.frame_format);
    // The code is chosen from the size, field and alpha, then adjusted by the codec settings'
    // mode.
    const uint32_t fourcc =
        tvk_apply_mode(codec_settings_, tvk_fourcc_for_picture(picture.width, picture.height, field, alpha));
    if (!write_header(m, fourcc, picture, stream, metadata)) {
        m->release();
        return nullptr;
    }

    video_compressor& compressor = stream == 1 ? full_compressor_ : proxy_compressor_;
    // The lock covers setup and encode, and on_video_versions and on_feature_permissions take the
    // same lock, so their changes land between pictures, never during an encode.
    // min_video_version_ is read under it.
    std::lock_guard<std::mutex> lock(compressor.lock);
    compressor.setup(form, alpha, picture.width, picture.height, picture.frame_rate_n, picture.frame_rate_d,
                     picture.frame_format, min_video_version_, fourcc, &codec_settings_);
    uint8_t* out = m->append_payload(static_cast<uint32_t>(capacity));
    size_t coded = 0;
    if (out != nullptr) {
        const auto& p = picture.parts;
        const auto plane = [&](size_t i) { return static_cast<const uint8_t*>(p[i].data); };
        if (form == picture_form_uyvy) {
            // Each part's size is passed as its stride.
            coded = compressor.encode_packed(plane(0), p[0].size, alpha ? plane(1) : nullptr, alpha ? p[1].size : 0,
                                             picture.frame_format, out, static_cast<size_t>(capacity));
        } else {
            coded = compressor.encode_planar(plane(0), p[0].size, plane(1), p[1].size, alpha ? plane(2) : nullptr,
                                             alpha ? p[2].size : 0, picture.frame_format, out,
                                             static_cast<size_t>(capacity));
        }
    }
    // A count of 0 means failure; a count above the capacity is rejected rather than trusted.
    if (coded == 0 || coded > static_cast<size_t>(capacity) ||
        m->resize_payload(static_cast<uint32_t>(coded)) == nullptr) {
        m->release();
        return nullptr;
    }
    m->mark_tvk_form();
    return m;
}

packet_buffer* sender::make_proxy(const video_frame& picture, int32_t form, const color_info& colour,
                                  const std::string& metadata) {
    const bool field = picture.frame_format == 1 || picture.frame_format == 2;
    // proxy_size_for decides whether a proxy is needed; when it is not, compress_with_proxy sends
    // the full message in both slots.
    const proxy_size size = proxy_size_for(picture.width, picture.height, field);
    if (!size.needed || size.width < 2 || size.height < 1) return nullptr;
    if (form != picture_form_uyvy && form != picture_form_p216) return nullptr;
    const int64_t bytes = proxy_buffer_bytes(form, size.width, size.height);
    if (bytes <= 0) return nullptr;
    // Grows only; it is touched only on the job thread, so it never races conversion_buffer_.
    if (proxy_buffer_.size() < static_cast<uint64_t>(bytes)) proxy_buffer_.resize(static_cast<size_t>(bytes));

    video_frame proxy;
    proxy.width = size.width;
    proxy.height = size.height;
    // The proxy is always a progressive frame. From fields the rate doubles: 30000/1001 fields
    // give a 60000/1001 proxy.
    proxy.frame_format = 0;
    proxy.frame_rate_n = field ? picture.frame_rate_n * 2 : picture.frame_rate_n;
    proxy.frame_rate_d = picture.frame_rate_d;
    proxy.aspect = picture.aspect;
    proxy.data_size = picture.data_size;
    proxy.timecode = picture.timecode;
    proxy.timestamp = picture.timestamp;

    const size_t w = static_cast<size_t>(size.width);
    const size_t h = static_cast<size_t>(size.height);
    uint8_t* buffer = proxy_buffer_.data();
    const auto& in = picture.parts;
    const auto src = [&](size_t i) { return static_cast<const uint8_t*>(in[i].data); };
    if (form == picture_form_uyvy) {
        // UYVY layout: the 2w-stride picture, then the alpha plane at offset 2·w·h with stride w.
        downscale_uyvy(src(0), in[0].size, picture.width, picture.height, buffer, 2 * w, size.width, size.height);
        proxy.parts.push_back({buffer, static_cast<uint32_t>(2 * w)});
        if (in.size() == 2) {
            downscale_plane8(src(1), in[1].size, picture.width, picture.height, buffer + 2 * w * h, w, size.width,
                             size.height);
            proxy.parts.push_back({buffer + 2 * w * h, static_cast<uint32_t>(w)});
        }
    } else {
        // P216 layout: luma, interleaved chroma and optional alpha, each 2·w·h bytes with stride
        // 2w, at offsets 0, 2wh and 4wh.
        downscale_plane16(src(0), in[0].size, picture.width, picture.height, buffer, 2 * w, size.width, size.height);
        downscale_chroma16(src(1), in[1].size, picture.width, picture.height, buffer + 2 * w * h, 2 * w, size.width,
                           size.height);
        proxy.parts.push_back({buffer, static_cast<uint32_t>(2 * w)});
        proxy.parts.push_back({buffer + 2 * w * h, static_cast<uint32_t>(2 * w)});
        if (in.size() == 3) {
            downscale_plane16(src(2), in[2].size, picture.width, picture.height, buffer + 4 * w * h, 2 * w, size.width,
                              size.height);
            proxy.parts.push_back({buffer + 4 * w * h, static_cast<uint32_t>(2 * w)});
        }
    }
    // Stream 0 selects proxy_compressor_ and proxy_pool_.
    return compress_video(proxy, 0, form, colour, metadata);
}

void sender::send_video_compressed(uint32_t fourcc, const video_frame* full, std::shared_ptr<void> full_keep_alive,
                                   const video_frame* proxy, std::shared_ptr<void> proxy_keep_alive,
                                   bool zero_copy_allowed, const char* metadata_text) {
    if (server_ != nullptr) {
        // Compressed video always stops frame holding; any code that is not Tervik also triggers
        // the standby picture.
        server_->stop_holding_frames();
        if (!is_tervik_fourcc(fourcc)) server_->send_standby_picture();
    }
    for (const video_frame* p : {full, proxy}) {
        if (p != nullptr) {
            logger_->printf(log_trace, "%s: %dx%d @ %d/%d %s", "send_compressed_video", p->width, p->height,
                            p->frame_rate_n, p->frame_rate_d, scan_text(p->frame_format));
        }
    }
    const bool full_given = full != nullptr && !full->parts.empty();
    const bool proxy_given = proxy != nullptr && !proxy->parts.empty();
    if (!full_given && !proxy_given) return;
    const std::string metadata = Processing::ZAV::Plugins::Lib::valid_xml_or_empty(metadata_text);
    // HDR is read from the metadata text here, not from a parsed colour_info.
    const bool hdr = Processing::ZAV::Plugins::Lib::is_hdr_color_info_text(metadata.c_str(), group_element);

    zav::reference::buffer_pack pack;
    const auto add = [&](const video_frame* picture, std::shared_ptr<void> keep_alive, int32_t stream, int key_slot) {
        if (picture == nullptr || picture->parts.empty()) return;
        bool pass_through = false;
        bool keyframe = true;
        // H.264 and HEVC blocks must start with the 44-byte packet header, whose flag bit 0 gives
        // the keyframe. Every other code is taken as a keyframe and not pass-through.
        if (is_pass_through_fourcc(fourcc)) {
            const packet_part& first = picture->parts[0];
            if (first.data == nullptr || first.size < compressed_packet_header_bytes) {
                logger_->printf(log_debug, "send_compressed_video: a block without its packet header; dropped");
                return;
            }
            const uint32_t flags =
                zav_le::load32(static_cast<const uint8_t*>(first.data) + compressed_packet_flags_offset);
            pass_through = true;
            keyframe = (flags & 1) != 0;
        }
        packet_buffer* m = make_compressed_message(*picture, fourcc, stream, std::move(keep_alive), zero_copy_allowed,
                                                   metadata, pass_through, keyframe, hdr);
        // Keyframes go to key_slot, and others to the slot after it.
        if (m != nullptr) pack.slots[keyframe ? key_slot : key_slot + 1] = m;
    };
    add(full, std::move(full_keep_alive), 1, zav::reference::buffer_pack::full_key);
    add(proxy, std::move(proxy_keep_alive), 0, zav::reference::buffer_pack::proxy_key);
    // Only sent when at least one of the two messages was built.
    if (pack.has_content()) send_pack(pack);
}

packet_buffer* sender::make_compressed_message(const video_frame& picture, uint32_t fourcc, int32_t stream,
                                               std::shared_ptr<void> keep_alive, bool zero_copy_allowed,
                                               const std::string& metadata, bool pass_through, bool keyframe,
                                               bool hdr) {
    if (picture.parts.empty()) return nullptr;
    uint64_t total = 0;
    std::vector<packet_part> parts;
    parts.reserve(picture.parts.size());
    for (const packet_part& p : picture.parts) {
        // Empty parts are skipped, but a non-empty part with a null pointer rejects the whole
        // picture.
        if (p.size == 0) continue;
        if (p.data == nullptr) return nullptr;
        total += p.size;
        parts.push_back(p);
    }
    // The total is summed in 64 bits, so many large parts cannot wrap it.
    if (parts.empty() || total > max_stream_message_bytes) return nullptr;
    const uint32_t first_part = video_first_part_size(video_version_current, metadata.size());

    packet_buffer* m = nullptr;
    // Example with max_copy_size 65536: a 1 MB claimed data_size with a keep-alive is referenced,
    // while 4 KB is copied. always_copy, a refusal from the owner or a missing keep-alive also
    // forces a copy.
    const bool reference =
        !copies_.always_copy && zero_copy_allowed && picture.data_size > copies_.max_copy_size && keep_alive != nullptr;
    if (reference) {
        m = packet_buffer::create_with_parts(packet_kind_video, 0, first_part, parts, std::move(keep_alive));
    } else {
        keep_alive.reset();
        // Sized from the parts themselves: data_size is only the owner's claim.
        m = packet_buffer::create_pooled(packet_kind_video, 0, first_part, static_cast<uint32_t>(total),
                                         stream == 1 ? full_pool_.get() : proxy_pool_.get());
        if (m != nullptr) {
            for (const packet_part& p : parts) {
                if (!m->append_payload_copy(p.data, p.size)) {
                    m->release();
                    return nullptr;
                }
            }
        }
    }
    if (m == nullptr) return nullptr;
    m->flag1() = pass_through ? 1 : 0;
    m->flag2() = keyframe ? 1 : 0;
    m->flag3() = hdr ? 1 : 0;
    m->rate_pair() = video_rate_pair(picture.frame_rate_n, picture.frame_rate_d, picture.frame_format);
    if (!write_header(m, fourcc, picture, stream, metadata)) {
        m->release();
        return nullptr;
    }
    // Tervik codes are marked like compress_video's output.
    if (is_tervik_fourcc(fourcc)) m->mark_tvk_form();
    return m;
}

void sender::on_video_versions(int32_t video) {
    std::scoped_lock lock(full_compressor_.lock, proxy_compressor_.lock);
    // The floor of 2 holds even if receivers report less.
    min_video_version_ = std::max(2, video);
}

// skip_blocks is ignored, and short_dc is used for both permissions. A reset is requested only
// from a compressor whose permissions set_permissions reports as changed.
void sender::on_feature_permissions(bool, bool short_dc) {
    std::scoped_lock lock(full_compressor_.lock, proxy_compressor_.lock);
    for (video_compressor* c : {&proxy_compressor_, &full_compressor_}) {
        if (c->set_permissions(short_dc, short_dc)) c->request_reset();
    }
}

}  // namespace zav::reference::send
