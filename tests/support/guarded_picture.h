// Picture planes that catch a conversion straying outside its picture.
//
// Each plane lives in a mapping of its own between two inaccessible pages. Rows sit `stride` bytes apart
// (a negative stride puts row 0 highest in memory, as in a bottom-up picture); the first used_row_bytes of
// each row are the picture, and every other byte of the mapping (row padding, the space before the lowest
// and after the highest row) holds canary bytes that `outside_unchanged` checks. The upper protected page
// lies within 15 bytes of the end of the highest row, or directly after it with end_at_guard, so a read or
// write past the picture faults at once. Source planes can be made read-only while a conversion runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zav::testing {

class guarded_plane {
public:
    struct options {
        int64_t used_row_bytes = 0;  // bytes of each row that belong to the picture
        int rows = 0;
        int stride = 0;             // |stride| >= used_row_bytes unless rows <= 1; may be negative
        int offset = 0;             // data() modulo 16 (ignored with end_at_guard)
        bool end_at_guard = false;  // the last picture byte of the highest row touches the protected page
    };

    explicit guarded_plane(const options& o);
    guarded_plane(int64_t used_row_bytes, int rows, int stride, int offset = 0, bool end_at_guard = false);
    ~guarded_plane();
    guarded_plane(const guarded_plane&) = delete;
    guarded_plane& operator=(const guarded_plane&) = delete;
    guarded_plane(guarded_plane&& other) noexcept;
    guarded_plane& operator=(guarded_plane&& other) noexcept;

    uint8_t* data() const { return first_row_; }  // row 0
    int stride() const { return opts_.stride; }
    int rows() const { return opts_.rows; }
    int64_t used_row_bytes() const { return opts_.used_row_bytes; }
    uint8_t* row(int r) const { return first_row_ + static_cast<int64_t>(opts_.stride) * r; }

    // The picture bytes, rows in order (rows x used_row_bytes), and writing them back.
    std::vector<uint8_t> pixels() const;
    void set_pixels(const std::vector<uint8_t>& bytes);

    // Empty when every byte outside the picture still holds its canary; otherwise a description of the
    // first changed byte.
    std::string outside_changes() const;
    bool outside_unchanged() const { return outside_changes().empty(); }

    // While read-only, any write into the plane's mapping faults.
    void set_read_only(bool read_only);

private:
    void release();
    int64_t lowest_row_offset() const;  // from the lowest row in memory to row 0

    options opts_;
    uint8_t* map_ = nullptr;  // whole mapping, protected pages included
    size_t map_size_ = 0;
    uint8_t* region_ = nullptr;  // accessible part
    size_t region_size_ = 0;
    uint8_t* lowest_ = nullptr;  // start of the row lowest in memory
    uint8_t* first_row_ = nullptr;
};

// The canary byte kept at a given offset of a plane's accessible region.
uint8_t canary_byte(size_t offset);

}  // namespace zav::testing
