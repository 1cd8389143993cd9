#include "foundation/report_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Processing::ZAV::Plugins::Lib {

namespace {

// Lives until process exit, so threads still reporting during static destruction find it.
struct callback_slot {
    std::shared_mutex lock;
    message_callback_type callback;
    std::atomic<bool> installed{false};
};

callback_slot& slot() {
    static callback_slot* const s = new callback_slot;
    return *s;
}

}  // namespace

void set_message_callback(message_callback_type callback) {
    callback_slot& s = slot();
    message_callback_type old;
    {
        std::unique_lock<std::shared_mutex> lock(s.lock);
        old.swap(s.callback);
        s.callback = std::move(callback);
        s.installed.store(static_cast<bool>(s.callback), std::memory_order_release);
    }
    // The previous callable is destroyed outside the lock.
}

bool has_message_callback() { return slot().installed.load(std::memory_order_acquire); }

void report_message(const char* tag, const char* format, ...) {
    callback_slot& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) return;
    std::shared_lock<std::shared_mutex> lock(s.lock);
    if (!s.callback) return;
    if (tag == nullptr) tag = "";
    if (format == nullptr) format = "";

    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int measured = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    const size_t message_length = measured > 0 ? static_cast<size_t>(measured) : 0;
    const size_t tag_length = std::strlen(tag);
    const size_t size = message_length + tag_length + 5;  // "[", "] ", line feed, NUL

    char small[512];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    if (size > sizeof small) {
        large.reset(new (std::nothrow) char[size]);
        if (!large) {
            va_end(args);
            return;
        }
        buffer = large.get();
    }
    std::memset(buffer, 0, size);
    buffer[0] = '[';
    std::memcpy(buffer + 1, tag, tag_length);
    buffer[tag_length + 1] = ']';
    buffer[tag_length + 2] = ' ';
    const size_t prefix = tag_length + 3;
    if (message_length > 0) std::vsnprintf(buffer + prefix, message_length + 1, format, args);
    va_end(args);

    size_t end = prefix + std::strlen(buffer + prefix);
    while (end > prefix && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n')) --end;
    buffer[end] = '\n';
    buffer[end + 1] = '\0';
    s.callback(buffer);
}

}  // namespace Processing::ZAV::Plugins::Lib
