#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# and runs each for a bounded time: the glTF loader seeded with the test levels, the sound loader
# with the test sounds of every format, the voice message readers, and the mod manifest reader, the zip unpacker and the
# version ranges, game.json, settings.json, the network's packets, LAN answers and lobby messages, lip-sync files, received "say"
# messages and lines' texts, edited-clip files, foreign texture paths, texture caches and video files seeded from tests/fuzz/seeds, the options tables of capture and
# render_target and screenshot's file names.
#   tools/fuzz.sh [seconds per target] [build folder]
# With KX_FUZZ_RUNS set, each run is that many inputs from a fixed seed instead (the test
# command's bounded run: the same inputs on every machine, so a fault it finds is reproducible).
# The targets run side by side, KX_FUZZ_JOBS of them at once (8 by default; the build takes as
# many jobs), and their logs' ends are shown in the order below once all have finished.
# Defaults: 60 seconds, build-fuzz in the source tree. Exits non-zero when a fuzzer finds a fault; the
# crashing input is left in the build folder's fuzz/artifacts/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}

# The tree: clang with the sanitizers and libFuzzer's coverage. One the test command's sanitizer
# step made already keeps its own flags, and only the targets are built in it.
"$root/tools/fuzz-tree.sh" "$build"
ninja -C "$build" -j"${KX_FUZZ_JOBS:-8}" fuzz_gltf fuzz_sound fuzz_voice fuzz_mod_manifest fuzz_zip fuzz_version fuzz_update_feed fuzz_update_version fuzz_launcher_settings fuzz_base64 fuzz_host_mods fuzz_crash_report fuzz_game_json fuzz_settings fuzz_net_packet fuzz_net_message fuzz_lan_answer fuzz_lobby_message fuzz_look_tether \
    fuzz_lip_json fuzz_say_json fuzz_lip_text fuzz_live_link fuzz_live_mesh fuzz_anim_sidecar fuzz_texture_path \
    fuzz_face_capture fuzz_arkit_channel fuzz_expressions_json fuzz_cook_cache fuzz_video_player \
    fuzz_capture_options fuzz_screenshot_path

artifacts="$build/fuzz/artifacts/"
mkdir -p "$artifacts"
jobs_max=${KX_FUZZ_JOBS:-8}
started=()

# fuzz NAME MAX_LEN CORPUS LOG: one run of a target; its exit status goes to LOG.status.
fuzz() {
    local name=$1 max_len=$2 corpus=$3 log=$4 bound="-max_total_time=$seconds" target_status=0
    if [ -n "${KX_FUZZ_RUNS:-}" ]; then bound="-seed=1 -runs=$KX_FUZZ_RUNS -max_total_time=$((seconds * 5))"; fi
    # Leaks are reported by LeakSanitizer at exit (but for the packaged libraries' own, in
    # lsan.supp). The engine's lines for refused inputs fill the run's log, so the output
    # goes to a file and only its end is shown.
    # shellcheck disable=SC2086
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/fuzz_$name" "$corpus" $bound -max_len="$max_len" -rss_limit_mb=4096 \
        -timeout=20 -artifact_prefix="$artifacts$name-" -print_final_stats=1 >"$log" 2>&1 || target_status=$?
    echo "$target_status" >"$log.status"
}

# run_target NAME MAX_LEN SEED_FILES...: starts one target over its corpus, seeded with the files
# (and with tests/fuzz/seeds/NAME, inputs that once found a fault or reach deep paths), once fewer
# than KX_FUZZ_JOBS runs are going.
run_target() {
    local name=$1 max_len=$2 seed
    shift 2
    local corpus="$build/fuzz/corpus-$name" log="$build/fuzz/fuzz-$name.log"
    mkdir -p "$corpus"
    for seed in "$@" "$root/tests/fuzz/seeds/$name"/*; do
        if [ -f "$seed" ]; then cp "$seed" "$corpus"/; fi
    done
    rm -f "$log.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
    fuzz "$name" "$max_len" "$corpus" "$log" &
    started+=("$name")
}

# report: once every run has ended, each one's log end in the order they were started, and the
# status of the whole (the last fault's).
report() {
    local name log target_status status=0
    wait
    for name in "${started[@]}"; do
        log="$build/fuzz/fuzz-$name.log"
        echo "== fuzz_$name"
        grep -v '^\[Quillmoor\]' "$log" | grep -v '^ALSA lib' | tail -n 40
        target_status=$(cat "$log.status" 2>/dev/null || echo 1)
        if [ "$target_status" -ne 0 ]; then
            echo "fuzz_$name found a fault (exit $target_status); see $log and $artifacts" >&2
            status=$target_status
        fi
    done
    return "$status"
}

# Inputs that once found a fault in the loader start every run, so the fault can't come back
# unnoticed. The runs that take longest (tens of seconds for 10,000 inputs) start first.
run_target gltf 262144 "$root"/tests/data/*.glb "$root"/tests/data/*.gltf "$root"/tests/fuzz/regressions/*.glb \
    "$root"/tests/fuzz/regressions/*.gltf
run_target video_player 65536
run_target capture_options 4096
run_target game_json 262144
run_target sound 65536 "$root"/tests/data/sounds/* "$root"/tests/fuzz/regressions/sound-*
run_target settings 262144
run_target voice 1024
run_target mod_manifest 65536
run_target zip 16384
run_target version 4096
run_target update_feed 65536
run_target update_version 4096
run_target launcher_settings 65536
run_target base64 4096
run_target host_mods 65536
run_target crash_report 65536
run_target live_link 262144
run_target live_mesh 65536
run_target net_packet 65536
run_target net_message 65536
run_target lan_answer 4096
run_target lobby_message 4096
run_target look_tether 16384
run_target lip_json 262144
run_target say_json 16384
run_target lip_text 16384
run_target anim_sidecar 262144
run_target texture_path 4096
run_target face_capture 262144
run_target arkit_channel 1024
run_target expressions_json 65536
run_target cook_cache 65536
run_target screenshot_path 1024
report
