// The sender of the end-to-end benchmarks: the zav_send_pattern example (1080p60 bars, a tone and
// metadata) started with posix_spawn, so the two sides share nothing but loopback and no fork happens
// once threads exist. Its lifetime is bounded (--seconds 60) in case the benchmark is killed mid-case.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zav_bench {

class sender_process {
public:
    // Starts zav_send_pattern and reads its full source name; error() says why when it did not start.
    sender_process(const std::string& name, const std::string& config) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string program = ZAV_E2E_SENDER;
        // --seconds bounds a sender left behind when this program is killed mid-case.
        std::vector<std::string> args = {program, "--name", name, "--config", config, "--seconds", "60"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            error_ = "cannot start " + program;
            return;
        }
        output_ = fdopen(fds[0], "r");
        char line[512];
        if (output_ && fgets(line, sizeof line, output_) && std::strncmp(line, "source: ", 8) == 0) {
            source_ = line + 8;
            while (!source_.empty() && (source_.back() == '\n' || source_.back() == '\r')) source_.pop_back();
            // Keeps the pipe from filling with the once-a-second connection counts.
            drain_ = std::thread([f = output_] {
                char rest[512];
                while (fgets(rest, sizeof rest, f)) {}
            });
        } else {
            error_ = "the sender did not start (name taken?)";
        }
    }
    ~sender_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (output_) fclose(output_);
    }
    const std::string& error() const { return error_; }
    const std::string& source() const { return source_; }
    pid_t pid() const { return pid_; }
    // User plus system CPU time of the sender so far, in seconds.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos) return 0;
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::thread drain_;
    std::string source_, error_;
};

}  // namespace zav_bench
