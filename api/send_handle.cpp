// Making and ending the object behind a send or routing handle.
#include "api/send_handle.h"

#include <utility>

zavlib_send_handle_impl::zavlib_send_handle_impl(std::unique_ptr<zavlib_send_context> c)
    : context(std::move(c)), road(*context) {}

void zavlib_send_handle_impl::shut_down() {
    context->stop_calls();
    road.flush_async();
    context->end_sender();  // frames the sender still held are released now: their completions are queued
    road.finish_completions();
}

zavlib_send_handle_impl* create_send_handle(const ZAVlib_send_create_t* settings, const char* json, bool routing) {
    std::unique_ptr<zavlib_send_context> context = create_send_context(settings, json, routing);
    if (!context) return nullptr;
    return new zavlib_send_handle_impl(std::move(context));
}
