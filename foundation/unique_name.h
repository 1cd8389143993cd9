// Names that at most one object of the whole machine holds at a time.
//
// A claim is taken twice: in a process-wide key set (two objects of one process never hold the same
// key; record locks do not exclude their own process) and by an exclusive lockf lock on an empty file
// named by the key in the temp directory (two processes never hold the same key). The lock files
// are the interface between processes: they are never written or deleted, and the system drops a
// lock when its holder closes the file or ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Processing::ZAV::Config {
class config;
}

namespace Processing::ZAV::Plugins::Lib::strings {

class unique_name {
public:
    // One per process while any unique_name refers to it.
    struct globals {
        std::mutex mutex;
        std::set<std::string> keys;
    };

    unique_name() = default;
    ~unique_name();
    unique_name(const unique_name&) = delete;
    unique_name& operator=(const unique_name&) = delete;
    unique_name(unique_name&& other) noexcept { move_from(other); }
    // Releases this object's claim first.
    unique_name& operator=(unique_name&& other) noexcept;

    // Claims key with the name that goes with it. With process_only no lock file is used. Unclaimed
    // when the key is empty or holds a '/', when this process holds it, or when another process holds
    // its lock file (lock_usable stays true), or when the lock file cannot be used here (lock_usable
    // false).
    static unique_name claim(const std::string& key, const std::string& name, bool process_only = false);
    static unique_name claim_name(const std::string& key) { return claim(key, std::string(), false); }

    // Takes over the other's claim; the other is left empty.
    void move_from(unique_name& other);
    // Gives the claim up; the lock file stays for the next claimer.
    void release();

    bool is_claimed() const { return !key_.empty(); }
    const std::string& name() const { return name_; }
    const std::string& key() const { return key_; }
    bool lock_usable() const { return lock_usable_; }

private:
    bool lock_usable_ = true;
    std::string key_;
    std::string name_;
    int lock_file_ = -1;
    std::shared_ptr<globals> registry_;
};

enum class instance_kind { send, recv };

// Given the machine text and a candidate name, the longest candidate length (bytes) the caller takes.
using name_length_limit = std::function<size_t(const char* machine, const char* candidate)>;

// Upper bound on the names tried by the default-name search (numbered or random) before it gives up.
inline constexpr int max_default_name_attempts = 1000;

// Every backslash, '/', ':', '*', '?', '"', '<', '>' and '|' becomes one space.
std::string sanitize_name(std::string_view text);

// The key of a candidate name: "ORV_<kind>_<candidate>", or with a machine override
// "ORV_<kind>x" and 16 upper-case hexadecimal digits of FNV-1a 64 over the machine text, then the
// candidate.
std::string instance_name_key(const std::optional<std::string>& machine, instance_kind kind,
                              const std::string& candidate);

// A sender's or receiver's name: the given name (sanitised, with the second text appended for a
// receiver) claimed unchanged, or without one the executable's name numbered ("app", "app 2", ...).
// Empty when the given name is too long for limit or held elsewhere on this machine, or when no free
// default name was found.
unique_name make_unique_send_name(const Config::config& configuration, const char* name,
                                  const name_length_limit& limit);
unique_name make_unique_recv_name(const Config::config& configuration, const char* name, const char* second,
                                  const name_length_limit& limit);
unique_name make_unique_instance_name(const Config::config& configuration, const char* name, instance_kind kind,
                                      const char* second, const name_length_limit& limit);
unique_name make_default_instance_name(const std::optional<std::string>& machine, instance_kind kind,
                                       const char* second);

namespace testing {
// Holds this process's key-set lock as a claim holds it, until done() or until a fork waits for it (a
// fork takes the registry reference's lock before the key set's); for tests of a fork at that moment.
void hold_key_set(const std::function<bool()>& done);
}  // namespace testing

}  // namespace Processing::ZAV::Plugins::Lib::strings
