// Named loggers writing through one process-wide sink. A caller formats its text into a recycled
// buffer and queues it; the sink's "logger" thread formats the lines and writes them to
// "zav_log_<pid>.txt" in batches, so logging never waits for the disk. Logging is off unless
// "zav.log.enable" is true; "zav.log.level" sets the threshold and "zav.log.dir" the directory
// (default the temp directory).
//
// Nothing that makes a logger waits on the file system: the sink is made at once and its writer thread
// opens the file (a FIFO nobody reads or a hung network mount may hold that open for ever), so a fork,
// which takes the locks a logger is made under, never waits for an open either. Lines logged meanwhile
// queue, bounded as ever. A file that does not open makes the sink quiet: its lines are dropped, its
// loggers are then disabled and name no file, and the next logger made tries a sink of its own.
//
// The sink's end (its last logger's release, at the process's exit say) waits at most `open_wait_at_end`
// for a writer still in its open. Past that the writer is left to finish on its own: should the open
// return while the process lives, it writes the lines it holds and ends the sink. Until it returns, new
// sinks are quiet, so a hung file holds one thread, not one per sink.
//
// Fork: the sink and its writer are the parent's. A forked child writes nothing through the sink it
// inherited, and its end there (the last logger's release, e.g. a static one at exit) neither joins the
// absent writer nor writes the parent's pending lines: the sink is kept as it is.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Processing::ZAV::Config {

// Log levels; a line is written when its level is at least the logger's threshold.
inline constexpr int32_t log_trace = 0;
inline constexpr int32_t log_debug = 1;
inline constexpr int32_t log_info = 2;
inline constexpr int32_t log_warning = 3;
inline constexpr int32_t log_error = 4;
inline constexpr int32_t log_critical = 5;
inline constexpr int32_t log_off = 6;
inline constexpr int32_t log_print = 7;

// The name printed for a level ("trace" ... "print"; "unknown" outside 0-7).
const char* log_level_name(int32_t level);
// Threshold for a configured level name, "trace" to "off"; false for anything else.
bool log_level_from_name(const std::string& name, int32_t& level);

// What a logger is built from. from_config() reads the process-wide configuration; tests build their
// own, with short flush intervals.
struct log_settings {
    bool enable = false;
    std::string level = "info";
    std::string directory;  // empty: the temp directory
    // The sink writes its batch when it is full, when this long has passed since the last write, and
    // after this long without new lines. Taken from the logger that creates the sink.
    std::chrono::milliseconds flush_interval{5000};
    size_t batch_bytes = 1048576;
    // Lines queued for the writer beyond this many are dropped and counted; the count is written to
    // the log when the writer catches up, so memory stays bounded when producers outrun the disk.
    size_t max_queued_lines = 4096;
    // How long the sink's end waits for a writer that has been in the file's open since; past it, the
    // writer is left to finish on its own.
    std::chrono::milliseconds open_wait_at_end{1000};

    static log_settings from_config();
};

// directory (with a '/' ensured; empty = temp directory) + "zav_log_<pid>.txt".
std::string log_file_path(const std::string& directory);

class logger {
public:
    class sink;

    // The logger of that name, shared while anyone holds it; *existed tells whether it already existed.
    static std::shared_ptr<logger> get(const std::string& name, bool* existed = nullptr);

    explicit logger(const std::string& name);
    logger(const std::string& name, const log_settings& settings);
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    bool is_enabled(int32_t level) const;
    // printf-style; a line feed is added unless the text ends in one. Texts over 8191 bytes are cut.
    void printf(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(int32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    const std::string& name() const { return *name_; }
    int32_t threshold() const { return threshold_; }
    // The file this logger writes to (perhaps still opening); empty when it is silent.
    std::string file_path() const;

private:
    std::shared_ptr<const std::string> name_;
    int32_t threshold_ = log_info;
    std::shared_ptr<sink> sink_;
};

}  // namespace Processing::ZAV::Config
