// A logger of its own that writes to a fresh temp directory and flushes every 10 ms, for tests that read
// back what the code under test logged. The directory goes with the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/logger.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {

// A logger writing into the given directory, flushed every 10 ms; for a test that owns the directory
// (a forked child, say) and releases the logger itself before reading the file.
inline std::shared_ptr<Processing::ZAV::Config::logger> make_file_logger(const std::string& name,
                                                                         const std::string& directory) {
    Processing::ZAV::Config::log_settings settings;
    settings.enable = true;
    settings.directory = directory;
    settings.flush_interval = std::chrono::milliseconds(10);
    return std::make_shared<Processing::ZAV::Config::logger>(name, settings);
}

class file_logger {
public:
    explicit file_logger(const std::string& name) {
        if (directory_.path().empty()) return;
        logger_ = make_file_logger(name, directory_.path());
        path_ = logger_->file_path();
    }

    // Null when the directory could not be made.
    const std::shared_ptr<Processing::ZAV::Config::logger>& logger() const { return logger_; }
    // Empty when nothing can be logged.
    const std::string& path() const { return path_; }
    // What was written so far.
    std::string text() const { return path_.empty() ? std::string() : read_file(path_); }

private:
    temp_dir directory_;
    std::shared_ptr<Processing::ZAV::Config::logger> logger_;
    std::string path_;
};

}  // namespace zav::testing
