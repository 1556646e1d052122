#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole suite (unit, gl, vk, e2e and slow labels) on one virtual display;
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang;
#   3. the fuzz targets (glTF loader, sounds, voice messages, mod manifests, zips, versions, game.json,
#      settings.json), built in step 2's tree: KX_FUZZ_RUNS inputs (10,000) each from a fixed seed.
# Every step runs even when one before it failed; a summary at the end gives each step's result and
# time, and the exit is non-zero when any step failed.
# With arguments, only step 1 runs and the arguments go to ctest (for example -L unit, -R Log).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests
BUILD=${KX_BUILD_DIR:-build}
JOBS=${KX_JOBS:-$(nproc)}

# run_resources BUILD_DIR: the resource file of a run of the suite, written beside the one cmake
# wrote (tests/resources.json, its pool two fifths of the machine's memory), and its path. The run's
# memory pool is two thirds of the memory available as the run starts, or cmake's where that is
# more: on a quiet machine the renderer tests fill more of it at once than the fixed pool lets
# them, on a loaded one they keep to cmake's share. A unit of the pool is half a gigabyte, and a
# test's share is about what the largest of its kind holds at its peak (cmake/Engine.cmake): the
# six Vulkan slots full of the largest then hold 14 GB of 23.
run_resources() {
  local dir spec available_mb units configured
  dir=$(cd "$1" && pwd)
  spec=$dir/tests/resources.json
  available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || true)
  units=$((${available_mb:-0} * 2 / 3 / 512))
  configured=$(sed -n 's/.*"memory": \[{"id": "0", "slots": \([0-9]*\)}\].*/\1/p' "$spec")
  if [ -z "$configured" ]; then echo "$spec"; return; fi
  if [ "$units" -lt "$configured" ]; then units=$configured; fi
  sed 's/\("memory": \[{"id": "0", "slots": \)[0-9]*/\1'"$units"'/' "$spec" >"$dir/tests/resources-run.json"
  echo "$dir/tests/resources-run.json"
}

run_suite() {  # run_suite BUILD_DIR TARGET CMAKE_ARGS... -- CTEST_ARGS... (TARGET all: everything)
  local dir=$1 target=$2; shift 2
  local cmake_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  rm -f "$dir.ctest.log"
  # A step runs where a failure doesn't end the script (the steps after it still run), and there
  # set -e stops nothing: each command goes on only when the one before it succeeded.
  cmake -S . -B "$dir" -G Ninja -DKX_TESTS=ON "${cmake_args[@]}" >/dev/null &&
  cmake --build "$dir" -j "$JOBS" --target "$target" &&
  # One virtual display for the whole run: window, OpenGL and Vulkan tests use it. Without
  # -noreset the server resets whenever its last client leaves, and a test connecting at that
  # moment finds no display. The resource file holds the Vulkan tests' slots and the renderer
  # tests' memory (run_resources).
  # A test's time limit leaves room for all the waits of its runs (tests/e2e/Process.h), each of
  # which ends a run that hangs.
  # A test that fails runs once more: one that then passes doesn't fail the step, but the summary
  # names it, so a test that depends on the machine's load is seen and mended, not hidden.
  xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
    ctest --test-dir "$dir" --output-on-failure --timeout 1200 -j "$JOBS" --repeat until-pass:2 \
      --resource-spec-file "$(run_resources "$dir")" "$@" 2>&1 | tee "$dir.ctest.log"
}

if [ $# -gt 0 ]; then
  run_suite "$BUILD" all -- "$@"
  exit
fi
# A clean clone (CI) keeps no build it has finished with: the three builds never share the disk.
# A build whose step failed stays, for a look at what failed.
done_with() { if [ -n "${CI:-}" ]; then rm -rf "$1"; fi; }

# Each step runs whatever the one before it gave, and the summary at the end says how each went.
summary=()
failed=0
step() {  # step NAME COMMAND...
  local name=$1; shift
  local started=$SECONDS status=0
  echo "== $name"
  "$@" || status=$?
  local took=$((SECONDS - started)) result=passed
  if [ "$status" -ne 0 ]; then result="failed (exit $status)"; failed=1; fi
  summary+=("$(printf '%-70s %-16s %dm%02ds' "$name" "$result" $((took / 60)) $((took % 60)))")
  failed_tests "$name"
  return 0
}

# Under a step's line in the summary, the tests its ctest saw fail: those that failed twice, and
# those that passed only when run again. The end of a long log is often all that is kept of it.
failed_tests() {  # failed_tests STEP_NAME
  local dir=$BUILD
  case $1 in 2.*) dir=${BUILD}-asan ;; 3.*) return 0 ;; esac
  [ -f "$dir.ctest.log" ] || return 0
  local name failed=" "
  while read -r name; do
    failed+="$name "
    summary+=("   failed: $name")
  done < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*)$/\1/p' "$dir.ctest.log" | sort -u)
  while read -r name; do
    case $failed in *" $name "*) ;; *) summary+=("   passed when run again: $name") ;; esac
  done < <(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) \.*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p' "$dir.ctest.log" | sort -u)
}

suite() { run_suite "$BUILD" all -- && done_with "$BUILD"; }
# Only the unit programs are built (kx_unit_tests), at the sanitizers' usual -O1: line tables are
# all a sanitizer's report needs, and the full debug information would make this build three times
# the size of the suite's. The tree is the fuzzing step's own (clang with the sanitizers and
# libFuzzer's coverage, tools/fuzz-tree.sh): the engine is compiled once for both steps, and the
# fuzzing step builds only its targets there. The tree goes once the fuzzing is done with it.
sanitized_flags=(-DKX_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
sanitized_units() {
  tools/fuzz-tree.sh "${BUILD}-asan" "${sanitized_flags[@]}" &&
    LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp} run_suite "${BUILD}-asan" kx_unit_tests "${sanitized_flags[@]}" -- -L unit
}
fuzzing() {
  KX_FUZZ_JOBS=${KX_FUZZ_JOBS:-$JOBS} KX_FUZZ_RUNS=${KX_FUZZ_RUNS:-10000} tools/fuzz.sh "${KX_FUZZ_SECONDS:-60}" "${BUILD}-asan" &&
    done_with "${BUILD}-asan"
}

step "1. the whole suite" suite
step "2. unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitized_units
step "3. fuzzing" fuzzing
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
