// Cuts a peer's byte stream at NUL bytes into documents, and holds the one still arriving.
//
// Both discovery protocols send NUL-terminated XML texts of up to 16 MiB. A buffer that grows on the
// heap to that size is copied at every doubling, and once freed glibc keeps much of it in the heap
// (or in the reading thread's arena) for the life of the process. So the pending bytes live in a
// small heap block while they fit in 64 KiB; beyond that they move to a region of address space
// reserved for the largest document and filled in place. The region serves the large documents that
// follow one another (fresh pages for each cost more than reading it) and goes back to the system
// when a small document completes or the splitter is cleared (the connection ended).
//
// Each completed document is handed over in place, NUL-terminated and writable, so a reader can
// parse it where it lies without copying it.
//
// Limits: pending bytes beyond the cap are dropped (commit returns false); one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace zav::reference::mdns {

class nul_splitter {
public:
    // Pending bytes kept on the heap; more move to a mapped region.
    static constexpr size_t small_bytes = 64 * 1024;

    // `cap`: the largest pending document; `max_read`: the largest room prepare() is asked for.
    nul_splitter(size_t cap, size_t max_read);
    ~nul_splitter();
    nul_splitter(const nul_splitter&) = delete;
    nul_splitter& operator=(const nul_splitter&) = delete;

    // Room for n (at most max_read) more bytes behind the pending ones.
    char* prepare(size_t n);
    // n bytes arrived at the last prepare(). Hands each completed document over in order: its text
    // and size, with the NUL at text[size]. False when the pending bytes outgrow the cap; they are
    // dropped then and the connection should end.
    bool commit(size_t n, const std::function<void(char* text, size_t size)>& on_document);
    // Drops the pending bytes and gives any large storage back.
    void clear();

    size_t pending() const { return pending_; }
    // Whether the pending bytes are in the mapped region (tests and diagnostics).
    bool mapped() const { return region_ != nullptr; }

private:
    char* data() { return region_ != nullptr ? region_ : small_.data(); }
    void unmap();

    size_t cap_;
    size_t max_read_;
    std::vector<char> small_;
    char* region_ = nullptr;
    size_t region_size_ = 0;
    size_t pending_ = 0;
};

}  // namespace zav::reference::mdns
