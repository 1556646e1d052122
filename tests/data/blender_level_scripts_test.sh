#!/bin/sh
# Exports tests/data/make_level_scripts.py's level with the installed Blender and checks that a
# developer's run of it starts its scripted objects.
#   blender_level_scripts_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
cp -R "$here/level_scripts/scripts" "$out/scripts"
export_level make_level_scripts.py level_scripts.glb
printf 'after(0.2, function() quit() end)\n' > "$out/quit.lua"
HOME="$out/home" "$quillmoor" "$out/level_scripts.glb" --server --script "$out/quit.lua" --timeout "$(timeout_for 6)" \
    > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: hello from Entity(Crate)" "lua: hello from Entity(Barrel)" "lua: door from its file" \
            "lua: the level begins" "info  Scripts: 6 running"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
