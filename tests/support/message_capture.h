// Installs a report_message callback for the life of a test and keeps the delivered lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/report_message.h"

namespace zav::testing {

class message_capture {
public:
    message_capture() {
        Processing::ZAV::Plugins::Lib::set_message_callback([this](const char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~message_capture() { Processing::ZAV::Plugins::Lib::set_message_callback({}); }
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // True when a delivered line contains `part`.
    bool has_line(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zav::testing
