// Paces a log line whose cause may repeat at frame rate (a caller's malformed frames, a stream that
// turned bad): the first occurrence is logged, then at most one line per interval, and each line learns
// how many occurrences went unsaid since the previous one, so the log shows the fault without being
// flooded by it.
//
// Times are passed in (nanoseconds of the monotonic clock), so the pace is tested without waiting. Not
// thread-safe: the owner's own lock covers it, or one thread uses it. One cause per pacer; a caller with
// several causes keeps one for each, so a second cause is not hidden behind the first.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

class log_pacer {
public:
    static constexpr int64_t default_interval_ns = int64_t{10} * 1000000000;

    explicit log_pacer(int64_t interval_ns = default_interval_ns) : interval_ns_(interval_ns) {}

    // Whether a line is due at now_ns (the first one always is). When due, unsaid is the number of
    // occurrences since the previous line that were not logged; this line stands for them too.
    bool due(int64_t now_ns, uint64_t& unsaid) {
        unsaid = 0;
        if (logged_ && now_ns - last_ns_ < interval_ns_) {
            ++unsaid_;
            return false;
        }
        unsaid = unsaid_;
        unsaid_ = 0;
        logged_ = true;
        last_ns_ = now_ns;
        return true;
    }

    // The occurrences left unsaid, once the interval since the last line has passed at now_ns (0
    // otherwise, or when there are none): a summary line then reports them, and counts as a line. So
    // the count of a cause that stopped is not left waiting for its next occurrence.
    uint64_t overdue(int64_t now_ns) {
        if (unsaid_ == 0 || now_ns - last_ns_ < interval_ns_) return 0;
        const uint64_t unsaid = unsaid_;
        unsaid_ = 0;
        last_ns_ = now_ns;
        return unsaid;
    }

    // The occurrences left unsaid, whatever the interval, once their cause has stopped: a summary line
    // then reports them at once and counts as a line at now_ns, so the cause's return is logged an
    // interval after it (a time far ahead of the clock would silence it for good). 0 when there are
    // none, and the pace is left as it was.
    uint64_t flush(int64_t now_ns) {
        if (unsaid_ == 0) return 0;
        const uint64_t unsaid = unsaid_;
        unsaid_ = 0;
        last_ns_ = now_ns;
        return unsaid;
    }

    void set_interval(int64_t interval_ns) { interval_ns_ = interval_ns; }

private:
    int64_t interval_ns_;
    bool logged_ = false;
    int64_t last_ns_ = 0;
    uint64_t unsaid_ = 0;
};

}  // namespace Processing::ZAV::Plugins::Lib
