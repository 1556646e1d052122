#!/bin/sh
# Builds the glTF fuzz target with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs it for a bounded time, seeded with the test levels.
#   tools/fuzz.sh [seconds] [build folder]
# With KX_FUZZ_RUNS set, the run is that many inputs from a fixed seed instead (the test
# command's bounded run: the same inputs on every machine, so a fault it finds is reproducible).
# Defaults: 60 seconds, build-fuzz in the source tree. Exits non-zero when the fuzzer finds a fault; the
# crashing input is left in the build folder's fuzz/artifacts/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}

if grep -q "add_subdirectory(fuzz)" "$root/tests/CMakeLists.txt" 2>/dev/null; then
    extra=""
else
    extra="-DKX_TESTS=OFF -DCMAKE_PROJECT_INCLUDE=$root/tests/fuzz/Standalone.cmake"
fi
# UndefinedBehaviorSanitizer's vptr check needs the type info of every polymorphic class, and
# Debian's glslang is built without it: the compiler wrapper turns that one check off, after
# every other flag so nothing turns it back on.
mkdir -p "$build"
cat >"$build/clang++-fuzz" <<'WRAP'
#!/bin/sh
exec clang++ "$@" -fno-sanitize=vptr
WRAP
chmod +x "$build/clang++-fuzz"
# shellcheck disable=SC2086
CC=clang CXX="$build/clang++-fuzz" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_FUZZ=ON $extra >/dev/null
ninja -C "$build" -j"${KX_FUZZ_JOBS:-8}" fuzz_gltf

corpus="$build/fuzz/corpus-gltf"
artifacts="$build/fuzz/artifacts/"
mkdir -p "$corpus" "$artifacts"
cp "$root"/tests/data/*.glb "$corpus"/ 2>/dev/null || true
cp "$root"/tests/data/*.gltf "$corpus"/ 2>/dev/null || true
# Inputs that once found a fault start every run, so the fault can't come back unnoticed.
cp "$root"/tests/fuzz/regressions/* "$corpus"/ 2>/dev/null || true

# Leaks are reported by LeakSanitizer at exit. The engine's error lines for refused inputs
# fill the run's log, so the output goes to a file and only its end is shown.
log="$build/fuzz/fuzz-gltf.log"
status=0
bound="-max_total_time=$seconds"
if [ -n "${KX_FUZZ_RUNS:-}" ]; then bound="-seed=1 -runs=$KX_FUZZ_RUNS -max_total_time=$((seconds * 5))"; fi
# shellcheck disable=SC2086
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
"$build/fuzz/fuzz_gltf" "$corpus" $bound -max_len=262144 -rss_limit_mb=4096 \
    -timeout=20 -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1 || status=$?
grep -v '^\[Quillmoor\]' "$log" | tail -n 40
if [ "$status" -ne 0 ]; then
    echo "fuzz_gltf found a fault (exit $status); see $log and $artifacts" >&2
fi
exit "$status"
