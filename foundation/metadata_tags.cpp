#include "foundation/metadata_tags.h"

#include <cstring>

namespace Processing::ZAV::Plugins::Lib {

namespace {

// strncmp stops at the text's terminator, so a short text is never read past its end.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

bool is_internal_metadata_received(const char* text) {
    if (text == nullptr) return false;
    if (starts_with(text, "<zav_")) {
        return !starts_with(text, "<zav_tally_echo") && !starts_with(text, "<zav_product") &&
               !starts_with(text, "<zav_format");
    }
    if (starts_with(text, "<orv_")) return !starts_with(text, "<orv_record");
    return false;
}

}  // namespace Processing::ZAV::Plugins::Lib
