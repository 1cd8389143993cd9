/*
 * Gives each picture plane its own anonymous mapping with an inaccessible page on each side. It
 * fills the accessible region with position-dependent canaries and places the rows so the highest
 * one ends at or near the upper guard page. pixels and set_pixels copy only the used bytes of each
 * row, outside_changes rescans every other byte against canary_byte, and set_read_only toggles
 * write access for the whole region. Moves hand the mapping over, and release unmaps it.
 */
#include "tests/support/guarded_picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zav::testing {
namespace {

size_t page_size() {
    // Queried once and cached.
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Room for canaries below the lowest row, so that small reads before the picture stay inside the mapping.
constexpr size_t lead_room = 64;

}  // namespace

// Depends only on the offset, so outside_changes recomputes the expected value instead of keeping
// a copy.
uint8_t canary_byte(size_t offset) {
    // Position-dependent, so a stray write of any fixed value is caught.
    const uint32_t x = static_cast<uint32_t>(offset) * 2654435761u;
    return static_cast<uint8_t>((x >> 24) ^ 0xA5);
}

guarded_plane::guarded_plane(int64_t used_row_bytes, int rows, int stride, int offset, bool end_at_guard)
    : guarded_plane(options{used_row_bytes, rows, stride, offset, end_at_guard}) {}

guarded_plane::guarded_plane(const options& o) : opts_(o) {
    // A negative row count or row size gives an empty plane.
    if (opts_.rows < 0) opts_.rows = 0;
    if (opts_.used_row_bytes < 0) opts_.used_row_bytes = 0;
    const int64_t abs_stride = opts_.stride < 0 ? -static_cast<int64_t>(opts_.stride) : opts_.stride;
    if (opts_.rows > 1 && abs_stride < opts_.used_row_bytes) {
        throw std::invalid_argument("guarded_plane: rows overlap");
    }
    // Bytes from the start of the lowest row to the end of the used part of the highest row: 2
    // rows with |stride| 32 and 20 used bytes give 52.
    const int64_t span = opts_.rows == 0 ? 0 : (opts_.rows - 1) * abs_stride + opts_.used_row_bytes;
    const size_t page = page_size();
    // The 15 spare bytes leave room for the alignment gap; lead_room keeps space below the lowest
    // row.
    region_size_ = round_up(static_cast<size_t>(span) + 15 + lead_room, page);
    map_size_ = region_size_ + 2 * page;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("guarded_plane: mmap failed");
    map_ = static_cast<uint8_t*>(m);
    region_ = map_ + page;
    if (mprotect(map_, page, PROT_NONE) != 0 || mprotect(region_ + region_size_, page, PROT_NONE) != 0) {
        release();
        throw std::runtime_error("guarded_plane: mprotect failed");
    }
    for (size_t i = 0; i < region_size_; ++i) region_[i] = canary_byte(i);

    // Place the rows so that the highest one ends at (or within 15 bytes of) the upper protected page and
    // row 0 has the requested address modulo 16.
    uint8_t* const end = region_ + region_size_;
    const int64_t to_first = lowest_row_offset();
    int64_t gap = 0;
    if (!opts_.end_at_guard) {
        // Chooses gap so that first_row_ is offset modulo 16, since end is page aligned.
        // Continuing the example with offset 3 and a positive stride: (0 - 52 - 3) % 16 is -7,
        // adding 32 and reducing gives 9, and end - 61 is 3 modulo 16. The + 32 keeps a negative
        // C++ remainder from giving a negative gap.
        gap = ((to_first - span - opts_.offset) % 16 + 32) % 16;
    }
    lowest_ = end - span - gap;
    first_row_ = lowest_ + to_first;
}

int64_t guarded_plane::lowest_row_offset() const {
    // With a negative stride, row 0 is highest in memory, (rows - 1) * |stride| above the lowest
    // row.
    if (opts_.stride >= 0 || opts_.rows == 0) return 0;
    return -static_cast<int64_t>(opts_.stride) * (opts_.rows - 1);
}

guarded_plane::~guarded_plane() { release(); }

// Members start null, so the release inside the assignment has nothing to unmap.
guarded_plane::guarded_plane(guarded_plane&& other) noexcept { *this = std::move(other); }

guarded_plane& guarded_plane::operator=(guarded_plane&& other) noexcept {
    if (this != &other) {
        release();
        opts_ = other.opts_;
        map_ = std::exchange(other.map_, nullptr);
        map_size_ = std::exchange(other.map_size_, 0);
        region_ = std::exchange(other.region_, nullptr);
        region_size_ = std::exchange(other.region_size_, 0);
        lowest_ = std::exchange(other.lowest_, nullptr);
        first_row_ = std::exchange(other.first_row_, nullptr);
    }
    return *this;
}

void guarded_plane::release() {
    // Unmaps the guard pages together with the region; a moved-from plane has a null map_ and
    // skips this.
    if (map_ != nullptr) munmap(map_, map_size_);
    map_ = nullptr;
}

std::vector<uint8_t> guarded_plane::pixels() const {
    std::vector<uint8_t> out(static_cast<size_t>(opts_.rows * opts_.used_row_bytes));
    if (out.empty()) return out;
    for (int r = 0; r < opts_.rows; ++r) {
        std::memcpy(out.data() + r * opts_.used_row_bytes, row(r), static_cast<size_t>(opts_.used_row_bytes));
    }
    return out;
}

void guarded_plane::set_pixels(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != static_cast<size_t>(opts_.rows * opts_.used_row_bytes)) {
        throw std::invalid_argument("guarded_plane: wrong pixel count");
    }
    if (bytes.empty()) return;
    for (int r = 0; r < opts_.rows; ++r) {
        std::memcpy(row(r), bytes.data() + r * opts_.used_row_bytes, static_cast<size_t>(opts_.used_row_bytes));
    }
}

std::string guarded_plane::outside_changes() const {
    const int64_t abs_stride = opts_.stride < 0 ? -static_cast<int64_t>(opts_.stride) : opts_.stride;
    auto check = [&](size_t from, size_t to) -> std::string {
        for (size_t i = from; i < to; ++i) {
            if (region_[i] != canary_byte(i)) {
                const int64_t rel = static_cast<int64_t>(i) - (lowest_ - region_);
                std::ostringstream s;
                s << "byte " << rel << " from the lowest row start changed to " << int(region_[i]);
                if (abs_stride > 0 && rel >= 0) {
                    s << " (row " << rel / abs_stride << " in memory order, column " << rel % abs_stride << ")";
                }
                return s.str();
            }
        }
        return {};
    };
    size_t pos = 0;
    // Row k in memory order starts at lowest_ + k * |stride|. The gap before each row and the tail
    // after the last row are checked; with no rows, the whole region is checked.
    for (int k = 0; k < opts_.rows; ++k) {  // rows in memory order
        const size_t row_start = static_cast<size_t>((lowest_ - region_) + k * abs_stride);
        if (auto msg = check(pos, row_start); !msg.empty()) return msg;
        pos = row_start + static_cast<size_t>(opts_.used_row_bytes);
    }
    return check(pos, region_size_);
}

void guarded_plane::set_read_only(bool read_only) {
    // A failed protection change aborts the process rather than throwing.
    if (mprotect(region_, region_size_, read_only ? PROT_READ : PROT_READ | PROT_WRITE) != 0) std::abort();
}

}  // namespace zav::testing
