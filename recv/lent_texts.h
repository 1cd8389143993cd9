// The texts a receiver handle has lent the application: the metadata texts of captured video, audio
// and metadata frames, and the texts the queries return (web control, recording file name and error).
// Each is remembered from the moment a capture or query hands it out until the application gives it
// back, so a free call needs no receiver (the handle may have dropped its receiver, be opening
// another or have replaced it by then), and whatever is still out when the handle goes is released
// with it, as frame buffers are by their allocators.
//
// A text is freed by its own storage (free_frame_text in frame_building.h: mapped from 1 MiB on, else
// heap), whichever receiver of the process made it. Lending a text already lent changes nothing, so a
// text that passes through a nested handle (routing, failover) and then the outer one is lent once.
// A text that is not lent (given back already, or never handed out by this handle) is left alone:
// giving one back twice stays the caller's error, as with free, but frees nothing twice here.
//
// Cost: one hash lookup under a mutex per text lent and per text given back; the freeing itself (an
// unmap may take a while) runs after the mutex is released.
//
// Threads: any; the destructor must not overlap other calls.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace zav::reference::recv {

class lent_texts {
public:
    lent_texts() = default;
    ~lent_texts();
    lent_texts(const lent_texts&) = delete;
    lent_texts& operator=(const lent_texts&) = delete;

    // Remembers the text as the application's; null does nothing. False when there is no memory to
    // remember it: the caller frees the text and hands out none.
    bool lend(const char* text);
    // Frees a lent text and forgets it; false, with nothing freed, for null or a text not lent.
    bool give_back(const char* text);
    // Texts lent and not yet given back.
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<const char*> texts_;
};

}  // namespace zav::reference::recv
