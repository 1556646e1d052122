#!/bin/sh
# Makes the sample game's level with the installed Blender from tools/make_first_game.py, in a
# copy of examples/first-game, and plays its own check there as a developer's headless run:
#   first_game_test.sh BLENDER QUILLMOOR SOURCE_DIR OUT_FOLDER
# The level must load without a word about keys the engine doesn't understand, and the check
# must see the crates fall and the door open for the player.
set -eu
blender=$1
quillmoor=$2
source=$3
out=$4
rm -rf "$out"
mkdir -p "$out"
cp -R "$source/examples/first-game" "$out/game"
rm -rf "$out/game/levels" "$out/game/sounds"
"$blender" -b --factory-startup -P "$source/tools/make_first_game.py" -- "$out/game" >"$out/blender.log" 2>&1 || {
    tail -n 30 "$out/blender.log"
    exit 1
}
test -s "$out/game/levels/first.glb"
cd "$out/game"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$out/home" KX_USER_DIR="$out/user" \
    "$quillmoor" --server --script tests/first_game_test.lua --timeout 30 >"$out/run.log" 2>&1 || {
    cat "$out/run.log"
    exit 1
}
for line in "info  Loaded $out/game/levels/first.glb: 8 meshes, 2 lights, 0 animations, 1 scripts" \
            "info  lua: first game: ok"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
# A headless run is a dedicated server's, which says that it hosts nothing yet.
if grep -v "warn  Multiplayer: not in this build yet" "$out/run.log" | grep -q "^\[Quillmoor\] warn \|^\[Quillmoor\] error"; then
    echo "the sample game loads with warnings:"
    cat "$out/run.log"
    exit 1
fi
