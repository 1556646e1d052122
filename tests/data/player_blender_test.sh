#!/bin/sh
# Makes the default player bodies (tools/make_default_bodies.py) and the player's level
# (make_level_player.py) with the installed Blender, and has a dedicated server's script wear
# each fresh body on the fresh level: both are rigged, with their eyes between 1.6 and 1.9 m.
#   player_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene   # the shared script's name for the second argument
for maker in "$here/../../tools/make_default_bodies.py" "$here/make_level_player.py"; do
    "$blender" -b --factory-startup -P "$maker" -- "$out" >"$out/blender.log" 2>&1 || {
        tail -n 30 "$out/blender.log"
        exit 1
    }
done
for file in default_guy.glb default_girl.glb level.glb level_third.glb idle_run.glb; do
    test -s "$out/$file" || { echo "missing: $file"; exit 1; }
done
cat >"$out/wear.lua" <<'LUA'
print("guy", player_body("default_guy.glb"))
print("girl", player_body("default_girl.glb"))
quit()
LUA
mkdir -p "$out/home"
(cd "$out" && HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/level.glb" \
    --script wear.lua --timeout "$(timeout_for 4)") >"$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: guy  true  nil" "lua: girl  true  nil"; do
    grep -q "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
n=$(grep -cE "info  Player body: 19 parts, rigged 1, arms 1 1, head 1, eyes 1\.[6-8][0-9] m" "$out/run.log")
[ "$n" -ge 3 ] || { echo "rigged bodies: $n"; cat "$out/run.log"; exit 1; }
