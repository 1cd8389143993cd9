/*
 * Builds a private mDNS setup for a test and drives the Avahi tools against it. `start` runs the
 * mdns-sandbox script, reads the bus address and state directory from the KEY=value lines it
 * prints, and launches a reaper shell that tears the setup down if this process dies. `use_bus`
 * points this process's DBUS_SYSTEM_BUS_ADDRESS at that bus, and the destructor restores the old
 * value. `publish` spawns avahi-publish with the sandbox bus in its own environment, and `browse`
 * parses the semicolon-separated lines of avahi-browse. `publish`, `browse` and `use_bus` rely on
 * a successful `start` having filled in the bus address.
 */
#include "tests/support/mdns_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace zav::testing {

namespace {

const std::string script_path = std::string(ZAV_SCRIPTS_DIR) + "/mdns-sandbox";

bool program_exists(const char* name) {
    // The shell's `command -v` exits 0 only when the program is found on PATH.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs a shell command and collects its standard output; true on exit status 0.
bool run_capture(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = std::move(text);
    // pclose returns -1 when the wait fails; anything else is a wait status that WIFEXITED and
    // WEXITSTATUS decode.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// avahi-browse -p escapes labels as DNS text: "\DDD" decimal bytes and "\c" for a character.
std::string unescape_label(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        // Three digits are read as a decimal byte, so "My\032Box" becomes "My Box".
        if (i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])) &&
            isdigit(static_cast<unsigned char>(text[i + 2])) && isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            // Any other escaped character is kept without its backslash, so "\." becomes ".".
            out += text[++i];
        }
    }
    return out;
}

std::vector<std::string> split_fields(const std::string& line, size_t max_fields) {
    std::vector<std::string> fields;
    size_t start = 0;
    // The last field takes the rest of the line, semicolons included. With max_fields 2, "a;b;c"
    // gives "a" and "b;c", so a TXT field containing ';' stays whole.
    while (fields.size() + 1 < max_fields) {
        const size_t semicolon = line.find(';', start);
        if (semicolon == std::string::npos) break;
        fields.push_back(line.substr(start, semicolon - start));
        start = semicolon + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The TXT field: quoted entries separated by spaces; avahi-browse escapes '"' and '\' inside.
std::vector<std::string> parse_txt_field(const std::string& field) {
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < field.size()) {
        // Spaces between the quoted entries are skipped.
        if (field[i] != '"') {
            ++i;
            continue;
        }
        std::string entry;
        for (++i; i < field.size() && field[i] != '"'; ++i) {
            // A backslash makes the next character literal, even when that character is '"'. An
            // entry missing its closing quote still runs to the end of the field.
            if (field[i] == '\\' && i + 1 < field.size()) ++i;
            entry += field[i];
        }
        ++i;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::string mdns_sandbox_unavailable_reason() {
    std::string reason = netns_unavailable_reason();
    if (!reason.empty()) return reason;
    for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse"}) {
        if (!program_exists(program)) return std::string("mDNS sandbox tests need ") + program;
    }
    if (access(script_path.c_str(), X_OK) != 0) return "the mdns-sandbox script is missing";
    return {};
}

bool browsed_service::find(const std::string& key, std::string* value) const {
    for (const std::string& entry : txt) {
        if (entry == key) {
            if (value != nullptr) *value = key;
            return true;
        }
        // The key must be followed by '='. For txt {"v=2", "vx=3"}, find("v") gives "2", and "vx"
        // never matches "v".
        if (entry.compare(0, key.size() + 1, key + "=") == 0) {
            if (value != nullptr) *value = entry.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

std::vector<browsed_service> parse_avahi_browse(const std::string& output) {
    std::vector<browsed_service> services;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Only resolved ("=") lines are used. Lines starting with "+" or "-" have no address or
        // TXT and are skipped.
        if (line.empty() || line[0] != '=') continue;
        const std::vector<std::string> f = split_fields(line, 10);
        if (f.size() < 10) continue;
        browsed_service s;
        s.interface = f[1];
        s.name = unescape_label(f[3]);
        s.type = f[4];
        s.host = f[6];
        s.address = f[7];
        // atoi returns 0 for a port field that is not a number.
        s.port = static_cast<uint16_t>(std::atoi(f[8].c_str()));
        s.txt = parse_txt_field(f[9]);
        services.push_back(std::move(s));
    }
    return services;
}

mdns_publication::~mdns_publication() {
    if (pid_ > 0) {
        // Stopping avahi-publish withdraws the service. The wait reaps the child so no zombie is
        // left.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

bool mdns_publication::wait_established(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // seen_ keeps growing across calls, so once "Established" has been seen, later calls return at
    // once.
    while (seen_.find("Established") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{output_, POLLIN, 0};
        // On a poll timeout or interruption, the loop recomputes the time left and gives up once
        // it reaches zero.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        // Both stdout and stderr of the child go to this pipe, so reading 0 means the child has
        // closed both.
        if (n <= 0) return false;  // the program ended
        seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

mdns_sandbox::mdns_sandbox(const std::string& tag) : ns_(tag) {}

mdns_sandbox::~mdns_sandbox() {
    if (bus_set_) {
        if (had_previous_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    // Stopping here comes before closing the reaper pipe. The reaper's own stop and namespace
    // deletion run next, and waitpid makes them finish before ns_ is destroyed.
    if (!dir_.empty()) script("stop " + dir_);
    if (reaper_ > 0) {
        close(reaper_pipe_);
        waitpid(reaper_, nullptr, 0);
    }
}

void mdns_sandbox::start_reaper() {
    // Stops the daemons and deletes the namespace when this process ends without the destructor (a
    // crash, a sanitizer's halt): it waits for the end of a pipe only this process holds.
    int fds[2];
    // O_CLOEXEC keeps the write end out of every spawned child, so the reaper's read ends only
    // when this process closes it or exits.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // In the shell, $0, $1 and $2 are script_path, dir_ and the namespace name. `read x` blocks
    // until the pipe reports end of file.
    std::vector<std::string> args = {"sh",        "-c", "read x; \"$0\" stop \"$1\"; ip netns del \"$2\"",
                                     script_path, dir_, ns_.name()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session puts the reaper outside this process's session and process group, so a signal
    // sent to that group does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    // On failure no reaper exists, and reaper_ stays -1, so the destructor skips it.
    if (error != 0) {
        close(fds[1]);
        return;
    }
    reaper_ = pid;
    reaper_pipe_ = fds[1];
}

bool mdns_sandbox::script(const std::string& arguments, std::string* output) const {
    return run_capture(script_path + " " + arguments + " 2>/dev/null", output);
}

bool mdns_sandbox::start(const std::string& host_name, const std::vector<std::string>& extra_interfaces) {
    // Fails when the namespace could not be made, and refuses to start twice.
    if (!ns_.ok() || !dir_.empty()) return false;
    std::string arguments = "start --netns " + ns_.name();
    if (!host_name.empty()) arguments += " --host-name " + host_name;
    if (!extra_interfaces.empty()) {
        std::string list;
        // Joins the names with commas, so {"v1", "v2"} becomes "--interfaces v1,v2".
        for (const std::string& name : extra_interfaces) list += (list.empty() ? "" : ",") + name;
        arguments += " --interfaces " + list;
    }
    std::string output;
    const bool ok = script(arguments, &output);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0) bus_ = line.substr(strlen("DBUS_SYSTEM_BUS_ADDRESS="));
        if (line.rfind("ZAV_MDNS_DIR=", 0) == 0) dir_ = line.substr(strlen("ZAV_MDNS_DIR="));
    }
    // The reaper is started whenever a directory was reported, even if the script failed, so a
    // partial setup is still torn down.
    if (!dir_.empty()) start_reaper();
    return ok && !bus_.empty() && !dir_.empty();
}

bool claim_system_bus(const std::string& address) {
    static std::mutex lock;
    static std::string claimed;
    std::lock_guard<std::mutex> guard(lock);
    // The first address recorded in the process is kept for its whole life; any other address is
    // refused from then on.
    if (claimed.empty()) claimed = address;
    return claimed == address;
}

bool mdns_sandbox::use_bus() {
    if (!claim_system_bus(bus_)) return false;
    // The earlier value is saved on the first call only, so the destructor restores the value that
    // was there before the sandbox, not the sandbox's own.
    if (!bus_set_) {
        const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        had_previous_ = previous != nullptr;
        if (had_previous_) previous_ = previous;
        bus_set_ = true;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.c_str(), 1);
    return true;
}

// Both daemon controls need the directory that `start` recorded.
bool mdns_sandbox::stop_daemon() { return !dir_.empty() && script("stop-daemon " + dir_); }

bool mdns_sandbox::start_daemon() { return !dir_.empty() && script("start-daemon " + dir_); }

std::unique_ptr<mdns_publication> mdns_sandbox::publish(const std::string& name, uint16_t port,
                                                        const std::vector<std::string>& txt) const {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> args = {"avahi-publish", "-s", name, "_zav._tcp", std::to_string(port)};
    args.insert(args.end(), txt.begin(), txt.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // The child gets a copy of the environment with any DBUS_SYSTEM_BUS_ADDRESS entry replaced, so
    // this process's own variable is left alone. 24 is the length of "DBUS_SYSTEM_BUS_ADDRESS=".
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // stderr shares the pipe so that wait_established sees the program end, whether it succeeds or
    // fails.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "avahi-publish", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so a read sees end of file once the child exits.
    close(pipe_fds[1]);
    if (error != 0) {
        close(pipe_fds[0]);
        return nullptr;
    }
    return std::make_unique<mdns_publication>(pid, pipe_fds[0]);
}

std::vector<browsed_service> mdns_sandbox::browse(const std::string& type) const {
    std::string output;
    // -r resolves, -p prints the parsable form, and -t stops after the current list. The exit
    // status is ignored: empty output gives no services.
    run_capture("DBUS_SYSTEM_BUS_ADDRESS='" + bus_ + "' avahi-browse -rpt " + type + " 2>/dev/null", &output);
    return parse_avahi_browse(output);
}

bool mdns_sandbox::wait_browsed(const std::string& name, bool want, std::chrono::milliseconds deadline,
                                browsed_service* found) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The do-while browses at least once, even with a zero deadline. There is no pause between
    // rounds, since each round is a full avahi-browse run. When several services share the name,
    // `found` receives the last one.
    do {
        bool seen = false;
        for (const browsed_service& s : browse()) {
            if (s.name != name) continue;
            seen = true;
            if (found != nullptr) *found = s;
        }
        if (seen == want) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace zav::testing
