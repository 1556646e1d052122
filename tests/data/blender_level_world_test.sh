#!/bin/sh
# Exports tests/data/make_level_world.py's level and model with the installed Blender and checks
# that a run finds the template, copies it with its script and spawns the model beside the level.
#   blender_level_world_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_world.py level_world.glb
test -s "$out/barrel.glb"
cat > "$out/world.lua" <<'LUA'
print('find', find('Crate'), #find_all('Crate'))
print('spawned', spawn('Crate', vec3(1, 2, 0)))
print('model', spawn_model('barrel.glb'))
after(0.2, function() quit() end)
LUA
HOME="$out/home" "$quillmoor" "$out/level_world.glb" --server --script "$out/world.lua" --timeout "$(timeout_for 6)" \
    > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: find  Entity(Crate)  0" "lua: crate started at vec3(1.000, 2.000, 0.000)" \
            "lua: spawned  Entity(Crate)" "lua: model  Entity(barrel)"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
