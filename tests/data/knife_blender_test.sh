#!/bin/sh
# Exports tests/data/make_level_knife.py's level with the installed Blender and runs a dedicated
# server on it with a script that lowers a knife through its bar until the bar falls apart: the
# fresh export cuts as the committed one does.
#   knife_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_knife.py level_knife.glb
mkdir -p "$out/home"
cat >"$out/test.lua" <<'LUA'
local got
local k = find('Bar'):cut_begin{on_separate = function(pieces) got = pieces end}
local z = 0.6
k:add(vec3(0.05, -0.5, z), vec3(0.05, 0.5, z))
function on_update()
    z = z - 0.05
    if k.active and z > -0.5 then k:add(vec3(0.05, -0.5, z), vec3(0.05, 0.5, z)) return end
    print('pieces', got and #got, got and tostring(got[1]), got and tostring(got[2]))
    quit()
end
LUA
(cd "$out" && HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_knife.glb" \
    --script test.lua --timeout 20 >"$out/run.log" 2>&1) || { cat "$out/run.log"; exit 1; }
line="lua: pieces  2  Entity(Bar_cut1)  Entity(Bar_cut2)"
[ "$(grep -c "$line" "$out/run.log")" = 1 ] || { echo "not once: $line"; cat "$out/run.log"; exit 1; }
