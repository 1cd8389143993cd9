// What a thread of the library does about itself on entry: name itself with its role tag and pick a
// scheduling priority.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

// Reports "Name=%s" under "THREAD", then sets the calling thread's system name. False when the
// system refuses it (for example more than 15 bytes); the thread then keeps its previous name.
bool set_thread_name(const char* name);

// Maps level -100..+100 onto the priority range of the scheduling policy of default thread
// attributes and applies it to the calling thread. Never fails toward the caller; problems are
// reported under "THREAD". Under the ordinary time-sharing policy there is no range and nothing changes.
void set_thread_priority(int32_t level);

// min + ((max - min) * (level + 100) + 100) / 200, clamped to [min, max].
int32_t thread_priority_for_level(int32_t level, int32_t min, int32_t max);

}  // namespace Processing::ZAV::Plugins::Lib
