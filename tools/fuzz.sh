#!/bin/sh
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# and runs each for a bounded time: the glTF loader (seeded with the test levels), game.json and
# settings.json (seeded with tests/fuzz/seeds).
#   tools/fuzz.sh [seconds] [build folder]
# With KX_FUZZ_RUNS set, each target's run is that many inputs from a fixed seed instead (the
# test command's bounded run: the same inputs on every machine, so a fault it finds is
# reproducible). Defaults: 60 seconds a target, build-fuzz in the source tree. Exits non-zero
# when a fuzzer finds a fault; the crashing input is left in the build folder's fuzz/artifacts/.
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
ninja -C "$build" -j"${KX_FUZZ_JOBS:-8}" fuzz_gltf fuzz_manifest fuzz_settings

artifacts="$build/fuzz/artifacts/"
mkdir -p "$artifacts"
status=0
bound="-max_total_time=$seconds"
if [ -n "${KX_FUZZ_RUNS:-}" ]; then bound="-seed=1 -runs=$KX_FUZZ_RUNS -max_total_time=$((seconds * 5))"; fi

# run_target NAME SEED_FILES...: the corpus starts from the seeds; the inputs that once found a
# fault are among them, so the fault can't come back unnoticed.
run_target() {
    name=$1
    shift
    corpus="$build/fuzz/corpus-$name"
    mkdir -p "$corpus"
    for seed in "$@"; do
        if [ -f "$seed" ]; then cp "$seed" "$corpus"/; fi
    done
    # Leaks are reported by LeakSanitizer at exit. The engine's error lines for refused inputs
    # fill the run's log, so the output goes to a file and only its end is shown.
    log="$build/fuzz/fuzz-$name.log"
    target_status=0
    # shellcheck disable=SC2086
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/fuzz_$name" "$corpus" $bound -max_len=262144 -rss_limit_mb=4096 \
        -timeout=20 -artifact_prefix="$artifacts$name-" -print_final_stats=1 >"$log" 2>&1 || target_status=$?
    echo "== fuzz_$name"
    grep -v '^\[Quillmoor\]' "$log" | tail -n 12
    if [ "$target_status" -ne 0 ]; then
        echo "fuzz_$name found a fault (exit $target_status); see $log and $artifacts" >&2
        status=$target_status
    fi
}

run_target gltf "$root"/tests/data/*.glb "$root"/tests/data/*.gltf "$root"/tests/fuzz/regressions/*
run_target manifest "$root"/tests/fuzz/seeds/game_json/*
run_target settings "$root"/tests/fuzz/seeds/settings/*
exit "$status"
