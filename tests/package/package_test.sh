#!/usr/bin/env bash
# package_test.sh: installs the build into a temporary prefix and checks what a user of the package
# gets: exactly the library, its links, the public headers, zav.pc and the CMake package; the SONAME;
# exactly the exports of tests/api/exports.txt; a C program built with `pkg-config --cflags --libs zav` that runs; and, when
# asked, the examples built on their own through find_package(zav).
# Environment: BUILD, SOURCE, LIBDIR, INCLUDEDIR, CC, CFLAGS (the build's sanitizer flags: a library built
# with a sanitizer needs its runtime in the program), PKG_CONFIG, NM, READELF, EMULATOR (may be empty),
# CMAKE_CONSUMER (1 or 0), CMAKE (the cmake program), VERSION.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "package test: $*" >&2; exit 1; }

"$CMAKE" --install "$BUILD" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

major=${VERSION%%.*}
expected=$(
    for h in "$SOURCE"/include/zav/*.h; do echo "$INCLUDEDIR/zav/$(basename "$h")"; done
    echo "$LIBDIR/libzav.so"
    echo "$LIBDIR/libzav.so.$major"
    echo "$LIBDIR/libzav.so.$VERSION"
    echo "$LIBDIR/pkgconfig/zav.pc"
    echo "$LIBDIR/cmake/zav/zavConfig.cmake"
    echo "$LIBDIR/cmake/zav/zavConfigVersion.cmake"
    echo "$LIBDIR/cmake/zav/zavTargets.cmake"
)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v '^'"$LIBDIR"'/cmake/zav/zavTargets-[a-z]*\.cmake$' | sort)
if [ "$(echo "$expected" | sort)" != "$actual" ]; then
    diff <(echo "$expected" | sort) <(echo "$actual") >&2 || true
    fail "installed files differ from the expected list (< expected, > installed)"
fi
ls "$prefix/$LIBDIR"/cmake/zav/zavTargets-*.cmake >/dev/null 2>&1 || fail "no per-configuration targets file"

lib=$prefix/$LIBDIR/libzav.so.$VERSION
soname=$("$READELF" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libzav.so.$major" ] || fail "SONAME is '$soname', expected libzav.so.$major"
"$CMAKE" -DNM="$NM" -DLIB="$lib" -DLIST="$SOURCE/tests/api/exports.txt" -P "$SOURCE/tests/check_exports.cmake" ||
    fail "the installed library's exports differ from tests/api/exports.txt"

run() {
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH="$prefix/$LIBDIR" $EMULATOR "$@"
}

export PKG_CONFIG_PATH=$prefix/$LIBDIR/pkgconfig
flags=$("$PKG_CONFIG" --cflags --libs zav) || fail "pkg-config does not find zav"
# shellcheck disable=SC2086
"$CC" -std=c11 -Wall -Werror $CFLAGS "$SOURCE/tests/package/consumer.c" $flags -o "$work/consumer_pc"
out=$(run "$work/consumer_pc") || fail "the pkg-config consumer failed"
[ -n "$out" ] || fail "the pkg-config consumer printed no version"
echo "pkg-config consumer: $out"

if [ "$CMAKE_CONSUMER" = 1 ]; then
    "$CMAKE" -S "$SOURCE/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$CFLAGS" \
        >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(zav) failed"; }
    "$CMAKE" --build "$work/examples" >"$work/cmake_build.log" 2>&1 ||
        { cat "$work/cmake_build.log"; fail "the examples do not build against the package"; }
    run "$work/examples/zav_list_sources" --wait 0 >/dev/null || fail "zav_list_sources --wait 0 failed"
    echo "examples built with find_package(zav) and run"
fi
echo "package test passed"
