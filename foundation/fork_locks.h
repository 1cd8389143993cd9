// Keeps the process-wide locks that a forked child may take from being inherited locked. fork() copies
// memory but only the thread that forked: a lock another thread held at that moment stays locked in
// the child for ever, and the child hangs on it the first time it creates a sender, a receiver or a
// finder, or starts or ends the library. So each such lock is enrolled here with hooks, and one
// pthread_atfork handler runs them: before the fork the forking thread takes every enrolled lock
// (waiting for a holder to finish what it does under it), so the state it guards is whole; after the
// fork the parent gives them back and the child makes each anew (its one thread holds them all; a
// reader-writer lock cannot be given back there, as it tells its writer by the thread's id, which
// differs in the child).
//
// The locks are taken outermost first, in the order of fork_lock_rank, and given back in reverse: a lock
// held while another is taken (or while waiting on a thread that takes it) comes before it, or the
// fork could hold the inner one while a holder of the outer one waits for it. A lock held across a wait
// that may be long (name resolution, a file's open, a plug-in's code) is not taken by the fork: its hooks
// only make it anew in the child, where the state it guards must then be whole whatever a parent's thread
// was doing (see each enrolment).
//
// The receiver endings' set (recv/connection_endings.cpp) holds its lock across the fork by a handler of
// its own, registered later and so run before this one's: nothing holds that lock while it waits for
// an enrolled one.
//
// Enrolment belongs in a namespace-scope initialiser next to the lock: it then runs as the library is
// loaded, before any thread can fork while holding the lock. The locks must live as long as the
// process.
//
// Limits: only enrolled locks are covered. Locks of objects that are not process-wide, locks inside
// other libraries (the C library's, D-Bus's) and a static's first initialisation that a parent's
// thread was in at the fork are not. A fork from inside a section that holds an enrolled lock waits for
// itself; nothing in this library forks.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#define ZAV_FORK_LOCKS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAV_FORK_LOCKS_TSAN 1
#endif
#endif
#ifndef ZAV_FORK_LOCKS_TSAN
#define ZAV_FORK_LOCKS_TSAN 0
#endif
#if ZAV_FORK_LOCKS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Processing::ZAV::Plugins::Lib {

// Outermost first. Each rank is one lock (or one pair taken together).
enum class fork_lock_rank : uint8_t {
    library_start,              // ZAVlib_initialize and ZAVlib_destroy (api/library_context.cpp)
    source_list_server,         // the process's source-list server slot (discovery/discovery_server.cpp)
    source_list_server_making,  // made anew in the child only
    plugin_host,                // the plug-in host's slot (plugins/plugin_detection.cpp)
    plugin_host_making,         // made anew in the child only
    quic_dispatcher,            // QUIC stream dispatcher (transport/quic/quic_receiver.cpp): makes the device
    quic_server,                // QUIC server (transport/quic/quic_server.cpp): makes the device, claims names
    quic_device,                // QUIC device (transport/quic/quic_device.cpp): loads the QUIC library
    quic_library,               // transport/quic/lib/quic_library.cpp
    library_context,            // foundation/library_context.cpp
    discovery_server_queries,   // finders' discovery-server queries (discovery/finder_tdns.cpp)
    source_list_clients,        // source-list clients' I/O service (discovery/discovery_client.cpp)
    finder_timing,              // discovery/finder.cpp
    sender_factory,             // api/send_context_sender.cpp
    receiver_factory,           // api/receive_port.cpp
    codec_services,             // recv/receiver_wrapper.cpp
    decoder_log,                // codecs/ffmpeg_decoder_log.cpp
    lent_texts,                 // api/send_context.cpp
    mapped_storage,             // recv/frame_allocators.cpp
    context_end_work,           // foundation/library_context.cpp
    unique_names,               // foundation/unique_name.cpp: the registry reference, then the key set
    logger_registry,            // foundation/logger.cpp: the loggers by name (each made outside it)
    logger_sink,                // foundation/logger.cpp: makes the sink (whose writer opens the file)
    configuration,              // foundation/config.cpp: made anew in the child only
    count
};

struct fork_lock_hooks {
    void (*take)() = nullptr;     // before the fork, on the forking thread; none: not taken
    void (*release)() = nullptr;  // in the parent after the fork, if taken
    void (*renew)() = nullptr;    // in the child: the lock made anew, unlocked
};

// Enrols the hooks of one rank (a second enrolment of a rank is ignored); returns true, so that a
// namespace-scope constant can hold the call.
bool hold_across_fork(fork_lock_rank rank, fork_lock_hooks hooks);

// Makes a lock anew in place: unlocked, with no waiters (for a forked child, whose one thread holds it).
template <class Mutex>
void renew_lock(Mutex& lock) {
    ::new (static_cast<void*>(&lock)) Mutex;
}

// The same for a lock the forking thread took before the fork. ThreadSanitizer does not see a lock
// made anew in place and would go on taking it for held by that thread: it is told of an unlock first.
template <class Mutex>
void renew_held_lock(Mutex& lock) {
#if ZAV_FORK_LOCKS_TSAN
    __tsan_mutex_pre_unlock(&lock, 0);
    __tsan_mutex_post_unlock(&lock, 0);
#endif
    renew_lock(lock);
}

// The lock that `lock` names: a lock of static storage, or a function giving the same lock each time.
template <auto& lock>
auto& enrolled_lock() {
    if constexpr (std::is_function_v<std::remove_reference_t<decltype(lock)>>) {
        return lock();
    } else {
        return lock;
    }
}

// Enrols a lock (never destroyed) that is held across the fork.
template <auto& lock>
bool hold_lock_across_fork(fork_lock_rank rank) {
    return hold_across_fork(rank, {[] { enrolled_lock<lock>().lock(); }, [] { enrolled_lock<lock>().unlock(); },
                                   [] { renew_held_lock(enrolled_lock<lock>()); }});
}

// Enrols a lock (never destroyed) that the fork must not wait for: only made anew in the child.
template <auto& lock>
bool renew_lock_after_fork(fork_lock_rank rank) {
    return hold_across_fork(rank, {nullptr, nullptr, [] { renew_lock(enrolled_lock<lock>()); }});
}

namespace testing {
// The rank whose lock a fork is taking now (waiting for its holder); count when none.
fork_lock_rank fork_lock_being_taken();
// Whether the rank is enrolled in this process, and, for a test thread that holds one as its users do,
// its take and release hooks (false when it has none).
bool fork_lock_enrolled(fork_lock_rank rank);
bool take_fork_lock(fork_lock_rank rank);
void release_fork_lock(fork_lock_rank rank);
}  // namespace testing

}  // namespace Processing::ZAV::Plugins::Lib
