/*
 * Connects a receive plug-in to the receiver's capture calls. The constructor builds the opening
 * texts, creates the plug-in instance and registers itself as its callbacks. The plug-in then asks
 * for buffers through allocate_video, allocate_audio and allocate_metadata, fills them and hands
 * them back through video_frame, audio_frame and metadata_frame. Those calls rewrite compressed
 * headers and push the frames onto bounded queues under capture_mutex_. capture waits on
 * capture_condition_ and pops from the fullest requested queue, or returns 100 after a recording
 * or capabilities text changed status. Outgoing texts go through send_to_plugin only while an
 * instance exists and the connection is up; a connection reported before the instance is stored is
 * opened by resume_opening at the next slot call.
 */
#include "recv/receiver_plugin.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/packet_header.h"
#include "foundation/xml_text.h"
#include "plugins/plugin_library.h"
#include "plugins/zav_plugin_handler.h"
#include "recv/fourcc.h"
#include "recv/frame_building.h"
#include "recv/receiver.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;
using Processing::ZAV::plugins::plugin_callback_scope;

namespace {

// Size of the header placed in front of compressed video and AAC payloads; convert_header reads
// and rewrites fields up to its last byte.
constexpr uint64_t header_bytes = 44;
constexpr uint64_t max_payload_bytes = ::max_stream_message_bytes;
// Both copy_plugin_text and allocate_metadata admit at most this many bytes, terminator included.
constexpr uint64_t max_text_bytes = ::max_metadata_payload_bytes;

// Host byte order through memcpy, so p need not be aligned.
uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void write32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The four upper-case codes whose frames are passed on compressed, as the plug-in reports them.
bool is_passed_video(uint32_t code) {
    return code == fourcc_H264 || code == fourcc_HEVC || code == fourcc_A264 || code == fourcc_AEVC;
}
// Adds the lower-case forms, which allocate_video stores when stream_kind is not 1; every code
// here carries a header.
bool is_header_video(uint32_t code) {
    return is_passed_video(code) || code == fourcc_lower(fourcc_H264) || code == fourcc_lower(fourcc_HEVC) ||
           code == fourcc_lower(fourcc_A264) || code == fourcc_lower(fourcc_AEVC);
}

// The codec at byte 4 of a converted header: what the alpha decoder and a re-sending application read.
uint32_t header_tag(uint32_t code) {
    // HEVC and AEVC in either case give fourcc_HEVC; every other code, H264 and A264 included,
    // gives fourcc_H264.
    if (code == fourcc_HEVC || code == fourcc_AEVC || code == fourcc_lower(fourcc_HEVC) ||
        code == fourcc_lower(fourcc_AEVC))
        return fourcc_HEVC;
    return fourcc_H264;
}

// Only the size at byte 0 and the tag at byte 4 are set; convert_header later reads the flags and
// sizes at bytes 24 to 35 of this block.
void write_fresh_header(uint8_t* data, uint32_t tag) {
    std::memset(data, 0, header_bytes);
    write32(data, static_cast<uint32_t>(header_bytes));
    write32(data + 4, tag);
}

// A heap copy of a plug-in's text (released with free), none for an absent or oversized one.
char* copy_plugin_text(const char* text) {
    if (text == nullptr) return nullptr;
    // strnlen stops at the cap, so a text without a terminator is never read past it.
    const size_t n = strnlen(text, max_text_bytes);
    // A text of the cap's length or longer would need more than the cap with its terminator, so it
    // is dropped rather than cut.
    if (n >= max_text_bytes) return nullptr;
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

const char* true_false(bool value) { return value ? "true" : "false"; }

const char* attribute_or_null(const rapidxml::xml_node<>* node, const char* name) {
    const rapidxml::xml_attribute<>* a = node->first_attribute(name);
    return a != nullptr ? a->value() : nullptr;
}

// An absent attribute gives 0; one that is not a whole decimal number keeps `current`.
int64_t decimal_or(const char* text, int64_t current) {
    if (text == nullptr) return 0;
    int64_t value = 0;
    const char* end = text + std::strlen(text);
    // For example "12" gives 12, while "12x", "-" or "" keep `current`; only an absent attribute
    // resets the value to 0.
    const auto result = std::from_chars(text, end, value, 10);
    if (result.ec != std::errc() || result.ptr != end || text == end) return current;
    return value;
}

bool name_is(const rapidxml::xml_node<>* node, const char* name) {
    // The node's name need not end with a terminator, so only its own length is compared and the
    // lengths must then match; "orv_record" thus never matches "orv_record_started", while case is
    // ignored.
    return strncasecmp(node->name(), name, node->name_size()) == 0 && std::strlen(name) == node->name_size();
}

}  // namespace

receiver_plugin::receiver_plugin(const std::string& source_name, const std::string& source_url,
                                 const capture_settings& capture, receiver* parent, shared_receive_settings& shared,
                                 const enabled_streams& triple, ZAV_plugin_interface_v2::recv_interface* receive)
    : shared_(shared),
      source_name_(source_name),
      source_url_(source_url),
      lowest_bandwidth_(capture.lowest_bandwidth),
      metadata_only_(capture.metadata_only),
      audio_only_(capture.audio_only),
      video_format_(capture.video_format == 8 ? 0 : capture.video_format),
      compressed_video_level_(capture.compressed_video_level),
      compressed_audio_level_(capture.compressed_audio_level),
      parent_(parent) {
    char buffer[128];
    // The first text send_opening_messages sends; its numbers are fixed here.
    std::snprintf(buffer, sizeof buffer, "<zav_version text=\"%d\" video=\"%d\" audio=\"%d\"/>", 3, 6, 4);
    version_text_ = buffer;
    // Without video there is no quality text, and send_opening_messages skips the empty string.
    if (!metadata_only_ && !audio_only_) {
        std::snprintf(buffer, sizeof buffer, "<zav_video quality=\"%s\"/>", lowest_bandwidth_ ? "low" : "high");
        quality_text_ = buffer;
    }
    // Forced so the text is built even when the triple equals the stored one; not sent, as there
    // is no instance yet.
    set_enabled_streams(triple, false, true);
    // Built before the instance exists, so it is not sent: the plug-in has not reported a connection.
    set_tally(false, false);
    // Without a given interface, this object owns a handler and uses that handler's receive
    // interface.
    if (receive == nullptr) {
        handler_ = std::make_unique<zav_plugin_handler>();
        receive = handler_->get_recv_interface();
    }
    receive_ = receive;
    // If the interface is still null, no instance is created and every later send_to_plugin
    // returns false.
    if (receive_ != nullptr) {
        // The record points into source_name_ and source_url_, which live as long as this object;
        // callbacks lets the plug-in reach the slot methods below.
        plugin_receive_record record{};
        record.source_name = source_name_.c_str();
        record.source_url = source_url_.c_str();
        record.callbacks = this;
        record.version = 1;
        void* instance = nullptr;
        try {
            // A false result or an exception leaves no instance.
            if (!receive_->create_instance(&instance, &record)) instance = nullptr;
        } catch (...) {
            instance = nullptr;
        }
        // Release store, paired with the acquire loads in resume_opening, connection_state and
        // send_to_plugin; slots may already run before it, which opening_pending_ covers.
        instance_.store(instance, std::memory_order_release);
    }
}

receiver_plugin::~receiver_plugin() {
    // The instance goes first: once destroy_instance has returned no slot runs, so the rest can go.
    if (void* instance = instance_.load(); instance != nullptr) {
        try {
            receive_->destroy_instance(instance);
        } catch (...) {}
        instance_.store(nullptr);
    }
    // Frames and texts still queued were never captured, so they are released here with their
    // buffers.
    std::lock_guard lock(capture_mutex_);
    for (ZAVlib_video_frame_v2_t* f : video_queue_) release_video(f);
    for (ZAVlib_audio_frame_v3_t* f : audio_queue_) release_audio(f);
    for (const metadata_entry& m : metadata_queue_) std::free(m.text);
    video_queue_.clear();
    audio_queue_.clear();
    metadata_queue_.clear();
}

// ---- records ---------------------------------------------------------------------------------------

ZAVlib_video_frame_v2_t* receiver_plugin::new_video_record() {
    // Records come from the library allocator and are returned to it by release_video,
    // release_audio and capture.
    lib::memory::allocator<ZAVlib_video_frame_v2_t> a;
    ZAVlib_video_frame_v2_t* f = a.allocate(1);
    *f = ZAVlib_video_frame_v2_t{};
    return f;
}

ZAVlib_audio_frame_v3_t* receiver_plugin::new_audio_record() {
    lib::memory::allocator<ZAVlib_audio_frame_v3_t> a;
    ZAVlib_audio_frame_v3_t* f = a.allocate(1);
    *f = ZAVlib_audio_frame_v3_t{};
    return f;
}

void receiver_plugin::release_video(ZAVlib_video_frame_v2_t* frame) {
    if (frame == nullptr) return;
    // The data buffer goes back to the shared allocator only if one was allocated; the metadata
    // copy came from malloc in copy_plugin_text.
    if (frame->data != nullptr) shared_.video_allocator.free(frame);
    std::free(const_cast<char*>(frame->metadata));
    lib::memory::allocator<ZAVlib_video_frame_v2_t>().deallocate(frame, 1);
}

void receiver_plugin::release_audio(ZAVlib_audio_frame_v3_t* frame) {
    if (frame == nullptr) return;
    if (frame->data != nullptr) shared_.audio_allocator.free(frame);
    std::free(const_cast<char*>(frame->metadata));
    lib::memory::allocator<ZAVlib_audio_frame_v3_t>().deallocate(frame, 1);
}

// ---- slots 0-2: buffers ------------------------------------------------------------------------------

ZAVlib_video_frame_v2_t* receiver_plugin::allocate_video(const plugin_video_format* format, int32_t* fourcc,
                                                         int32_t* stride_or_size, uint8_t** data) {
    plugin_callback_scope scope;
    // Every slot call gives a pending opening its chance to be sent.
    resume_opening();
    // Outputs are cleared first, so a null format or any failure leaves null data and zero size.
    if (data != nullptr) *data = nullptr;
    if (stride_or_size != nullptr) *stride_or_size = 0;
    if (format == nullptr) return nullptr;
    ZAVlib_video_frame_v2_t* f = nullptr;
    try {
        f = new_video_record();
        f->width = format->width;
        f->height = format->height;
        f->rate_num = format->rate_num;
        f->rate_den = format->rate_den;
        f->aspect = format->aspect;
        f->timecode = format->timecode;
        f->timestamp = format->timestamp;
        f->metadata = copy_plugin_text(format->metadata);
        // Field types 1, 2 and 3 map to field 0, field 1 and interleaved; any other value is
        // progressive.
        switch (format->field_type) {
            case 1: f->field_mode = ZAVlib_frame_format_type_field_0; break;
            case 2: f->field_mode = ZAVlib_frame_format_type_field_1; break;
            case 3: f->field_mode = ZAVlib_frame_format_type_interleaved; break;
            default: f->field_mode = ZAVlib_frame_format_type_progressive; break;
        }
        const uint32_t code = format->fourcc;
        // A compressed code is passed only when the capture level allows it: H264 from 3, HEVC
        // from 4, A264 and AEVC from 5. For example HEVC at level 3 falls through to an
        // uncompressed buffer.
        const bool passed = (code == fourcc_H264 && compressed_video_level_ >= 3) ||
                            (code == fourcc_HEVC && compressed_video_level_ >= 4) ||
                            ((code == fourcc_A264 || code == fourcc_AEVC) && compressed_video_level_ >= 5);
        if (passed) {
            // stream_kind 1 keeps the upper-case code, any other kind the lower-case one;
            // video_frame converts the header of both.
            f->fourcc_code = format->stream_kind == 1 ? code : fourcc_lower(code);
            // Summed in 64 bits so a large data_size cannot wrap; data_size 1000 gives a 1044-byte
            // buffer.
            const uint64_t size = uint64_t{format->data_size} + header_bytes;
            // A zero size or one over the cap gets no buffer, and the record goes back with null
            // data and zero stride.
            if (format->data_size > 0 && size <= max_payload_bytes) {
                f->stride_bytes = static_cast<int32_t>(size);
                if (shared_.video_allocator.allocate(f)) write_fresh_header(f->data, header_tag(code));
            }
            if (f->data == nullptr) f->stride_bytes = 0;
            // The plug-in is told its own code, not the lower-case form; stride_or_size stays 0
            // for compressed video.
            if (fourcc != nullptr) *fourcc = static_cast<int32_t>(code);
        } else {
            // Uncompressed format follows video_format_: 0 gives UYVY, 1 or 2 give BGRX, anything
            // else RGBX.
            f->fourcc_code = video_format_ == 0                           ? fourcc_UYVY
                             : (video_format_ == 1 || video_format_ == 2) ? fourcc_BGRX
                                                                          : fourcc_RGBX;
            f->stride_bytes = 0;
            // The stride is whatever allocate leaves in the record; a failed allocation resets it
            // to 0.
            if (!shared_.video_allocator.allocate(f)) f->stride_bytes = 0;
            if (fourcc != nullptr) *fourcc = static_cast<int32_t>(f->fourcc_code);
            if (stride_or_size != nullptr) *stride_or_size = f->stride_bytes;
        }
        if (data != nullptr) *data = f->data;
        return f;
    } catch (...) {
        // The partly built record, with any buffer and metadata copy, is released and the plug-in
        // sees no frame.
        if (f != nullptr) release_video(f);
        if (data != nullptr) *data = nullptr;
        return nullptr;
    }
}

ZAVlib_audio_frame_v3_t* receiver_plugin::allocate_audio(const plugin_audio_format* format, int32_t* fourcc,
                                                         int32_t* stride_or_size, uint8_t** data) {
    plugin_callback_scope scope;
    resume_opening();
    if (data != nullptr) *data = nullptr;
    if (stride_or_size != nullptr) *stride_or_size = 0;
    if (format == nullptr) return nullptr;
    ZAVlib_audio_frame_v3_t* f = nullptr;
    try {
        f = new_audio_record();
        f->rate_hz = format->sample_rate;
        f->channels = format->channels;
        f->samples = format->samples;
        f->timecode = format->timecode;
        f->timestamp = format->timestamp;
        f->metadata = copy_plugin_text(format->metadata);
        const uint32_t code = format->fourcc;
        // AAC is passed only above level 2 and Opus only above level 4; any other code becomes
        // planar float.
        const bool aac = code == fourcc_AAC && compressed_audio_level_ > 2;
        const bool opus = code == fourcc_Opus && compressed_audio_level_ > 4;
        // A buffer is allocated only for a positive sample count, channel count and rate.
        const bool shape_ok = format->samples > 0 && format->channels > 0 && format->sample_rate > 0;
        if (aac || opus) {
            f->fourcc_code = code;
            // Only AAC gets room for the header; 500 AAC bytes need 544, while an Opus buffer is
            // exactly data_size.
            const uint64_t size = uint64_t{format->data_size} + (aac ? header_bytes : 0);
            if (format->data_size > 0 && size <= max_payload_bytes && shape_ok) {
                f->stride_bytes = static_cast<int32_t>(size);
                // The header is written only into a buffer that was allocated, and only for AAC.
                if (shared_.audio_allocator.allocate(f) && aac) write_fresh_header(f->data, fourcc_AAC);
            }
            if (f->data == nullptr) f->stride_bytes = 0;
            if (fourcc != nullptr) *fourcc = static_cast<int32_t>(code);
        } else {
            f->fourcc_code = fourcc_FLTp;
            f->stride_bytes = 0;
            if (!shape_ok || !shared_.audio_allocator.allocate(f)) f->stride_bytes = 0;
            if (fourcc != nullptr) *fourcc = static_cast<int32_t>(fourcc_FLTp);
            if (stride_or_size != nullptr) *stride_or_size = f->stride_bytes;
        }
        if (data != nullptr) *data = f->data;
        return f;
    } catch (...) {
        if (f != nullptr) release_audio(f);
        if (data != nullptr) *data = nullptr;
        return nullptr;
    }
}

void receiver_plugin::allocate_metadata(const plugin_metadata_info* info, char** text) {
    plugin_callback_scope scope;
    resume_opening();
    if (text == nullptr) return;
    *text = nullptr;
    // A null info, a negative length or a length whose text would pass the cap leaves *text null.
    if (info == nullptr || info->length < 0) return;
    // length 10 gives an 11-byte block, the last byte always zero; the block is later freed with
    // free in metadata_frame or the destructor.
    const uint64_t bytes = static_cast<uint64_t>(info->length) + 1;
    if (bytes > max_text_bytes) return;
    // Zeroed: the text ends within the block whatever the plug-in writes into its first `length` bytes.
    *text = static_cast<char*>(std::calloc(bytes, 1));
}

// ---- slots 3-5: deliveries ----------------------------------------------------------------------------

bool receiver_plugin::convert_header(uint8_t* data, int64_t buffer_bytes, uint32_t tag,
                                     std::atomic<uint32_t>& sequence) {
    // The number is taken first: a frame dropped from here on leaves a gap the decoder's gate sees.
    const uint32_t number = sequence.fetch_add(1) & 0xffff;
    // A missing or short buffer is refused after the number was taken, so its gap still shows.
    if (data == nullptr || buffer_bytes < static_cast<int64_t>(header_bytes)) return false;
    // The plug-in's flags, data size and extra size, read from bytes 24, 28 and 32.
    const uint32_t flags = read32(data + 24);
    const uint32_t data_size = read32(data + 28);
    const uint32_t extra_size = read32(data + 32);
    // The sum is taken in 64 bits so large sizes cannot wrap; 1000 data bytes and no extra fit a
    // 1044-byte buffer exactly.
    if (header_bytes + uint64_t{data_size} + uint64_t{extra_size} > static_cast<uint64_t>(buffer_bytes)) return false;
    // Flags and sizes move to bytes 32, 36 and 40, and bytes 24 to 31 are cleared before the low
    // 16 bits of the number go into bytes 24 and 25; sequence 65537 stores 1 and 0.
    write32(data, static_cast<uint32_t>(header_bytes));
    write32(data + 4, tag);
    write32(data + 32, flags);
    write32(data + 36, data_size);
    write32(data + 40, extra_size);
    std::memset(data + 24, 0, 8);
    data[24] = static_cast<uint8_t>(number);
    data[25] = static_cast<uint8_t>(number >> 8);
    return true;
}

void receiver_plugin::video_frame(ZAVlib_video_frame_v2_t* frame, bool discard, const plugin_video_format*) {
    plugin_callback_scope scope;
    resume_opening();
    if (frame == nullptr) return;
    try {
        // A discarded frame is released without being counted.
        if (discard) {
            release_video(frame);
            return;
        }
        const bool compressed = is_header_video(frame->fourcc_code);
        bool usable = frame->data != nullptr;
        // convert_header comes before `usable` in the condition so it always runs and takes a
        // sequence number, even for a frame without data.
        if (compressed)
            usable =
                convert_header(frame->data, frame->stride_bytes, header_tag(frame->fourcc_code), video_sequence_) &&
                usable;
        // A frame without data or with a bad header counts as refused, received and dropped.
        if (!usable) {
            refused_.fetch_add(1);
            video_total_.fetch_add(1);
            video_dropped_.fetch_add(1);
            release_video(frame);
            return;
        }
        {
            std::lock_guard lock(capture_mutex_);
            bool queued = false;
            if (compressed) {
                // The key flag is bit 0 of the flags, which convert_header moved to byte 32.
                const bool key = (read32(frame->data + 32) & 1) != 0;
                // A key frame arriving over a backlog of more than plugin_compressed_flush_above
                // frames drops the whole backlog, counting each frame, so the queue starts again
                // at this key frame.
                if (key && video_queue_.size() > plugin_compressed_flush_above) {
                    video_dropped_.fetch_add(static_cast<int64_t>(video_queue_.size()));
                    for (ZAVlib_video_frame_v2_t* f : video_queue_) release_video(f);
                    video_queue_.clear();
                }
                // After a flush the key frame always fits; otherwise frames beyond the limit are
                // dropped, as uncompressed ones are.
                queued = video_queue_.size() < plugin_compressed_video_limit;
            } else {
                queued = video_queue_.size() < plugin_uncompressed_queue_limit;
            }
            if (queued) {
                video_queue_.push_back(frame);
            } else {
                video_dropped_.fetch_add(1);
                release_video(frame);
            }
            video_total_.fetch_add(1);
        }
        // Notified after the lock is released, so woken captures do not block on it.
        capture_condition_.notify_all();
    } catch (...) {
        // Only the queue's growth can throw; the frame is then lost.
    }
}

void receiver_plugin::audio_frame(ZAVlib_audio_frame_v3_t* frame, bool discard, const plugin_audio_format*) {
    plugin_callback_scope scope;
    resume_opening();
    if (frame == nullptr) return;
    try {
        if (discard) {
            release_audio(frame);
            return;
        }
        const bool aac = frame->fourcc_code == fourcc_AAC;
        // Opus is queued compressed too, but only AAC has a header to convert.
        const bool compressed = aac || frame->fourcc_code == fourcc_Opus;
        bool usable = frame->data != nullptr;
        if (aac) usable = convert_header(frame->data, frame->stride_bytes, fourcc_AAC, audio_sequence_) && usable;
        if (!usable) {
            refused_.fetch_add(1);
            audio_total_.fetch_add(1);
            audio_dropped_.fetch_add(1);
            release_audio(frame);
            return;
        }
        {
            std::lock_guard lock(capture_mutex_);
            bool queued = true;
            if (compressed) {
                // Compressed audio is never refused: a backlog over plugin_compressed_flush_above
                // is dropped and counted, and the new frame is always queued.
                if (audio_queue_.size() > plugin_compressed_flush_above) {
                    audio_dropped_.fetch_add(static_cast<int64_t>(audio_queue_.size()));
                    for (ZAVlib_audio_frame_v3_t* f : audio_queue_) release_audio(f);
                    audio_queue_.clear();
                }
            } else {
                // Uncompressed audio is bounded: a full queue drops the new frame instead.
                queued = audio_queue_.size() < plugin_uncompressed_queue_limit;
            }
            if (queued) {
                audio_queue_.push_back(frame);
            } else {
                audio_dropped_.fetch_add(1);
                release_audio(frame);
            }
            audio_total_.fetch_add(1);
        }
        capture_condition_.notify_all();
    } catch (...) {}
}

void receiver_plugin::notify_status() {
    // capture clears this flag and returns 100.
    status_changed_.store(true);
    // Taken so a capture between its check and its wait cannot miss the change.
    { std::lock_guard lock(capture_mutex_); }
    capture_condition_.notify_all();
}

void receiver_plugin::on_status_text(const char* text) {
    // Only these two kinds are parsed; "<orv_recording" also passes here, since it starts with
    // "<orv_record".
    const bool recording_text = std::string_view(text).starts_with("<orv_record");
    const bool capabilities_text = std::string_view(text).starts_with("<zav_capabilities");
    if (!recording_text && !capabilities_text) return;
    lib::parsed_xml parsed;
    // A text that does not parse or has no root element changes nothing.
    if (!lib::guarded_xml_parse(text, parsed)) return;
    const rapidxml::xml_node<>* root = parsed.document.first_node();
    if (root == nullptr) return;
    if (recording_text) {
        // A start stores the file name, empty when absent, and clears any earlier error before
        // waking captures.
        if (name_is(root, "orv_record_started")) {
            {
                std::lock_guard lock(capture_mutex_);
                recording_.store(true);
                const char* name = attribute_or_null(root, "filename");
                recording_filename_ = name != nullptr ? name : "";
                recording_error_.clear();
            }
            notify_status();
        } else if (name_is(root, "orv_record_stopped")) {
            {
                std::lock_guard lock(capture_mutex_);
                recording_.store(false);
            }
            notify_status();
        } else if (name_is(root, "orv_recording")) {
            std::lock_guard lock(capture_mutex_);
            // Progress texts update the times without waking captures; an absent attribute sets
            // its time to 0, a malformed one keeps the old value.
            recording_start_.store(decimal_or(attribute_or_null(root, "start_timecode"), recording_start_.load()));
            recording_last_.store(decimal_or(attribute_or_null(root, "last_timecode"), recording_last_.load()));
            recording_frames_.store(decimal_or(attribute_or_null(root, "num_frames"), recording_frames_.load()));
        } else if (name_is(root, "orv_record_error")) {
            {
                std::lock_guard lock(capture_mutex_);
                const char* error = attribute_or_null(root, "error");
                recording_error_ = error != nullptr ? error : "";
            }
            notify_status();
        }
        return;
    }
    if (!name_is(root, "zav_capabilities")) return;
    // A capability counts only when its attribute is "true" in any case; absent or other values
    // give false.
    const auto is_true = [&](const char* name) {
        const char* v = attribute_or_null(root, name);
        return v != nullptr && strcasecmp(v, "true") == 0;
    };
    {
        // Written under capture_mutex_, which get_web_control and the recording queries take to
        // copy the text.
        std::lock_guard lock(capture_mutex_);
        recording_supported_.store(is_true("orv_record"));
        const char* web = attribute_or_null(root, "web_control");
        web_control_ = web != nullptr ? web : "";
        ptz_.store(is_true("orv_ptz"));
        kvm_.store(is_true("orv_kvm"));
    }
    notify_status();
}

void receiver_plugin::metadata_frame(char* text, bool discard, const plugin_metadata_info* info) {
    plugin_callback_scope scope;
    resume_opening();
    if (text == nullptr) {
        // A null text counts as refused unless it was discarded.
        if (!discard) refused_.fetch_add(1);
        return;
    }
    if (discard) {
        std::free(text);
        return;
    }
    try {
        // The text is read for status first and queued afterwards like any other text.
        on_status_text(text);
    } catch (...) {
        // A status text that cannot be taken in changes nothing; the text is still queued.
    }
    try {
        std::unique_lock lock(capture_mutex_);
        metadata_total_.fetch_add(1);
        if (metadata_queue_.size() < plugin_metadata_queue_limit) {
            // The queue takes the text's ownership; its length includes the terminator, and a
            // missing info gives timecode 0.
            metadata_queue_.push_back(
                {static_cast<int32_t>(std::strlen(text) + 1), info != nullptr ? info->timecode : 0, text});
            // Unlocked before notifying so woken captures can take the lock at once.
            lock.unlock();
            capture_condition_.notify_all();
            return;
        }
        // A full queue counts the text as dropped; it is freed below, as it is when push_back
        // throws.
        metadata_dropped_.fetch_add(1);
    } catch (...) {}
    std::free(text);
}

// ---- slot 6: connection ---------------------------------------------------------------------------------

void receiver_plugin::send_opening_messages() {
    // Sent in this order: version, quality, enabled streams, then tally and connection metadata or
    // the parent's state.
    send_to_plugin(version_text_.c_str(), 0);
    if (!quality_text_.empty()) send_to_plugin(quality_text_.c_str(), 0);
    {
        std::lock_guard lock(enabled_streams_mutex_);
        send_to_plugin(enabled_streams_text_.c_str(), 0);
    }
    if (parent_ != nullptr) {
        // The outermost receiver resends its tally and connection metadata through the chain.
        parent_->resend_connection_state(true);
        return;
    }
    {
        std::lock_guard lock(tally_mutex_);
        send_to_plugin(tally_text_.c_str(), 0);
    }
    std::lock_guard lock(connection_metadata_mutex_);
    for (const std::string& text : connection_metadata_) send_to_plugin(text.c_str(), 0);
}

void receiver_plugin::resume_opening() {
    // A relaxed load is enough for the quick check; the exchange below lets only one caller send
    // the opening.
    if (!opening_pending_.load(std::memory_order_relaxed)) return;
    // Without an instance the flag stays set for a later slot call.
    if (instance_.load(std::memory_order_acquire) == nullptr || !opening_pending_.exchange(false)) return;
    try {
        // A connection lost in the meantime sends nothing, and the flag is not set again.
        if (is_connected()) send_opening_messages();
    } catch (...) {}
}

void receiver_plugin::connection_state(bool connected) {
    plugin_callback_scope scope;
    try {
        // Stored before anything is sent, with release order, so texts sent next see the new
        // state.
        connected_.store(connected, std::memory_order_release);
        if (!connected) {
            // A disconnect cancels an opening still waiting for the instance.
            opening_pending_.store(false);
            if (parent_ != nullptr) parent_->resend_connection_state(false);
            return;
        }
        // Each connection restarts the header sequence numbers at 0.
        video_sequence_.store(0);
        audio_sequence_.store(0);
        if (instance_.load(std::memory_order_acquire) == nullptr) {
            opening_pending_.store(true);  // sent at the next slot call, once the instance is known
            return;
        }
        send_opening_messages();
    } catch (...) {}
}

// ---- outgoing ------------------------------------------------------------------------------------------

bool receiver_plugin::send_to_plugin(const char* text, int64_t timecode) {
    void* instance = instance_.load(std::memory_order_acquire);
    // Null or empty text, no instance or no connection returns false and sends nothing.
    if (text == nullptr || text[0] == '\0' || instance == nullptr || !is_connected()) return false;
    try {
        static_cast<ZAV_plugin_interface_v2::recv_interface::recv_instance*>(instance)->send_metadata(text, timecode);
    } catch (...) {
        // The plug-in's failure; the text counts as handed over.
    }
    return true;
}

bool receiver_plugin::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(tally_mutex_);
    // Rebuilt and sent only on first use or a change, so repeated calls with the same state send
    // nothing; this function always returns true.
    if (tally_text_.empty() || on_program != on_program_.load() || on_preview != on_preview_.load()) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, "<zav_tally on_program=\"%s\" on_preview=\"%s\"/>", true_false(on_program),
                      true_false(on_preview));
        tally_text_ = buffer;
        send_to_plugin(tally_text_.c_str(), 0);
    }
    on_program_.store(on_program);
    on_preview_.store(on_preview);
    return true;
}

bool receiver_plugin::set_enabled_streams(const enabled_streams& triple, bool send, bool force) {
    // metadata_only clears video and audio, audio_only clears video, and text is kept; audio_only
    // with {1,1,1} gives "video=false audio=true text=true".
    const enabled_streams wanted = {static_cast<uint8_t>(metadata_only_ || audio_only_ ? 0 : triple[0]),
                                    static_cast<uint8_t>(metadata_only_ ? 0 : triple[1]), triple[2]};
    std::lock_guard lock(enabled_streams_mutex_);
    const bool changed = wanted != stored_streams_;
    // Unchanged and not forced returns false and keeps the text; forced rebuilds it but still
    // reports whether it changed.
    if (!changed && !force) return false;
    stored_streams_ = wanted;
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "<zav_enabled_streams video=\"%s\" audio=\"%s\" text=\"%s\"/>",
                  true_false(wanted[0] != 0), true_false(wanted[1] != 0), true_false(wanted[2] != 0));
    enabled_streams_text_ = buffer;
    if (send) send_to_plugin(enabled_streams_text_.c_str(), 0);
    return changed;
}

void receiver_plugin::add_connection_metadata(const char* text) {
    // Quality and enabled-stream texts are refused here; they are sent from their own members.
    if (text == nullptr || std::string_view(text).starts_with("<zav_video ") ||
        std::string_view(text).starts_with("<zav_enabled_streams "))
        return;
    // Sent now when possible and kept for every later opening; the same text added twice is kept
    // twice.
    send_to_plugin(text, 0);
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.emplace_back(text);
}

void receiver_plugin::clear_connection_metadata() {
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.clear();
}

// ---- capture -------------------------------------------------------------------------------------------

int receiver_plugin::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                                ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    return capture(video, audio, metadata, timeout_ms, false);
}

int receiver_plugin::capture(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                             ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms, bool planar_float_only) {
    // The deadline is fixed once, so waking early never extends the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(capture_mutex_);
    for (;;) {
        // A status change comes before any frame and is reported once.
        if (status_changed_.exchange(false)) return 100;
        for (;;) {
            // A queue counts only when the caller passed a record for it.
            const size_t v = video != nullptr ? video_queue_.size() : 0;
            const size_t a = audio != nullptr ? audio_queue_.size() : 0;
            const size_t m = metadata != nullptr ? metadata_queue_.size() : 0;
            // The fullest requested queue wins, video then audio then metadata on a tie; with 2
            // video and 3 audio frames, audio goes first. With all queues empty the target of 1 is
            // not reached and the loop waits.
            const size_t target = std::max({v, a, m, size_t{1}});
            if (v >= target) {
                ZAVlib_video_frame_v2_t* f = video_queue_.front();
                video_queue_.pop_front();
                *video = *f;
                lib::memory::allocator<ZAVlib_video_frame_v2_t>().deallocate(f, 1);
                return 1;
            }
            if (a >= target) {
                ZAVlib_audio_frame_v3_t* f = audio_queue_.front();
                audio_queue_.pop_front();
                // For planar-float-only callers other audio is released and the choice is made
                // again from the remaining queues.
                if (planar_float_only && f->fourcc_code != fourcc_FLTp) {
                    release_audio(f);
                    continue;  // the queues are looked at again, metadata included
                }
                *audio = *f;
                lib::memory::allocator<ZAVlib_audio_frame_v3_t>().deallocate(f, 1);
                return 2;
            }
            if (m >= target) {
                const metadata_entry e = metadata_queue_.front();
                metadata_queue_.pop_front();
                // The caller owns the text from here, its length counting the terminator.
                metadata->text_bytes = e.length;
                metadata->timecode = e.timecode;
                metadata->text = e.text;
                return 3;
            }
            break;
        }
        // A zero timeout only polls.
        if (timeout_ms == 0) return 0;
        // UINT32_MAX waits with no deadline; any other timeout ends at the deadline, and each wake
        // checks status and queues again.
        if (timeout_ms == UINT32_MAX) {
            capture_condition_.wait(lock);
        } else {
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            capture_condition_.wait_until(lock, deadline);
        }
    }
}

int receiver_plugin::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                                ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    // The v2 record holds the result; with planar float only, capture drops any other audio before
    // it is chosen.
    ZAVlib_audio_frame_v3_t v3{};
    v3.rate_hz = 48000;
    v3.channels = 2;
    v3.timecode = INT64_MAX;
    v3.fourcc_code = fourcc_FLTp;
    const int result = capture(video, audio != nullptr ? &v3 : nullptr, metadata, timeout_ms, true);
    if (result == 2) {
        audio->rate_hz = v3.rate_hz;
        audio->channels = v3.channels;
        audio->samples = v3.samples;
        audio->timecode = v3.timecode;
        // The planar float buffer is handed over as it is, seen as floats.
        audio->data = reinterpret_cast<float*>(v3.data);
        audio->stride_bytes = v3.stride_bytes;
        audio->metadata = v3.metadata;
        audio->timestamp = v3.timestamp;
    }
    return result;
}

void receiver_plugin::wake_capture() {
    { std::lock_guard lock(capture_mutex_); }
    capture_condition_.notify_all();
}

// ---- queries -------------------------------------------------------------------------------------------

char* receiver_plugin::copy_text(const std::string& text) {
    // An empty string gives null, not an empty text; a result is freed with free, as free_string
    // does.
    if (text.empty()) return nullptr;
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char* receiver_plugin::get_web_control() {
    // Copied under the lock that on_status_text writes these strings under.
    std::lock_guard lock(capture_mutex_);
    return copy_text(web_control_);
}

char* receiver_plugin::recording_get_filename() {
    std::lock_guard lock(capture_mutex_);
    return copy_text(recording_filename_);
}

char* receiver_plugin::recording_get_error() {
    std::lock_guard lock(capture_mutex_);
    return copy_text(recording_error_);
}

bool receiver_plugin::recording_get_times(ZAVlib_recv_recording_time_t* times) {
    if (times == nullptr) return false;
    // The three values are loaded one by one without a lock, so they may come from different
    // progress texts.
    times->frame_count = recording_frames_.load();
    times->start_timecode = recording_start_.load();
    times->last_timecode = recording_last_.load();
    return true;
}

void receiver_plugin::get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) {
    // Each counter is loaded on its own, so the set is not one moment's snapshot.
    if (total != nullptr) *total = {video_total_.load(), audio_total_.load(), metadata_total_.load()};
    if (dropped != nullptr) *dropped = {video_dropped_.load(), audio_dropped_.load(), metadata_dropped_.load()};
}

void receiver_plugin::get_queue(ZAVlib_recv_queue_t* queue) {
    if (queue == nullptr) return;
    // Sizes taken together under the lock, so they match one moment.
    std::lock_guard lock(capture_mutex_);
    *queue = {static_cast<int32_t>(video_queue_.size()), static_cast<int32_t>(audio_queue_.size()),
              static_cast<int32_t>(metadata_queue_.size())};
}

// ---- frees ---------------------------------------------------------------------------------------------

void receiver_plugin::free_video(const ZAVlib_video_frame_t* frame) { shared_.video_allocator.free_v1(frame); }

void receiver_plugin::free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    // Copied so the allocator can take a non-const record; the metadata text is freed even when
    // the buffers are kept.
    ZAVlib_video_frame_v2_t copy = *frame;
    std::free(const_cast<char*>(copy.metadata));
    if (!keep_buffers && copy.data != nullptr) shared_.video_allocator.free(&copy);
}

void receiver_plugin::free_audio(const ZAVlib_audio_frame_t* frame) { shared_.audio_allocator.free_v1(frame); }

void receiver_plugin::free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    std::free(const_cast<char*>(frame->metadata));
    // The v2 record goes to the allocator's own v2 release.
    if (!keep_buffers && frame->data != nullptr) shared_.audio_allocator.free_v2(frame);
}

void receiver_plugin::free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    ZAVlib_audio_frame_v3_t copy = *frame;
    std::free(const_cast<char*>(copy.metadata));
    // The buffer is released only when the caller does not keep it and one was allocated.
    if (!keep_buffers && copy.data != nullptr) shared_.audio_allocator.free(&copy);
}

void receiver_plugin::free_metadata(const ZAVlib_metadata_frame_t* frame) {
    if (frame != nullptr) free_frame_text(frame->text);
}

// For the texts copy_text returned.
void receiver_plugin::free_string(const char* text) { std::free(const_cast<char*>(text)); }

}  // namespace zav::reference::recv
