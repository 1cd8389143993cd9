# Cross build for Linux on AArch64 with Debian's multiarch arm64 packages; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Finds /usr/lib/aarch64-linux-gnu and the CMake configs installed there. The find root is deliberately
# not restricted to a sysroot: that would hide the multiarch libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
# No -L: the loader and libc must come from the same glibc build (the multiarch one), otherwise the
# first pthread_create hangs. A Cortex-A53 model makes anything beyond ARMv8.0 + Advanced SIMD fault.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;QEMU_CPU=cortex-a53;qemu-aarch64)
