// Runs a piece of a test in a forked child, so that process-wide state (environment, the once-per-process
// configuration load, resource limits) is real and fresh, and the parent stays untouched.
#pragma once

#include <functional>
#include <string>

namespace zav::testing {

struct child_result {
    bool exited = false;  // normal exit (not a signal)
    int exit_code = -1;
    std::string output;  // what the body returned
};

// Forks; the child runs `body` and writes its result text to the parent, then _exits with 0.
// A crash or an uncaught exception in the child shows as exited == false or exit_code != 0.
child_result run_in_child(const std::function<std::string()>& body);

}  // namespace zav::testing
