/*
 * Answers two process questions from the environment and the /proc file system: the temporary
 * directory, ending in '/', and the program's bare name, read from its executable link, or the
 * process number when no link can be read.
 */
#include "foundation/process_info.h"

#include <unistd.h>

#include <cstdlib>

namespace Processing::ZAV::Plugins::Lib {

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') return "/tmp/";
    std::string out = dir;
    if (out.back() != '/') out += '/';
    return out;
}

std::string executable_name() {
    char buf[4096];
    for (const char* link : {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe"}) {
        // readlink does not end the buffer with a NUL, so n bounds the text; a link that fails
        // sends the loop on to the next path.
        const ssize_t n = readlink(link, buf, sizeof buf - 1);
        if (n < 0) continue;
        return program_name_from_path(std::string(buf, static_cast<size_t>(n)));
    }
    return std::to_string(getpid());
}

std::string program_name_from_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

}  // namespace Processing::ZAV::Plugins::Lib
