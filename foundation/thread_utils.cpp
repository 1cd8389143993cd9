/*
 * Lets the calling thread name itself and pick a scheduling priority. set_thread_priority reads
 * the policy of freshly initialised default attributes, asks the system for that policy's priority
 * range, and maps the level through thread_priority_for_level before applying it.
 */
#include "foundation/thread_utils.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "foundation/report_message.h"

namespace Processing::ZAV::Plugins::Lib {

bool set_thread_name(const char* name) {
    if (name == nullptr) return false;
    report_message("THREAD", "Name=%s", name);
    return pthread_setname_np(pthread_self(), name) == 0;
}

int32_t thread_priority_for_level(int32_t level, int32_t min, int32_t max) {
    // 64-bit intermediate: a level far outside -100..100 must clamp, not overflow.
    const int64_t p = min + (static_cast<int64_t>(max - min) * (static_cast<int64_t>(level) + 100) + 100) / 200;
    // Example: level 0 with min 1 and max 99 gives 1 + (98 * 100 + 100) / 200 = 1 + 49 = 50; level
    // 200 gives 148, which is clamped to 99.
    return static_cast<int32_t>(std::clamp<int64_t>(p, min, max));
}

void set_thread_priority(int32_t level) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        report_message("THREAD", "Can't create thread attributes");
        return;
    }
    int policy = 0;
    if (pthread_attr_getschedpolicy(&attr, &policy) != 0) {
        pthread_attr_destroy(&attr);
        return;
    }
    const int max = sched_get_priority_max(policy);
    const int min = sched_get_priority_min(policy);
    if (max <= min || max <= 0) {
        report_message("THREAD", "Can't change thread priority because there is no priority range.");
    } else {
        sched_param param{};
        param.sched_priority = thread_priority_for_level(level, min, max);
        if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
            report_message("THREAD", "Failure to set the thread priority level");
        }
    }
    // Reached on both branches, so the attributes are destroyed whether or not the priority
    // changed.
    pthread_attr_destroy(&attr);
}

}  // namespace Processing::ZAV::Plugins::Lib
