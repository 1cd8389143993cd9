// The interfaces between the library and plug-in libraries: what a plug-in exports, the find, receive
// and send interfaces it may offer, the callbacks it calls back into, and the records that cross them.
// C++ only: a plug-in is built against the same standard library and these declarations, since the
// entry point hands over a std::shared_ptr.
//
// Every interface is a table of virtual operations in a fixed slot order (declaration order); none but
// ZAV_recv_callbacks has a virtual destructor, and each of the others has a protected non-virtual one,
// so nothing can delete an object through these pointers. Texts are NUL-terminated 8-bit strings.
//
// Calling rules:
// - A plug-in is loaded by its entry point `zav_plugin_v2` (ZAV_plugin_entry_t). The entry point runs
//   while the library holds its plug-in host lock: it must not use the library (no handler, finder or
//   receiver of its own).
// - `release_sources` runs on the thread that got the array from `get_sources`.
// - A plug-in makes no calls to a listener after `remove_listener` has returned, none to a receive
//   instance's callbacks after `destroy_instance` has returned, and none to a send instance's callbacks
//   after `free_instance` has returned. Completions of frames already handed over are the exception:
//   each is called exactly once, also after `free_instance`.
// - A plug-in must not let an exception leave any of its operations; the library counts one as a
//   failure, but nothing it does afterwards can be relied on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zav/zav_records.h"

struct ZAV_recv_callbacks;
struct ZAV_plugin_send_create_t;

// One listed source: the layout of ZAVlib_source_t (name, then URL); neither may be null.
struct ZAV_plugin_source_t {
    const char* name;
    const char* url;
};

// What a receiver hands the plug-ins when it asks one of them to serve a source.
struct ZAV_plugin_recv_create_t {
    const char* source_name;
    const char* source_url;
    ZAV_recv_callbacks* callbacks;
    int32_t version;  // the library passes 1
    void* reserved0;  // the library passes null
    void* reserved1;
};

// Called once for each frame handed to a send instance, when the frame is no longer needed.
class ZAV_send_async_completion {
public:
    virtual void completed() = 0;

protected:
    ~ZAV_send_async_completion() = default;
};

class ZAV_plugin_interface_v2 {
public:
    class find_interface {
    public:
        class find_changed_interface {
        public:
            // The sources of the find interface listened to have changed. May be called on any thread.
            virtual void on_changed() = 0;

        protected:
            ~find_changed_interface() = default;
        };

        virtual void add_listener(find_changed_interface* listener) = 0;
        virtual void remove_listener(find_changed_interface* listener) = 0;
        // Null (count 0) when nothing is listed; otherwise an array that stays valid and unchanged
        // until release_sources, which the caller then calls once, on the same thread.
        virtual const ZAV_plugin_source_t* get_sources(uint32_t* count) = 0;
        virtual void release_sources() = 0;

    protected:
        ~find_interface() = default;
    };

    class recv_interface {
    public:
        // What a created instance handle points at.
        class recv_instance {
        public:
            // The text becomes the receiver's outgoing metadata.
            virtual void send_metadata(const char* text, int64_t timecode) = 0;

        protected:
            ~recv_instance() = default;
        };

        virtual bool create_instance(void** instance, const ZAV_plugin_recv_create_t* settings) = 0;
        virtual void destroy_instance(void* instance) = 0;

    protected:
        ~recv_interface() = default;
    };

    class send_interface {
    public:
        // One send instance. The frame records are agreed between the owner and the plug-ins; the
        // library reads only the video record's stream number, a signed 32-bit value at byte 12 (0 the
        // first video stream, 1 the second). A record stays valid until its completion was called.
        class send_inst_interface {
        public:
            virtual void send_video(const void* frame, ZAV_send_async_completion* completion) = 0;
            virtual void send_audio(const void* frame, ZAV_send_async_completion* completion) = 0;
            virtual void send_metadata(const void* frame, ZAV_send_async_completion* completion) = 0;

        protected:
            ~send_inst_interface() = default;
        };

        // How a send instance reports to its owner.
        class send_data_callbacks_type {
        public:
            virtual void notify(uintptr_t value) = 0;
            virtual void flags_changed(bool first, bool second) = 0;
            virtual void wanted_changed(bool video_0, bool video_1, bool audio) = 0;

        protected:
            ~send_data_callbacks_type() = default;
        };

        virtual bool create_instance(send_inst_interface** instance, const ZAV_plugin_send_create_t* settings) = 0;
        virtual void free_instance(send_inst_interface* instance) = 0;

    protected:
        ~send_interface() = default;
    };

    virtual bool is_valid() = 0;
    virtual recv_interface* get_recv_interface() = 0;
    virtual send_interface* get_send_interface() = 0;
    virtual find_interface* get_find_interface() = 0;
    virtual void* get_interface(uintptr_t interface_id) = 0;

protected:
    ~ZAV_plugin_interface_v2() = default;
};

// What an owner hands the plug-ins when it asks them for send instances.
struct ZAV_plugin_send_create_t {
    const void* sender;  // the sender's description, opaque to the library
    ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type* callbacks;  // required
};

class ZAV_plugin_interface_v2_ex : public ZAV_plugin_interface_v2 {
public:
    virtual bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) = 0;
    virtual void* get_interface_by_name(const char* name, uintptr_t interface_id) = 0;

protected:
    ~ZAV_plugin_interface_v2_ex() = default;
};

// The entry point a plug-in library exports as `zav_plugin_v2`. On success it stores its interface,
// and the owner keeping it alive, in the handle and returns true. The owner may be empty: the interface
// then lives as long as the library stays loaded.
extern "C" {
typedef bool ZAV_plugin_entry_t(std::shared_ptr<ZAV_plugin_interface_v2_ex>* plugin);
}
inline constexpr const char* ZAV_plugin_entry_name = "zav_plugin_v2";

// The format of a video frame a receive plug-in is about to deliver (byte offsets fixed).
struct plugin_video_format {
    uint32_t reserved0;
    uint32_t data_size;  // compressed data size
    uint32_t fourcc;
    int32_t width;
    int32_t height;
    uint32_t reserved1;
    int32_t rate_num;
    int32_t rate_den;
    float aspect;
    int32_t field_type;  // 1 field 0, 2 field 1, 3 interleaved, anything else progressive
    int64_t timecode;
    int64_t timestamp;
    int32_t stream_kind;  // 1 full quality, anything else the low-quality stream
    uint8_t reserved2[12];
    const char* metadata;
};
static_assert(offsetof(plugin_video_format, data_size) == 4);
static_assert(offsetof(plugin_video_format, fourcc) == 8);
static_assert(offsetof(plugin_video_format, width) == 12);
static_assert(offsetof(plugin_video_format, height) == 16);
static_assert(offsetof(plugin_video_format, rate_num) == 24);
static_assert(offsetof(plugin_video_format, rate_den) == 28);
static_assert(offsetof(plugin_video_format, aspect) == 32);
static_assert(offsetof(plugin_video_format, field_type) == 36);
static_assert(offsetof(plugin_video_format, timecode) == 40);
static_assert(offsetof(plugin_video_format, timestamp) == 48);
static_assert(offsetof(plugin_video_format, stream_kind) == 56);
static_assert(offsetof(plugin_video_format, metadata) == 72);
static_assert(sizeof(plugin_video_format) == 80);

// The format of an audio frame a receive plug-in is about to deliver (byte offsets fixed).
struct plugin_audio_format {
    uint32_t reserved0;
    uint32_t data_size;  // compressed data size
    uint32_t fourcc;
    int32_t samples;  // per channel
    int32_t channels;
    int32_t sample_rate;
    int64_t timecode;
    int64_t timestamp;
    const char* metadata;
};
static_assert(offsetof(plugin_audio_format, data_size) == 4);
static_assert(offsetof(plugin_audio_format, fourcc) == 8);
static_assert(offsetof(plugin_audio_format, samples) == 12);
static_assert(offsetof(plugin_audio_format, channels) == 16);
static_assert(offsetof(plugin_audio_format, sample_rate) == 20);
static_assert(offsetof(plugin_audio_format, timecode) == 24);
static_assert(offsetof(plugin_audio_format, timestamp) == 32);
static_assert(offsetof(plugin_audio_format, metadata) == 40);
static_assert(sizeof(plugin_audio_format) == 48);

// The length and timecode of a metadata text a receive plug-in is about to deliver.
struct plugin_metadata_info {
    uint32_t reserved0;
    int32_t length;
    int64_t timecode;
};
static_assert(offsetof(plugin_metadata_info, length) == 4);
static_assert(offsetof(plugin_metadata_info, timecode) == 8);

// What a receive plug-in delivers to: frame buffers are asked for (slots 0-2), filled and handed back
// (slots 3-5); slot 6 reports the connection. Called from the plug-in's own threads until the instance's
// destroy_instance has returned.
// - Every record from allocate_video or allocate_audio goes back exactly once through video_frame or
//   audio_frame (with discard set when unused), also when it came without a buffer; a text from
//   allocate_metadata goes back through metadata_frame. A plug-in writes only within the buffer given:
//   for "H264", "HEVC", "A264", "AEVC" and AAC (255) that is 44 header bytes plus the data size it
//   asked for, its own flags, data size and extra size at bytes 24, 28 and 32; otherwise the picture or
//   planar-float channels in the FourCC and stride it was told.
// - The library sends texts to the instance (send_metadata) while holding locks that connection_state
//   takes: a plug-in must not call slots 0-6 from inside its instance's send_metadata, nor wait there
//   for a thread that does.
struct ZAV_recv_callbacks {
    virtual ZAVlib_video_frame_v2_t* allocate_video(const plugin_video_format* format, int32_t* fourcc,
                                                    int32_t* stride_or_size, uint8_t** data) = 0;
    virtual ZAVlib_audio_frame_v3_t* allocate_audio(const plugin_audio_format* format, int32_t* fourcc,
                                                    int32_t* stride_or_size, uint8_t** data) = 0;
    virtual void allocate_metadata(const plugin_metadata_info* info, char** text) = 0;
    virtual void video_frame(ZAVlib_video_frame_v2_t* frame, bool discard, const plugin_video_format* format) = 0;
    virtual void audio_frame(ZAVlib_audio_frame_v3_t* frame, bool discard, const plugin_audio_format* format) = 0;
    virtual void metadata_frame(char* text, bool discard, const plugin_metadata_info* info) = 0;
    virtual void connection_state(bool connected) = 0;
    virtual void ignored_notification(int64_t) {}
    virtual ~ZAV_recv_callbacks() = default;
};
