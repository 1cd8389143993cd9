#include "foundation/library_context.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/config.h"
#include "foundation/fork_locks.h"

namespace {

std::mutex& context_lock() {
    static std::mutex m;
    return m;
}
std::weak_ptr<zavlib_init::context>& current_context() {
    static std::weak_ptr<zavlib_init::context> weak;
    return weak;
}

struct end_work {
    std::mutex mutex;
    std::vector<void (*)()> finishers;
};
end_work& at_context_end() {
    // Never destroyed: a context held by a static (ZAVlib_initialize's holder) can end during the
    // process's exit, after function statics are gone.
    static end_work& work = *new end_work;
    return work;
}

std::mutex& end_work_lock() { return at_context_end().mutex; }

// Both are held only briefly (a context's making takes no lock a fork waits for: the configuration is
// loaded before), so a fork holds them and a forked child can start and end the library.
[[maybe_unused]] const bool context_lock_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<context_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::library_context);
[[maybe_unused]] const bool end_work_lock_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<end_work_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::context_end_work);

}  // namespace

void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

zavlib_init::context::context() : network_(Processing::ZAV::Plugins::Lib::network::details::network_init_acquire()) {
    Processing::ZAV::Config::config::global();
    raise_open_files_limit();
}

zavlib_init::context::~context() {
    std::vector<void (*)()> finishers;
    {
        std::lock_guard<std::mutex> guard(at_context_end().mutex);
        finishers = at_context_end().finishers;
    }
    for (void (*finish)() : finishers) finish();
}

void zavlib_init::context::at_end(void (*finish)()) {
    if (finish == nullptr) return;
    std::lock_guard<std::mutex> guard(at_context_end().mutex);
    auto& finishers = at_context_end().finishers;
    if (std::find(finishers.begin(), finishers.end(), finish) == finishers.end()) finishers.push_back(finish);
}

std::shared_ptr<zavlib_init::context> zavlib_init::context::instance() {
    // Load the configuration before taking the context lock: the first load may wait on name
    // resolution of discovery servers, and holders on other threads need not wait behind it.
    Processing::ZAV::Config::config::global();
    std::lock_guard<std::mutex> guard(context_lock());
    if (auto live = current_context().lock()) return live;
    auto fresh = std::make_shared<context>();
    current_context() = fresh;
    return fresh;
}

bool zavlib_init::context::is_alive() {
    std::lock_guard<std::mutex> guard(context_lock());
    return !current_context().expired();
}
