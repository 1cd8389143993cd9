// The source-name filter of a finder handle: a regular expression from the configuration that a
// source's whole name must match for the source to be listed.
//
// Names come from the network (source lists, discovery servers), with no length bound, and one bad
// name must not stall every find call. So the expression runs on libstdc++'s non-backtracking
// executor (ECMAScript | __polynomial): matching costs states x characters, never more; `(a+)+b`
// over 253 characters returns at once where the default executor doubles its time per character.
// What that executor cannot run counts as an expression that does not compile, which leaves the
// filter off (every source listed), as does any other syntax error:
//   - back-references;
//   - more than 100,000 automaton states (the library's own limit);
//   - a pattern over 1,024 bytes (the compiler recurses once per nested group).
// A name over 253 bytes (longer than any full source name) never matches an active filter.
//
// Limits: set once, before concurrent use; matches() may then run on any number of threads.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

#if !defined(__GLIBCXX__)
#error "the source filter relies on libstdc++'s polynomial regex executor"
#endif

namespace zav::api {

class source_filter {
public:
    static constexpr size_t max_pattern_bytes = 1024;
    static constexpr size_t max_name_bytes = 253;

    enum class outcome {
        off,             // empty pattern: no filter
        on,              // compiled: the filter is active
        too_long,        // over max_pattern_bytes
        back_reference,  // refused by the polynomial executor
        too_complex,     // too many automaton states
        bad_syntax,      // any other compile error
    };

    // Compiles the pattern; any outcome but `on` leaves the filter off.
    outcome set(const std::string& pattern);

    bool enabled() const { return enabled_; }
    // True when the filter is off, or the whole name matches it.
    bool matches(std::string_view name) const;

    // A short text for the log line of a refused pattern.
    static const char* describe(outcome result);

private:
    std::regex expression_;
    bool enabled_ = false;
};

}  // namespace zav::api
