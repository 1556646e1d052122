#!/bin/sh
# Exports tests/data/make_level_entity.py's level with the installed Blender and checks that a
# dedicated server's script finds its objects, its hierarchy, its custom property and its clips
# the way the committed level_entity.glb gives them.
#   blender_level_entity_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_entity.py level_entity.glb
cat > "$out/check.lua" <<'LUA'
local parent, child, crate, bar = find('Parent'), find('Child'), find('Crate'), find('Spinner')
print('hierarchy', child.parent == parent, #parent:children(), parent:find_child('Hidden') ~= nil, crate.props.loot)
print('clips', table.concat(bar:animations(), ','), bar:is_playing('Spin'), crate.mass)
quit()
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_entity.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: hierarchy  true  1  true  gold" "lua: clips  Idle,Spin  false  2.0"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
