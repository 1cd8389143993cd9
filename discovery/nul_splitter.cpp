#include "discovery/nul_splitter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zav::reference::mdns {

namespace {

size_t round_to_pages(size_t n) {
    const auto page = static_cast<size_t>(::getpagesize());
    return (n + page - 1) / page * page;
}

}  // namespace

nul_splitter::nul_splitter(size_t cap, size_t max_read) : cap_(cap), max_read_(max_read) {}

nul_splitter::~nul_splitter() { unmap(); }

void nul_splitter::unmap() {
    if (region_ != nullptr) ::munmap(region_, region_size_);
    region_ = nullptr;
    region_size_ = 0;
}

char* nul_splitter::prepare(size_t n) {
    n = std::min(n, max_read_);
    const size_t need = pending_ + n;
    if (region_ == nullptr && need > small_bytes) {
        // The largest pending document, the read that ends it and one more.
        const size_t size = round_to_pages(std::max(cap_, need) + 2 * max_read_);
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        region_ = static_cast<char*>(p);
        region_size_ = size;
        std::memcpy(region_, small_.data(), pending_);
        std::vector<char>().swap(small_);
    }
    if (region_ == nullptr) {
        if (small_.size() < need) small_.resize(std::max(need, std::min(small_bytes, 2 * small_.size())));
        return small_.data() + pending_;
    }
    return region_ + pending_;
}

bool nul_splitter::commit(size_t n, const std::function<void(char* text, size_t size)>& on_document) {
    char* const bytes = data();
    const size_t end = pending_ + n;
    size_t start = 0;
    bool small_document = false;
    for (size_t i = pending_; i < end;) {
        const auto* nul = static_cast<const char*>(std::memchr(bytes + i, '\0', end - i));
        if (nul == nullptr) break;
        i = static_cast<size_t>(nul - bytes);
        small_document = small_document || i - start <= small_bytes;
        on_document(bytes + start, i - start);
        start = ++i;
    }
    pending_ = end - start;
    if (pending_ > cap_) {
        clear();
        return false;
    }
    if (start > 0 && pending_ > 0) std::memmove(bytes, bytes + start, pending_);
    // A large document is often followed by another (a peer resending its list), and fresh pages for
    // each would cost more than reading it; so the region stays until a small document or the end of
    // the connection says the large ones are over.
    if (region_ != nullptr && small_document && pending_ <= small_bytes) {
        small_.assign(region_, region_ + pending_);
        unmap();
    }
    return true;
}

void nul_splitter::clear() {
    pending_ = 0;
    unmap();
    if (small_.capacity() > small_bytes) std::vector<char>().swap(small_);
}

}  // namespace zav::reference::mdns
