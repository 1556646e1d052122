#!/bin/sh
# Exports tests/data/make_level_values.py's level with the installed Blender and checks that a
# run of it reads and moves its scripted objects in the modelling tool's axes.
#   blender_level_values_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_values.py level_values.glb
printf 'after(0.2, function() quit() end)\n' > "$out/quit.lua"
HOME="$out/home" "$quillmoor" "$out/level_values.glb" --server --script "$out/quit.lua" --timeout "$(timeout_for 6)" \
    > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: spot at vec3(1.000, 2.000, 3.000)" "lua: spot moved to vec3(4.000, 5.000, 6.000)" \
            "lua: held at vec3(10.000, 2.000, 2.500)" "lua: turned forward vec3(-1.000, 0.000, 0.000)"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
