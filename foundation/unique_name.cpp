/*
 * Claims names that only one holder on the machine has. A key first enters the process-wide key
 * set and, unless the claim is process-only, then takes a non-blocking lockf lock on a file named
 * by the key in the temp directory. The key set is reached through a weak reference, so one exists
 * only while some unique_name or caller holds it. make_unique_instance_name sanitises a given name
 * and claims its key; without a name, make_default_instance_name tries numbered, then random,
 * candidates. Fork handlers hold the registry lock and then the key set's mutex across a fork.
 */
#include "foundation/unique_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <thread>

#include "foundation/config.h"
#include "foundation/fork_locks.h"
#include "foundation/hashes.h"
#include "foundation/host_name.h"
#include "foundation/process_info.h"

namespace Processing::ZAV::Plugins::Lib::strings {

namespace {

// Function-local statics are built on first use, so the fork handlers registered at namespace
// scope can reach them whatever the order of static initialisation.
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}

// Weak so the key set dies with its last holder; shared_registry then makes a fresh one on the
// next claim.
std::weak_ptr<unique_name::globals>& registry_reference() {
    static std::weak_ptr<unique_name::globals> reference;
    return reference;
}

// A fork takes the reference's lock and then the live key set's, so a forked child finds both whole and
// unlocked (a claim's lock-file work under the key set's lock does not wait on anything).
std::shared_ptr<unique_name::globals>& registry_held_across_fork() {
    static std::shared_ptr<unique_name::globals> held;
    return held;
}

// The first handler takes both locks, the second releases them in reverse order, the third renews
// them through renew_held_lock; when no key set exists only the registry lock is involved.
[[maybe_unused]] const bool unique_names_forks =
    hold_across_fork(fork_lock_rank::unique_names, {[] {
                                                        registry_lock().lock();
                                                        registry_held_across_fork() = registry_reference().lock();
                                                        if (registry_held_across_fork())
                                                            registry_held_across_fork()->mutex.lock();
                                                    },
                                                    [] {
                                                        if (registry_held_across_fork())
                                                            registry_held_across_fork()->mutex.unlock();
                                                        registry_held_across_fork().reset();
                                                        registry_lock().unlock();
                                                    },
                                                    [] {
                                                        if (registry_held_across_fork())
                                                            renew_held_lock(registry_held_across_fork()->mutex);
                                                        registry_held_across_fork().reset();
                                                        renew_held_lock(registry_lock());
                                                    }});

// Create-or-reuse happens under the registry lock, so two threads that claim at once share one key
// set.
std::shared_ptr<unique_name::globals> shared_registry() {
    std::lock_guard<std::mutex> hold(registry_lock());
    std::shared_ptr<unique_name::globals> registry = registry_reference().lock();
    if (!registry) {
        registry = std::make_shared<unique_name::globals>();
        registry_reference() = registry;
    }
    return registry;
}

const char* kind_text(instance_kind kind) { return kind == instance_kind::send ? "SEND" : "RECV"; }

bool is_empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// release needs the key set to erase the key, so the reference is dropped only afterwards.
unique_name::~unique_name() {
    release();
    registry_.reset();
}

// Self-assignment is skipped, as releasing first would otherwise drop the very claim about to be
// moved in.
unique_name& unique_name::operator=(unique_name&& other) noexcept {
    if (this != &other) {
        release();
        move_from(other);
    }
    return *this;
}

// Emptying the other object's key makes its later release return at once, so the key and the lock
// file are given up only once; the other object's lock_usable_ is left as it was.
void unique_name::move_from(unique_name& other) {
    lock_usable_ = other.lock_usable_;
    key_ = std::move(other.key_);
    name_ = std::move(other.name_);
    lock_file_ = other.lock_file_;
    registry_ = std::move(other.registry_);
    other.key_.clear();
    other.name_.clear();
    other.lock_file_ = -1;
    other.registry_.reset();
}

unique_name unique_name::claim(const std::string& key, const std::string& name, bool process_only) {
    unique_name out;
    // Taken before any check, so even an unclaimed result shares the key set.
    out.registry_ = shared_registry();
    // A key names a file directly in the temp directory; it never reaches into another directory.
    if (key.empty() || key.find('/') != std::string::npos || key.find('\0') != std::string::npos) return out;

    std::lock_guard<std::mutex> hold(out.registry_->mutex);
    // Already held in this process: unclaimed with lock_usable still true, which callers read as
    // the name being taken.
    if (out.registry_->keys.count(key) != 0) return out;
    if (process_only) {
        out.registry_->keys.insert(key);
        out.key_ = key;
        out.name_ = name;
        return out;
    }
    const std::string path = temp_directory() + key;
    // Never follow a link planted under the key's name, never block on a FIFO, never leak to children.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0777);
    // Opening failed, for example on a symbolic link refused by O_NOFOLLOW or in an unwritable
    // directory; lock files count as unusable here, which lets callers fall back to process-only
    // claims.
    if (fd < 0) {
        out.lock_usable_ = false;
        return out;
    }
    // F_TLOCK fails instead of waiting when another process holds the lock; the descriptor stays
    // open because closing it would drop the lock.
    if (::lockf(fd, F_TLOCK, 0) == 0) {
        out.registry_->keys.insert(key);
        out.key_ = key;
        out.name_ = name;
        out.lock_file_ = fd;
        return out;
    }
    const int error = errno;
    // EAGAIN or EACCES mean another process holds the lock, so the name is taken; any other error
    // means lockf does not work on this file.
    out.lock_usable_ = error == EAGAIN || error == EACCES;
    ::close(fd);
    return out;
}

void unique_name::release() {
    // Unclaimed and moved-from objects have an empty key and return here without touching the key
    // set.
    if (!registry_ || key_.empty()) return;
    std::lock_guard<std::mutex> hold(registry_->mutex);
    registry_->keys.erase(key_);
    if (lock_file_ >= 0) {
        ::lockf(lock_file_, F_ULOCK, 0);
        ::close(lock_file_);
        lock_file_ = -1;
    }
    key_.clear();
    name_.clear();
    // Reset so a released object reads like a freshly constructed one.
    lock_usable_ = true;
}

// Each listed character is replaced in place, so the length is unchanged: "a/b:c" becomes "a b c".
std::string sanitize_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|': c = ' '; break;
            default: break;
        }
    }
    return out;
}

std::string instance_name_key(const std::optional<std::string>& machine, instance_kind kind,
                              const std::string& candidate) {
    // Without an override the candidate appears as written: send with "cam" gives "ORV_SEND_cam".
    if (!machine) return std::string("ORV_") + kind_text(kind) + "_" + candidate;
    // The hash is chained: the machine text is hashed from the offset basis and the candidate
    // continues from that result, so one candidate under different machine names gives different
    // keys. The key is "ORV_SENDx" or "ORV_RECVx" plus 16 hex digits, 25 characters in all, well
    // within the buffer.
    const uint64_t hash = fnv1a_64(candidate.c_str(), fnv1a_64(machine->c_str(), fnv1a_64_offset_basis));
    char text[48];
    std::snprintf(text, sizeof text, "ORV_%sx%016" PRIX64, kind_text(kind), hash);
    return text;
}

unique_name make_unique_send_name(const Config::config& configuration, const char* name,
                                  const name_length_limit& limit) {
    return make_unique_instance_name(configuration, name, instance_kind::send, nullptr, limit);
}

unique_name make_unique_recv_name(const Config::config& configuration, const char* name, const char* second,
                                  const name_length_limit& limit) {
    return make_unique_instance_name(configuration, name, instance_kind::recv, second, limit);
}

unique_name make_unique_instance_name(const Config::config& configuration, const char* name, instance_kind kind,
                                      const char* second, const name_length_limit& limit) {
    const std::string host = Config::host_machine_name();
    std::optional<std::string> machine;
    // A configured machine name counts as an override only when it is non-empty and differs from
    // the host's own name.
    if (std::string configured = configuration.machine_name(); !configured.empty() && configured != host) {
        machine = std::move(configured);
    }
    if (is_empty_text(name)) return make_default_instance_name(machine, kind, second);

    std::string candidate = sanitize_name(name);
    if (!is_empty_text(second)) candidate += sanitize_name(second);
    // The limit sees the override if there is one, else the host name; an empty limit function
    // skips the check.
    if (limit && candidate.size() > limit(machine ? machine->c_str() : host.c_str(), candidate.c_str())) {
        return unique_name();
    }
    const std::string key = instance_name_key(machine, kind, candidate);
    unique_name claimed = unique_name::claim(key, candidate, false);
    if (claimed.is_claimed()) return claimed;
    // Another process holds the lock file, so the given name is taken; the process-only fallback
    // below is only for systems where lock files fail.
    if (claimed.lock_usable()) return unique_name();
    // Lock files cannot be used here: the name is unique within this process at least.
    return unique_name::claim(key, candidate, true);
}

unique_name make_default_instance_name(const std::optional<std::string>& machine, instance_kind kind,
                                       const char* second) {
    std::string base = executable_name();
    if (base.empty()) return unique_name();
    if (!is_empty_text(second)) base += sanitize_name(second);

    // The seed is reduced modulo 2147483647; if random_device throws, the process id times a fixed
    // multiplier is used instead, and a zero seed becomes 1.
    uint32_t seed = 0;
    try {
        std::random_device device;
        seed = static_cast<uint32_t>(device() % 2147483647u);
    } catch (const std::exception&) {
        seed = static_cast<uint32_t>(static_cast<uint64_t>(getpid()) * 2654435761u % 2147483647u);
    }
    if (seed == 0) seed = 1;
    std::minstd_rand0 generator(seed);
    std::uniform_int_distribution<int64_t> draw(0, 2147483647);

    // While lock files work, attempts try "app", "app 2", "app 3" and so on; once a claim reports
    // them unusable, later attempts append a random number and claim process-only, within the same
    // budget of max_default_name_attempts.
    bool lock_mode = true;
    for (int attempt = 1; attempt <= max_default_name_attempts; ++attempt) {
        std::string candidate = base;
        if (!lock_mode) {
            candidate += " " + std::to_string(draw(generator));
        } else if (attempt > 1) {
            candidate += " " + std::to_string(attempt);
        }
        unique_name claimed = unique_name::claim(instance_name_key(machine, kind, candidate), candidate, !lock_mode);
        if (claimed.is_claimed()) return claimed;
        if (!claimed.lock_usable()) lock_mode = false;
    }
    return unique_name();
}

namespace testing {

// Holds the key set's mutex and polls the registry lock every millisecond; try_lock fails while
// another thread holds it, as the fork handler does after taking it and before waiting for this
// mutex, and the function then returns and unlocks.
void hold_key_set(const std::function<bool()>& done) {
    const std::shared_ptr<unique_name::globals> registry = shared_registry();
    std::lock_guard<std::mutex> hold(registry->mutex);
    while (!done()) {
        if (!registry_lock().try_lock()) return;
        registry_lock().unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testing

}  // namespace Processing::ZAV::Plugins::Lib::strings
