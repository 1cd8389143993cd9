// The sanitizers' options, compiled into every test binary of the AddressSanitizer + UndefinedBehavior-
// Sanitizer build (tests/CMakeLists.txt links this file into each; other builds leave it out).
//
// They are the options the "asan" test preset passes in the environment, read from CMakePresets.json
// when the build is configured, so a binary run by hand behaves as under ctest. They matter most where
// the environment cannot be read: a runtime reads it from /proc/self/environ, which takes a descriptor,
// and the undefined-behaviour runtime reads its options only at its first report. A report made in a
// test that has used up every descriptor would otherwise print no stack. The environment, when it can
// be read, still has the last word.
//
// Exported although the build hides every symbol by default: the runtimes find these by dynamic lookup.

#define ZAV_EXPORTED_FOR_THE_RUNTIME extern "C" __attribute__((visibility("default"), used))

ZAV_EXPORTED_FOR_THE_RUNTIME const char* __asan_default_options() { return ZAV_ASAN_OPTIONS; }
ZAV_EXPORTED_FOR_THE_RUNTIME const char* __ubsan_default_options() { return ZAV_UBSAN_OPTIONS; }
