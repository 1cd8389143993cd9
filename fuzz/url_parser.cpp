// URL parsing and building on arbitrary bytes: nothing may crash, and building is stable after one
// round: when t1 = build(parse(x)) is not empty, build(parse(t1)) == t1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/url_parser.h"

using Processing::ZAV::Plugins::Lib::URL::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    parser first(input);
    const std::string t1 = first.build();
    if (!t1.empty()) {
        parser second(t1);
        if (second.build() != t1) std::abort();
        if (!second.error().empty()) std::abort();
    }
    // The direct parse must agree with the on-demand one: either both fail or both succeed.
    parser direct(input);
    try {
        direct.parse();
        if (!first.error().empty()) std::abort();
    } catch (const parser::parse_error&) {
        if (first.error().empty()) std::abort();
    }
    return 0;
}
