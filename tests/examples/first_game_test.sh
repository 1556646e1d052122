#!/bin/sh
# Makes the sample game's level with the installed Blender from tools/make_first_game.py, in a
# copy of examples/first-game, and plays its own check there with the command
# docs/MAKING_GAMES.md gives, as it stands (the built quillmoor in place of ../../build/bin/quillmoor):
#   first_game_test.sh BLENDER QUILLMOOR SOURCE_DIR OUT_FOLDER
# The level must load without a word about keys the engine doesn't understand, and the check
# must see the crates fall and the door open for the player's body.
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

# The docs' line: "cd examples/first-game && <the run>".
line=$(grep -F -- "--script tests/first_game_test.lua" "$source/docs/MAKING_GAMES.md" | grep -F "cd examples/first-game && " | head -n 1)
[ -n "$line" ] || { echo "docs/MAKING_GAMES.md gives no command for the sample game's test"; exit 1; }
run=$(printf '%s\n' "$line" | sed -e 's/^ *cd examples\/first-game && //' -e "s#\.\./\.\./build/bin/quillmoor#$quillmoor#")
echo "running: $run" >"$out/run.log"
cd "$out/game"
# The run's own home and user folder, and the suite's shared cache of Mesa's compiled shaders
# (without it a windowed run compiles them all again on the software rasterizer); the docs'
# command brings its own display.
env -u DISPLAY -u WAYLAND_DISPLAY -u KX_MONITOR HOME="$out/home" KX_USER_DIR="$out/user" \
    MESA_SHADER_CACHE_DIR="${TMPDIR:-/tmp}/quillmoor-test-shader-cache" sh -c "$run" >>"$out/run.log" 2>&1 || {
    cat "$out/run.log"
    exit 1
}
for line in "info  Loaded $out/game/levels/first.glb: 8 meshes, 2 lights, 0 animations, 1 scripts" \
            "info  lua: first game: ok"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
# What the machine lacks (a sound card, a speech voice) is said by every windowed run here, and
# the live link's port is held by whichever engine run beside this one took it first; any other
# warning or error is the game's.
if grep "^\[Quillmoor\] warn  [^ ]\|^\[Quillmoor\] error [^ ]" "$out/run.log" |
    grep -v "warn  Audio device unavailable\|warn  Narration: no speech voice" |
    grep -v "warn  Live link: port [0-9]* is busy" | grep -q .; then
    echo "the sample game runs with warnings:"
    cat "$out/run.log"
    exit 1
fi
