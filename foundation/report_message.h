// Short tagged diagnostics handed to one process-wide callback: "[tag] message\n". Nothing is
// formatted or written anywhere while no callback is installed; the library itself installs none.
#pragma once

#include <functional>

namespace Processing::ZAV::Plugins::Lib {

using message_callback_type = std::function<void(const char* line)>;

// Replaces (and destroys) the previous callback; waits until no callback is running. An empty callable
// empties the slot. Must not be called from inside a callback.
void set_message_callback(message_callback_type callback);
bool has_message_callback();

// Several threads may run the callback at once: it must be safe to call concurrently. Trailing carriage
// returns and line feeds of the message are replaced by exactly one line feed.
void report_message(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Processing::ZAV::Plugins::Lib
