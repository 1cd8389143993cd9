/*
 * Charges reads against message and byte buckets that start full, refill with elapsed time up to
 * their bursts, and may go negative.
 */
#include "discovery/read_pacer.h"

#include <algorithm>
#include <cmath>

namespace zav::reference::mdns {

read_pacer::read_pacer(const read_pace& pace) : pace_(pace), messages_(pace.message_burst), bytes_(pace.byte_burst) {}

int64_t read_pacer::charge(uint64_t messages, uint64_t bytes, int64_t now_ns) {
    if (started_ && now_ns > last_ns_) {
        const double seconds = static_cast<double>(now_ns - last_ns_) / 1e9;
        messages_ = std::min(pace_.message_burst, messages_ + seconds * pace_.messages_per_second);
        bytes_ = std::min(pace_.byte_burst, bytes_ + seconds * pace_.bytes_per_second);
    }
    started_ = true;
    last_ns_ = std::max(last_ns_, now_ns);
    messages_ -= static_cast<double>(messages);
    bytes_ -= static_cast<double>(bytes);
    // The longer of the two debts decides.
    const double wait = std::max({0.0, -messages_ / pace_.messages_per_second, -bytes_ / pace_.bytes_per_second});
    // Example at the default pace: a first read of 40 MiB leaves bytes_ at -8 MiB, so the wait is
    // 8 / 4 = 2 s, returned as 2000000000 ns.
    return static_cast<int64_t>(std::ceil(wait * 1e9));
}

}  // namespace zav::reference::mdns
