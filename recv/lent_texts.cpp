/*
 * Keeps the lent texts in one set under a mutex: a repeated lend leaves the set unchanged,
 * give_back frees only what its erase found, and the destructor frees whatever is still lent.
 */
#include "recv/lent_texts.h"

#include <new>

#include "recv/frame_building.h"

namespace zav::reference::recv {

lent_texts::~lent_texts() {
    for (const char* text : texts_) free_frame_text(text);
}

bool lent_texts::lend(const char* text) {
    if (text == nullptr) return true;
    std::lock_guard lock(mutex_);
    try {
        texts_.insert(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool lent_texts::give_back(const char* text) {
    if (text == nullptr) return false;
    {
        std::lock_guard lock(mutex_);
        if (texts_.erase(text) == 0) return false;
    }
    free_frame_text(text);
    return true;
}

size_t lent_texts::size() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
}

}  // namespace zav::reference::recv
