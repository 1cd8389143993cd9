// The picture a receiver shows while no decoder accepts a stream: a 1920x1080 progressive TVK2
// bitstream of colour bars, coded by tools/make_tvk_stills and committed as
// recv/pictures/placeholder_picture.tvk, which the build turns into an array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::reference::stills {
extern const uint8_t placeholder_picture[];
extern const size_t placeholder_picture_size;
}  // namespace zav::reference::stills

namespace zav::reference::recv {

inline std::span<const uint8_t> placeholder_picture_bytes() {
    return {stills::placeholder_picture, stills::placeholder_picture_size};
}

}  // namespace zav::reference::recv
