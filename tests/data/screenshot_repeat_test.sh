#!/bin/sh
# Two "--screenshot --frames 20" runs of a crowded level made by Blender (make_level_crowded.py:
# 300 objects, glass, semi-transparent smoke, lamps, a spinner) write identical files, byte for
# byte: once at the quality a first run picks on this machine, once with every screen pass on
# and full shading. Each run has a user folder of its own.
#   screenshot_repeat_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_crowded.py level_crowded.glb

shoot() {   # shoot NAME [full]
    name=$1
    user="$out/user_$name"
    mkdir -p "$user/Quillmoor"
    if [ "${2:-}" = full ]; then
        printf '%s\n' '{"graphics": {"aa": "taa", "render_scale": 1.0, "ssao": true, "bloom": true,' \
            '"shadows": true, "ssr": true, "volumetrics": true, "motion_blur": true, "dof": true,' \
            '"contact_shadows": true, "shadow_resolution": 2048}}' >"$user/Quillmoor/settings.json"
        set -- env KX_LEAN=0
    else
        set -- env
    fi
    KX_USER_DIR="$user" "$@" "$quillmoor" --opengl --size 480 270 \
        --camera 0 6 12 -90 -25 --screenshot "$out/$name.png" --frames 20 "$out/level_crowded.glb" \
        >"$out/$name.log" 2>&1 || {
        tail -n 20 "$out/$name.log"
        exit 1
    }
}

for mode in first full; do
    shoot "${mode}_a" "$mode"
    shoot "${mode}_b" "$mode"
    cmp "$out/${mode}_a.png" "$out/${mode}_b.png" || {
        echo "two runs at the $mode quality gave different pictures"
        exit 1
    }
done
