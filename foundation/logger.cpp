#include "foundation/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/fork_generation.h"
#include "foundation/fork_locks.h"
#include "foundation/lockfree_queue.h"
#include "foundation/process_info.h"
#include "foundation/thread_utils.h"

namespace Processing::ZAV::Config {

namespace Lib = Processing::ZAV::Plugins::Lib;

namespace {

constexpr const char* level_names[] = {"trace", "debug", "info", "warning", "error", "critical", "off", "print"};

constexpr size_t text_capacity = 8192;  // formatted text, terminator included
constexpr size_t line_capacity = 16384;
constexpr uint32_t pool_slots = lockfree_queue::capacity;

// A recycled block for one line's text; one spare byte takes the line feed of a text cut at 8191 bytes.
struct text_block {
    uint32_t length = 0;
    char text[text_capacity + 1];
};

struct log_record {
    int64_t time_ns = 0;
    int32_t level = 0;
    std::shared_ptr<const std::string> name;  // shared, so queuing a line copies no string
    text_block* text = nullptr;
};

// Records in arrival order in one growing ring: once grown, queuing allocates nothing.
class record_ring {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void push(log_record&& r) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(r);
        ++count_;
    }
    log_record pop() {
        log_record r = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return r;
    }

private:
    void grow() {
        std::vector<log_record> bigger(std::max<size_t>(64, slots_.size() * 2));
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }
    std::vector<log_record> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// Recycles text blocks through a lock-free queue, so producers never lock to get one. Every 256th
// return frees its block instead, so a pool that grew in a burst shrinks again; the writer empties it
// while the log is idle.
class text_pool {
public:
    ~text_pool() { clear(); }
    text_block* take() {
        void* cached = nullptr;
        if (queue_.try_pop(cached)) return static_cast<text_block*>(cached);
        return new (std::nothrow) text_block;
    }
    void give(text_block* block) {
        if (block == nullptr) return;
        if ((returns_.fetch_add(1, std::memory_order_relaxed) + 1) % pool_slots == 0 || !queue_.try_push(block)) {
            delete block;
        }
    }
    void clear() {
        void* cached = nullptr;
        while (queue_.try_pop(cached)) delete static_cast<text_block*>(cached);
    }

private:
    lockfree_queue queue_;
    std::atomic<uint32_t> returns_{0};
};

int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

const char* log_level_name(int32_t level) {
    return level >= 0 && level < static_cast<int32_t>(std::size(level_names)) ? level_names[level] : "unknown";
}

bool log_level_from_name(const std::string& name, int32_t& level) {
    for (int32_t i = log_trace; i <= log_off; ++i) {
        if (name == level_names[i]) {
            level = i;
            return true;
        }
    }
    return false;
}

log_settings log_settings::from_config() {
    const config& c = config::global();
    log_settings s;
    s.enable = c.get_bool("zav.log.enable");
    s.level = c.get_string("zav.log.level");
    s.directory = c.get_string("zav.log.dir");
    return s;
}

std::string log_file_path(const std::string& directory) {
    std::string dir = directory.empty() ? Lib::temp_directory() : directory;
    if (dir.back() != '/') dir += '/';
    return dir + "zav_log_" + std::to_string(static_cast<int>(getpid())) + ".txt";
}

// ---------------------------------------------------------------------------------------------------

namespace {
// Writers left in their file's open by their sink's end (see sink::stop), not yet out of it.
std::atomic<int> g_writers_left_opening{0};
}  // namespace

class logger::sink {
public:
    // Made at once; the writer thread opens the file, so no caller waits on the file system. Null only when
    // the sink or its thread cannot be made.
    static std::shared_ptr<sink> start(const std::string& path, const log_settings& settings) {
        // Ended by the process that made it: a forked child keeps it, as its writer is the parent's.
        std::shared_ptr<sink> s(new (std::nothrow) sink(path, settings), end);
        if (!s) return nullptr;
        // While a writer left in its open is still there, the file is known to hang: a new sink stays
        // quiet rather than leave one more thread in that open.
        if (g_writers_left_opening.load(std::memory_order_acquire) > 0) {
            s->state_.store(file_state::failed, std::memory_order_release);
            return s;
        }
        try {
            s->writer_ = std::thread([p = s.get()] { p->run(); });
        } catch (const std::exception&) {
            return nullptr;
        }
        return s;
    }

    // Ends a sink whose writer finished, or is the writer's own last act when it was left to finish.
    ~sink() {
        write_batch();
        if (fd_ >= 0) ::close(fd_);
        pool_.clear();
    }

    const std::string& path() const { return path_; }
    // Opened before a fork that made this process: its writer thread is the parent's.
    bool inherited() const { return owner_.inherited(); }
    // Its file did not open: every line is dropped.
    bool quiet() const { return state_.load(std::memory_order_acquire) == file_state::failed; }

    text_block* take_buffer() { return pool_.take(); }
    void give_buffer(text_block* b) { pool_.give(b); }

    void enqueue(int64_t time_ns, int32_t level, const std::shared_ptr<const std::string>& name, text_block* text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool taking = !stopping_ && state_.load(std::memory_order_relaxed) != file_state::failed;
            if (taking && queue_.size() < max_queued_) {
                queue_.push(log_record{time_ns, level, name, text});
                text = nullptr;
            } else if (taking) {
                ++dropped_;
            }
        }
        if (text == nullptr) {
            wake_.notify_one();
        } else {
            pool_.give(text);
        }
    }

private:
    enum class file_state : uint8_t { opening, open, failed };

    sink(std::string path, const log_settings& settings)
        : path_(std::move(path)),
          batch_(std::max<size_t>(settings.batch_bytes, 1)),
          interval_(std::max<int64_t>(settings.flush_interval.count(), 1) * 1000000),
          open_wait_ns_(std::max<int64_t>(settings.open_wait_at_end.count(), 0) * 1000000),
          max_queued_(std::max<size_t>(settings.max_queued_lines, 1)) {}

    // The shared_ptr's deleter.
    static void end(sink* s) {
        if (s == nullptr) return;
        if (s->inherited()) {
            Lib::keep_inherited(s);
            return;
        }
        if (s->stop()) delete s;
    }

    // Stops the writer; false when it was left to finish on its own (it then deletes the sink).
    bool stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        if (!writer_.joinable()) return true;
        // An open may wait for ever (a FIFO nobody reads, a hung network mount), and this end may be the
        // process's exit: a writer that has been in its open longer than the limit is not waited for.
        while (state_.load(std::memory_order_relaxed) == file_state::opening) {
            int64_t wait_ns = std::max<int64_t>(open_wait_ns_, 1000000);
            if (open_began_ns_ != 0) {
                wait_ns = open_began_ns_ + open_wait_ns_ - Lib::clock_ns();
                if (wait_ns <= 0) {
                    left_to_finish_ = true;
                    g_writers_left_opening.fetch_add(1, std::memory_order_acq_rel);
                    writer_.detach();  // under the lock: the writer cannot end the sink before this
                    return false;
                }
            }
            opened_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
        }
        lock.unlock();
        writer_.join();
        return true;
    }

    void run() {
        Lib::set_thread_name("logger");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_began_ns_ = Lib::clock_ns();
        }
        // O_NOFOLLOW: a symbolic link planted under our file name in a shared directory cannot redirect
        // the log. No O_NONBLOCK: a FIFO's open waits here for its reader, and only this thread waits.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
        std::unique_lock<std::mutex> lock(mutex_);
        fd_ = fd;
        state_.store(fd >= 0 ? file_state::open : file_state::failed, std::memory_order_release);
        opened_.notify_all();
        if (left_to_finish_) g_writers_left_opening.fetch_sub(1, std::memory_order_acq_rel);
        if (fd < 0) {
            // Quiet from now on: what was queued is dropped, as is whatever comes.
            while (!queue_.empty()) pool_.give(queue_.pop().text);
            dropped_ = 0;
            finish(lock);
            return;
        }
        const auto ready = [this] { return !queue_.empty() || stopping_; };
        for (;;) {
            if (!ready()) {
                if (fill_ == 0) {
                    wake_.wait(lock, ready);
                } else if (!wake_.wait_for(lock, std::chrono::nanoseconds(interval_), ready)) {
                    // Idle: the batch goes out, and the cached text blocks are released.
                    lock.unlock();
                    write_batch();
                    pool_.clear();
                    lock.lock();
                    continue;
                }
            }
            if (stopping_) break;
            log_record r = queue_.pop();
            const uint64_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            handle(r, dropped);
            lock.lock();
        }
        // Stopping: everything still queued goes into the batch; the destructor writes it.
        while (!queue_.empty()) {
            log_record r = queue_.pop();
            handle(r, std::exchange(dropped_, 0));
        }
        if (dropped_ > 0) append_drop_notice(wall_clock_ns(), std::exchange(dropped_, 0));
        finish(lock);
    }

    // The writer's last step: a sink whose end did not wait for it is ended here.
    void finish(std::unique_lock<std::mutex>& lock) {
        const bool left = left_to_finish_;
        lock.unlock();
        if (left) delete this;
    }

    void handle(log_record& r, uint64_t dropped) {
        if (last_write_ == 0) last_write_ = Lib::clock_ns();
        if (dropped > 0) append_drop_notice(r.time_ns, dropped);
        append_line(r.time_ns, r.name->c_str(), r.level, r.text->text);
        pool_.give(r.text);
        r.text = nullptr;
        if (Lib::clock_ns() - last_write_ >= interval_) write_batch();
    }

    void append_drop_notice(int64_t time_ns, uint64_t dropped) {
        char text[96];
        std::snprintf(text, sizeof text, "%llu lines dropped: the log queue was full\n",
                      static_cast<unsigned long long>(dropped));
        append_line(time_ns, "logger", log_warning, text);
    }

    void append_line(int64_t time_ns, const char* name, int32_t level, const char* text) {
        const time_t seconds = static_cast<time_t>(time_ns / 1000000000);
        if (seconds != time_text_seconds_ || time_text_[0] == 0) {
            tm local{};
            localtime_r(&seconds, &local);
            if (std::strftime(time_text_, sizeof time_text_, "%Y-%m-%d %H:%M:%S", &local) == 0) time_text_[0] = 0;
            time_text_seconds_ = seconds;
        }
        const long ms = static_cast<long>((time_ns / 1000000) % 1000);
        int n = std::snprintf(line_, sizeof line_, "[%s.%03ld] [%s] [%s] %s", time_text_, ms, name,
                              log_level_name(level), text);
        if (n <= 0) return;
        size_t length = std::min(static_cast<size_t>(n), sizeof line_ - 1);
        if (length < static_cast<size_t>(n)) line_[length - 1] = '\n';  // a cut line still ends its line
        const char* p = line_;
        while (length > 0) {
            const size_t piece = std::min(length, batch_.size() - fill_);
            std::memcpy(batch_.data() + fill_, p, piece);
            fill_ += piece;
            p += piece;
            length -= piece;
            if (fill_ == batch_.size()) write_batch();
        }
    }

    void write_batch() {
        size_t done = 0;
        while (done < fill_) {
            const ssize_t n = ::write(fd_, batch_.data() + done, fill_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a failing disk loses this batch; logging goes on
            done += static_cast<size_t>(n);
        }
        fill_ = 0;
        last_write_ = Lib::clock_ns();
    }

    const Lib::fork_owner owner_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;    // the writer waits for lines or the stop
    std::condition_variable opened_;  // the end waits for the file's open
    record_ring queue_;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    int64_t open_began_ns_ = 0;  // 0: the open has not begun
    bool left_to_finish_ = false;
    std::thread writer_;  // detached when left to finish
    // Written under mutex_; read without it by loggers.
    std::atomic<file_state> state_{file_state::opening};

    // The writer's own (and the destructor's after the writer ended).
    int fd_ = -1;
    const std::string path_;
    std::vector<char> batch_;
    size_t fill_ = 0;
    const int64_t interval_;
    const int64_t open_wait_ns_;
    int64_t last_write_ = 0;
    const size_t max_queued_;
    time_t time_text_seconds_ = 0;
    char time_text_[8192] = {};
    char line_[line_capacity] = {};

    text_pool pool_;
};

// ---------------------------------------------------------------------------------------------------

namespace {

struct process_state {
    std::mutex registry_mutex;
    std::map<std::string, std::weak_ptr<logger>> registry;
    std::mutex sink_mutex;
    std::weak_ptr<logger::sink> current_sink;
};

// Never destroyed: loggers released during static destruction still find it.
process_state& state() {
    static process_state* const s = new process_state;
    return *s;
}

std::mutex& logger_registry_lock() { return state().registry_mutex; }
std::mutex& logger_sink_lock() { return state().sink_mutex; }

// Both are held briefly and never across a wait on the file system or the network: a logger is made
// outside the registry lock (its making reads the configuration, whose first load may wait), and a sink
// is made at once under the sink lock (its writer opens the file). So a fork holds both, and a forked
// child can make its loggers.
[[maybe_unused]] const bool logger_registry_forks =
    Lib::hold_lock_across_fork<logger_registry_lock>(Lib::fork_lock_rank::logger_registry);
[[maybe_unused]] const bool logger_sink_forks =
    Lib::hold_lock_across_fork<logger_sink_lock>(Lib::fork_lock_rank::logger_sink);

}  // namespace

std::shared_ptr<logger> logger::get(const std::string& name, bool* existed) {
    process_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.registry_mutex);
        const auto found = s.registry.find(name);
        if (found != s.registry.end()) {
            if (std::shared_ptr<logger> live = found->second.lock()) {
                if (existed != nullptr) *existed = true;
                return live;
            }
        }
    }
    auto created = std::make_shared<logger>(name);
    std::shared_ptr<logger> theirs;  // made by another thread meanwhile
    {
        std::lock_guard<std::mutex> lock(s.registry_mutex);
        std::weak_ptr<logger>& slot = s.registry[name];
        theirs = slot.lock();
        if (!theirs) slot = created;
    }
    if (existed != nullptr) *existed = theirs != nullptr;
    return theirs ? theirs : created;  // an unused one of ours ends here, outside the lock
}

logger::logger(const std::string& name) : logger(name, log_settings::from_config()) {}

logger::logger(const std::string& name, const log_settings& settings)
    : name_(std::make_shared<const std::string>(name)) {
    if (!settings.enable) return;
    int32_t level = log_info;
    if (log_level_from_name(settings.level, level)) threshold_ = level;

    process_state& s = state();
    std::shared_ptr<sink> quiet;  // a sink whose file did not open; released outside the lock
    std::lock_guard<std::mutex> lock(s.sink_mutex);
    sink_ = s.current_sink.lock();
    if (sink_ && !sink_->quiet()) return;
    // None, or its file did not open (the directory may exist by now): a new sink tries again.
    quiet = std::move(sink_);
    sink_ = sink::start(log_file_path(settings.directory), settings);
    if (sink_) s.current_sink = sink_;
}

logger::~logger() = default;

bool logger::is_enabled(int32_t level) const {
    // A forked child's lines through the sink it inherited would wait in its queue for ever.
    return sink_ != nullptr && level >= threshold_ && !sink_->inherited() && !sink_->quiet();
}

void logger::printf(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void logger::vlog(int32_t level, const char* format, va_list args) {
    if (!is_enabled(level) || format == nullptr) return;
    const int64_t now = wall_clock_ns();
    text_block* block = sink_->take_buffer();
    if (block == nullptr) return;
    const int n = std::vsnprintf(block->text, text_capacity, format, args);
    if (n <= 0) {
        sink_->give_buffer(block);
        return;
    }
    size_t length = std::min(static_cast<size_t>(n), text_capacity - 1);
    if (block->text[length - 1] != '\n') block->text[length++] = '\n';
    block->text[length] = '\0';
    block->length = static_cast<uint32_t>(length);
    sink_->enqueue(now, level, name_, block);
}

std::string logger::file_path() const { return sink_ && !sink_->quiet() ? sink_->path() : std::string(); }

}  // namespace Processing::ZAV::Config
