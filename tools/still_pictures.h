// The still pictures the library carries as Tervik bitstreams: each is drawn here and coded by our
// encoder (plain form, TVK2, quality 96, serial, no SIMD); the encoder codes the same bytes on every build.
// make_tvk_stills writes them as the committed files named by `path`, which the build turns into
// arrays; the StillPictures test checks that those files are still what these functions make.
// Limits: a still is coded in one go into a fresh buffer of twice its picture size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zav::tools {

struct still_picture {
    const char* name;  // the array's name in zav::reference::stills
    const char* path;  // the committed file, from the repository root
    int width, height;
    void (*draw)(std::vector<uint8_t>& uyvy, int width, int height);
};

// Every still, placeholder first.
std::span<const still_picture> still_pictures();

// The still drawn and coded; empty when the encoder refuses it.
std::vector<uint8_t> code_still_picture(const still_picture& still);

}  // namespace zav::tools
