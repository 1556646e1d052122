#!/bin/sh
# Exports tests/data/make_level_wreckage.py's level with the installed Blender and runs a
# dedicated server on it with a script that breaks and damages its crate and makes it a
# navigation agent that can walk its floor's navigation mesh: the fresh export answers as the
# committed one does.
#   wreckage_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_wreckage.py level_wreckage.glb
mkdir -p "$out/home"
cat >"$out/test.lua" <<'LUA'
local crate = find('Crate')
print('breakable', crate:breakable{pieces = 1})
print('damage', crate:damage(vec3(0, 2, 0.5), 50), crate:damage(vec3(0, 2, 0.5), 40))
print('agent', crate:add_agent{radius = 50} == crate, crate.arrived, crate:move_to(vec3(3, 0, 0)))
print('budget', destruction.budget().bodies_per_frame)
quit()
LUA
(cd "$out" && HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_wreckage.glb" \
    --script test.lua --timeout "$(timeout_for 4)" >"$out/run.log" 2>&1) || { cat "$out/run.log"; exit 1; }
for line in "lua: breakable  0" "lua: damage  true  true" "lua: agent  true  true  true" "lua: budget  48"; do
    [ "$(grep -c "$line" "$out/run.log")" = 1 ] || { echo "not once: $line"; cat "$out/run.log"; exit 1; }
done
