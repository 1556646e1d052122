#!/bin/sh
# Exports tests/data/make_level_globals.py's levels with the installed Blender and checks that a
# run plays their clips, reads the splat map's layers and changes to the second level.
#   blender_level_globals_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_globals.py first.glb
test -s "$out/second.glb"
cat > "$out/globals.lua" <<'LUA'
if game.carry then after(0.1, quit) return end
print('play', play_animation('Rise1', true, 2), terrain.surface(-10, 3).layer, terrain.surface(10, 3).layer)
game.carry = 7
load_level('second.glb', 'Arrival')
LUA
HOME="$out/home" "$quillmoor" "$out/first.glb" --server --script "$out/globals.lua" --timeout "$(timeout_for 6)" \
    > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: play  true  grass  rock" "lua: second level, carried 7"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
