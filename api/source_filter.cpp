// libstdc++ 12 warns about its own regex internals (std::function in the automaton states).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "api/source_filter.h"

namespace zav::api {

source_filter::outcome source_filter::set(const std::string& pattern) {
    // The filter is switched off first, so every refusal below leaves it off even when an earlier
    // pattern was active.
    enabled_ = false;
    if (pattern.empty()) return outcome::off;
    if (pattern.size() > max_pattern_bytes) return outcome::too_long;
    try {
        // __polynomial picks libstdc++'s non-backtracking executor. The catch below maps
        // error_complexity to back_reference and error_space to too_complex.
        expression_.assign(pattern, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error& error) {
        switch (error.code()) {
            case std::regex_constants::error_complexity: return outcome::back_reference;
            case std::regex_constants::error_space: return outcome::too_complex;
            default: return outcome::bad_syntax;
        }
    } catch (const std::exception&) {
        return outcome::bad_syntax;
    }
    // enabled_ becomes true only after assign returned, so a throwing compile never leaves the
    // filter active.
    enabled_ = true;
    return outcome::on;
}

bool source_filter::matches(std::string_view name) const {
    if (!enabled_) return true;
    // Longer names are refused before matching, which bounds the states x characters cost of each
    // call.
    if (name.size() > max_name_bytes) return false;
    try {
        return std::regex_match(name.begin(), name.end(), expression_);
    } catch (const std::exception&) {
        return false;  // the executor ran out of memory: the name is not shown
    }
}

const char* source_filter::describe(outcome result) {
    switch (result) {
        case outcome::off: return "empty";
        case outcome::on: return "active";
        case outcome::too_long: return "longer than 1024 bytes";
        case outcome::back_reference: return "uses a back-reference";
        case outcome::too_complex: return "too complex";
        case outcome::bad_syntax: return "not a valid expression";
    }
    // Reached only for a value outside the enumerators, and gives the same text as bad_syntax.
    return "not a valid expression";
}

}  // namespace zav::api
