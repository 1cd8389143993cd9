// Lets a process-wide object that started threads of its own tell, at its end, whether this process
// still has them. A forked child inherits the parent's memory but only the thread that forked: there a
// join of the object's threads never returns, a condition variable they waited on cannot be destroyed
// (glibc waits for its waiters to leave), and its sockets and connections are the parent's, which the
// child must not shut down or send on. So an object records the generation when it starts its threads,
// and in a later generation (a forked child) its end neither waits nor touches what it holds: it is kept
// as it is, never destroyed (`delete_unless_inherited`).
//
// The generation counts the forks that led to this process: a pthread_atfork child handler, registered
// by the first call of fork_generation(), adds one. Recording it before the threads start is therefore
// enough to see every later fork().
//
// Limits: a raw clone() that runs no fork handlers is not counted. What a child keeps is never freed;
// it stays reachable from a process-wide list, so a leak checker at the child's exit does not report it.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

// 0 in a process that has not forked since the library was first used, one more in each forked child.
uint32_t fork_generation();

// Remembers the generation of its creation; inherited() in a forked child (and its children).
class fork_owner {
public:
    fork_owner() : generation_(fork_generation()) {}
    bool inherited() const { return fork_generation() != generation_; }

private:
    uint32_t generation_;
};

// Keeps an object that a forked child must not end: never freed, still reachable.
void keep_inherited(const void* object);

// A shared_ptr deleter for objects with `bool inherited() const`: deletes in the process that made the
// object, keeps it in a forked child.
template <class T>
void delete_unless_inherited(T* object) {
    if (object == nullptr) return;
    if (object->inherited()) {
        keep_inherited(object);
        return;
    }
    delete object;
}

}  // namespace Processing::ZAV::Plugins::Lib
