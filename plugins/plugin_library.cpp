/*
 * Finds the plug-in list file and this library's own directory, reads the list file, and opens
 * plug-in libraries only after ownership and permission checks, reporting each refusal through
 * refuse(). Every check runs on the descriptor or resolved path that is then read or loaded, so
 * the check and the use concern the same file. A thread-local depth counter, raised by
 * plugin_callback_scope, and the set of loaded objects on the current stack together make up the
 * thread_code_snapshot that decides whether a library may be closed on this thread.
 */
#include "plugins/plugin_library.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/report_message.h"

namespace Processing::ZAV::plugins {

namespace {

// Kept per thread, so a callback on one thread never blocks a close on another. It is a counter
// rather than a flag, so nested callbacks stay marked until the outermost scope ends.
thread_local int callback_depth = 0;

void refuse(const char* what, const std::string& path, const char* reason) {
    Plugins::Lib::report_message("WARNING", "%s \"%s\" refused: %s", what, path.c_str(), reason);
}

// Only root or the effective user counts; the real user id is not consulted.
bool trusted_owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

bool group_or_other_writable(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

// Any lookup failure gives an empty path, including a record too large for the 16 KiB buffer.
// Trailing slashes are dropped so that exactly one slash joins the parts: a home of "/home/u/"
// gives "/home/u/.zav/zav-plugins.v1.json", and a home of "/" gives "/.zav/zav-plugins.v1.json".
std::string default_list_file_path() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
    if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return {};
    std::string dir = pw.pw_dir;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/.zav/zav-plugins.v1.json";
}

// dladdr on one of this library's own functions names the file its code was loaded from. realpath
// then resolves links, so the directory is that of the real file, not of a symlink to it.
std::string own_library_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&own_library_directory), &info) == 0 || info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return {};
    std::string path = resolved;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::optional<std::string> read_list_file(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Non-blocking: a FIFO at the path must not hang the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A missing file, or a missing directory on the path, is the normal no-list case and stays
    // silent. Any other open error is reported.
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) refuse("Plug-in list", path, strerror(errno));
        return std::nullopt;
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } close_at_end{fd};
    struct stat st {};
    // fstat runs on the open descriptor rather than stat on the path, so the checks apply to the
    // very file that is read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        refuse("Plug-in list", path, strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("Plug-in list", path, "not a regular file");
        return std::nullopt;
    }
    if (!trusted_owner(st.st_uid)) {
        refuse("Plug-in list", path, "owned by another user");
        return std::nullopt;
    }
    if (group_or_other_writable(st.st_mode)) {
        refuse("Plug-in list", path, "writable by group or others");
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > max_list_file_bytes) {
        refuse("Plug-in list", path, "larger than 1 MiB");
        return std::nullopt;
    }
    // The buffer is one byte larger than the reported size, so a read that fills it shows the file
    // grew. For a 10-byte file: the buffer holds 11, the first read returns 10, the next returns
    // 0, and the text is trimmed to 10.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            refuse("Plug-in list", path, strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // A file that grows while read is taken only up to the limit.
        if (got > max_list_file_bytes) {
            refuse("Plug-in list", path, "larger than 1 MiB");
            return std::nullopt;
        }
        // A full buffer means more may follow, so it grows by 4096 and reading continues until end
        // of file or the limit.
        if (got == text.size()) text.resize(text.size() + 4096);
    }
    text.resize(got);
    return text;
}

void* open_checked_library(const std::string& path, std::string& resolved) {
    resolved.clear();
    // A relative path would depend on the current working directory.
    if (path.empty() || path[0] != '/') {
        refuse("Plug-in library", path, "not an absolute path");
        return nullptr;
    }
    char real[PATH_MAX];
    // All later checks and dlopen use this resolved path, so a symlink cannot send the loader to a
    // file other than the one checked.
    if (realpath(path.c_str(), real) == nullptr) {
        refuse("Plug-in library", path, strerror(errno));
        return nullptr;
    }
    const std::string file = real;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        refuse("Plug-in library", path, strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("Plug-in library", path, "not a regular file");
        return nullptr;
    }
    if (!trusted_owner(st.st_uid)) {
        refuse("Plug-in library", path, "owned by another user");
        return nullptr;
    }
    if (group_or_other_writable(st.st_mode)) {
        refuse("Plug-in library", path, "writable by group or others");
        return nullptr;
    }
    // realpath output is absolute, so a '/' is always found: "/a/b.so" gives "/a/", and "/b.so"
    // gives "/".
    const std::string dir = file.substr(0, file.rfind('/') + 1);
    struct stat ds {};
    if (stat(dir.c_str(), &ds) != 0) {
        refuse("Plug-in library", path, strerror(errno));
        return nullptr;
    }
    if (!trusted_owner(ds.st_uid)) {
        refuse("Plug-in library", path, "its directory is owned by another user");
        return nullptr;
    }
    // A sticky directory such as /tmp passes, because others may write there but may not replace a
    // file they do not own.
    if (group_or_other_writable(ds.st_mode) && (ds.st_mode & S_ISVTX) == 0) {
        refuse("Plug-in library", path, "its directory is writable by group or others");
        return nullptr;
    }
    // Every symbol bound now: an unresolved one refuses the library here instead of ending the
    // process at its first call.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        refuse("Plug-in library", path, error != nullptr ? error : "the loader failed");
        return nullptr;
    }
    // `resolved` is set only on success and stays empty on every refusal.
    resolved = file;
    return handle;
}

plugin_callback_scope::plugin_callback_scope() { ++callback_depth; }
plugin_callback_scope::~plugin_callback_scope() { --callback_depth; }

const void* object_base_of(const void* address) {
    Dl_info info{};
    // dli_fbase is the load base of the object that contains the address. An address in no loaded
    // object gives null.
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

thread_code_snapshot thread_code_snapshot::take() {
    thread_code_snapshot s;
    s.in_callback = callback_depth > 0;
    void* frames[256];
    // At most 256 frames are inspected; deeper frames are not seen. Each return address is mapped
    // to its object's base, the same value object_base_of gives for a library's code, so may_close
    // can compare the two.
    const int n = backtrace(frames, 256);
    for (int i = 0; i < n; ++i) {
        if (const void* base = object_base_of(frames[i])) s.stack_objects.insert(base);
    }
    return s;
}

}  // namespace Processing::ZAV::plugins
