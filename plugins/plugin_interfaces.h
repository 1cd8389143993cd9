// The interfaces that plug-in libraries and the library's own plug-in users speak: the plug-in
// interface and its extension, the find interface with its change listener, the receive interface
// with its instance, and the records that cross them. Every interface is a table of pure virtual
// operations in a fixed slot order and has no virtual destructor: nobody deletes through these
// pointers. Texts are NUL-terminated 8-bit strings.
#pragma once

#include <cstdint>
#include <memory>

struct ZAV_recv_callbacks;

// One listed source: the layout of ZAVlib_source_t (name, then URL); neither is null.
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

class ZAV_plugin_interface_v2 {
public:
    class find_interface {
    public:
        class find_changed_interface {
        public:
            // The sources of the find interface listened to have changed.
            virtual void on_changed() = 0;
        };

        virtual void add_listener(find_changed_interface* listener) = 0;
        virtual void remove_listener(find_changed_interface* listener) = 0;
        // Null (count 0) when nothing is listed; otherwise an array that stays valid and unchanged
        // until release_sources, which the caller then calls once, on the same thread.
        virtual const ZAV_plugin_source_t* get_sources(uint32_t* count) = 0;
        virtual void release_sources() = 0;
    };

    class recv_interface {
    public:
        // What a created instance handle points at.
        class recv_instance {
        public:
            // The text becomes the receiver's outgoing metadata.
            virtual void send_metadata(const char* text, int64_t timecode) = 0;
        };

        virtual bool create_instance(void** instance, const ZAV_plugin_recv_create_t* settings) = 0;
        virtual void destroy_instance(void* instance) = 0;
    };

    class send_interface;

    virtual bool is_valid() = 0;
    virtual recv_interface* get_recv_interface() = 0;
    virtual send_interface* get_send_interface() = 0;
    virtual find_interface* get_find_interface() = 0;
    virtual void* get_interface(uintptr_t interface_id) = 0;
};

class ZAV_plugin_interface_v2_ex : public ZAV_plugin_interface_v2 {
public:
    virtual bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) = 0;
    virtual void* get_interface_by_name(const char* name, uintptr_t interface_id) = 0;
};
