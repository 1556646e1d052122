#!/bin/sh
# Two "--screenshot --frames 20" runs of a crowded level made by Blender (make_level_crowded.py:
# 300 objects, glass, semi-transparent smoke, lamps, a spinner) write identical files, byte for
# byte, on each renderer: once at the quality a first run picks on this machine, once with every
# screen pass on and full shading. Each run has a user folder of its own; the second run of a
# pair keeps to one processor, so that its threads take their work in another order.
#   screenshot_repeat_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_crowded.py level_crowded.glb

shoot() {   # shoot NAME RENDERER [full|first] [one]
    name=$1
    renderer=$2
    mode=${3:-first}
    cpus=${4:-}
    user="$out/user_$name"
    mkdir -p "$user/Quillmoor"
    set -- env KX_USER_DIR="$user"
    if [ "$mode" = full ]; then
        printf '%s\n' '{"graphics": {"aa": "taa", "render_scale": 1.0, "ssao": true, "bloom": true,' \
            '"shadows": true, "ssr": true, "volumetrics": true, "motion_blur": true, "dof": true,' \
            '"contact_shadows": true, "shadow_resolution": 2048}}' >"$user/Quillmoor/settings.json"
        set -- "$@" KX_LEAN=0
    fi
    if [ "$cpus" = one ]; then set -- "$@" taskset -c 0; fi
    "$@" "$quillmoor" "$renderer" --size 640 360 \
        --camera 0 6 12 -90 -25 --screenshot "$out/$name.png" --frames 20 "$out/level_crowded.glb" \
        >"$out/$name.log" 2>&1 || {
        tail -n 20 "$out/$name.log"
        exit 1
    }
}

# The two runs of a pair go side by side: the one kept to one processor takes the longest.
for renderer in --opengl --vulkan; do
    for mode in first full; do
        shoot "${mode}${renderer}_a" "$renderer" "$mode" &
        first=$!
        shoot "${mode}${renderer}_b" "$renderer" "$mode" one
        wait "$first"
        cmp "$out/${mode}${renderer}_a.png" "$out/${mode}${renderer}_b.png" || {
            echo "two $renderer runs at the $mode quality gave different pictures"
            exit 1
        }
    done
done
