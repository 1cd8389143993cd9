// Keeps a forked child out of the Avahi client when the library had entered it before the fork. The
// client talks to the daemon through D-Bus, whose process-wide locks a thread of the parent may hold at
// the fork (inside any call that makes, runs or frees a client, daemon or not); the child inherits them
// locked and waits on them for ever. So the library records the process's fork generation
// (foundation/fork_generation.h) when it first enters the client, and in any later generation, a child
// of that process or of its children, refuses every entry: publishers there announce nothing and
// finders browse nothing. A process forked before the library ever entered the client (a daemon that
// forks at start-up) keeps mDNS, and records its own generation at its first entry.
//
// Limits: conservative: a child is refused even when no thread of its parent was inside the client at
// the fork. An Avahi or D-Bus client that the application made itself is not seen.
#pragma once

namespace zav::reference::mdns {

// Called before anything of Avahi is touched (avahi_threaded_poll_new included): true when this process
// may enter the client, and its generation is then recorded; false in a forked child of a process that
// had entered it. Takes no lock, so a fork never waits on it.
bool enter_avahi();

// Why a refused entry announces or browses nothing, for its log line.
inline constexpr const char* avahi_refusal_reason =
    "this process was forked from one that used the Avahi client, whose D-Bus locks a thread there may have held "
    "at the fork";

// Whether this process, or one it was forked from, entered the Avahi client (for tests).
bool avahi_entered();

}  // namespace zav::reference::mdns
