#include "foundation/report_message.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/string_utils.h"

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

    va_list args;
    va_start(args, format);
    const std::string message = vformat_string(format, args);  // empty for a null format
    va_end(args);
    std::string line;
    line.reserve(message.size() + 8 + (tag != nullptr ? std::strlen(tag) : 0));
    line += '[';
    line += tag != nullptr ? tag : "";
    line += "] ";
    const size_t prefix = line.size();
    // Up to the first NUL, as the formatted C text would end there.
    line.append(message.c_str());
    while (line.size() > prefix && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    line += '\n';
    s.callback(line.c_str());
}

}  // namespace Processing::ZAV::Plugins::Lib
