#!/usr/bin/env bash
# Configures a build tree of clang with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage (-DKX_FUZZ=ON): the tree the fuzz targets are built in (tools/fuzz.sh), and the one the
# test command's sanitizer step builds the unit tests in before its fuzzing step builds the targets
# there too, so the engine is compiled once for both.
#   tools/fuzz-tree.sh BUILD_FOLDER [cmake arguments...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift

if grep -q "add_subdirectory(fuzz)" "$root/tests/CMakeLists.txt" 2>/dev/null; then
    extra=""
else
    extra="-DKX_TESTS=OFF -DCMAKE_PROJECT_INCLUDE=$root/tests/fuzz/Standalone.cmake"
fi
# UndefinedBehaviorSanitizer's vptr check needs the type info of every polymorphic class, and
# Debian's glslang is built without it: the compiler wrapper turns that one check off, after
# every other flag so nothing turns it back on.
cat >"$build/clang++-fuzz" <<'WRAP'
#!/bin/sh
exec clang++ "$@" -fno-sanitize=vptr
WRAP
chmod +x "$build/clang++-fuzz"
# shellcheck disable=SC2086
CC=clang CXX="$build/clang++-fuzz" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_FUZZ=ON $extra "$@" >/dev/null
