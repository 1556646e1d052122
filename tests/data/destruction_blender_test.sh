#!/bin/sh
# Exports tests/data/make_level_destruction.py's level with the installed Blender and runs a
# dedicated server on it with a script that breaks the empty breakable and strains the tower: the
# ball breaks the crate and scatters its pieces, the one exported without pieces shatters into
# its default twelve, and the tower gives way and its upper piece falls.
#   destruction_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
export_level make_level_destruction.py level_destruction.glb
mkdir -p "$out/home"
cat >"$out/test.lua" <<'LUA'
find('Empty'):break_apart()
local lower = find('TowerLower')
destruction.strain(lower, lower.position, 1000, 0.4)
after(3.0, function() quit() end)
LUA
(cd "$out" && HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level_destruction.glb" \
    --script test.lua --timeout "$(timeout_for 4)" >"$out/run.log" 2>&1) || { cat "$out/run.log"; exit 1; }
for line in "lua: Crate broke" "info  'Empty' broke without exported pieces: shattered into 12 (export its pieces" \
    "lua: Empty broke" "lua: Empty pieces 12" "lua: Tower broke" "lua: Tower collapse 1"; do
    [ "$(grep -c "$line" "$out/run.log")" = 1 ] || { echo "not once: $line"; cat "$out/run.log"; exit 1; }
done
grep -q "lua: Crate pieces moved [34]$" "$out/run.log" || { echo "the crate's pieces stayed"; cat "$out/run.log"; exit 1; }
# The tower gives way before its piece falls.
[ "$(grep -n "lua: Tower broke" "$out/run.log" | cut -d: -f1)" -lt "$(grep -n "lua: Tower collapse" "$out/run.log" | cut -d: -f1)" ] ||
    { echo "collapse before the break"; cat "$out/run.log"; exit 1; }
