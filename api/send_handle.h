// What a send or routing handle points at: the handle's context (its sender and the state kept between
// calls, send_context.h) and the road along which its frames leave (send_road.h), made and ended
// together. The send calls take frames to the road and everything else to the context; destroy takes the
// two down in order.
#pragma once

#include <memory>

#include "api/send_context.h"
#include "api/send_road.h"
#include "zav/zav_send.h"

class zavlib_send_handle_impl {
public:
    explicit zavlib_send_handle_impl(std::unique_ptr<zavlib_send_context> c);
    zavlib_send_handle_impl(const zavlib_send_handle_impl&) = delete;
    zavlib_send_handle_impl& operator=(const zavlib_send_handle_impl&) = delete;

    // The destroy call's steps before the destructor: no new calls, nothing in flight, the source
    // unregistered and the sender ended, then every completion still owed is run.
    void shut_down();

    // Declared in this order: the road (its workers and completions) ends before the context it uses.
    std::unique_ptr<zavlib_send_context> context;
    zavlib_send_road road;
};

// A handle of the send family (routing false) or the routing family; null when it cannot be made.
zavlib_send_handle_impl* create_send_handle(const ZAVlib_send_create_t* settings, const char* json, bool routing);

inline zavlib_send_handle_impl* send_handle_impl_of(ZAVlib_send_handle_t handle) {
    return reinterpret_cast<zavlib_send_handle_impl*>(handle);
}
