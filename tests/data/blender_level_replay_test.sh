#!/bin/sh
# Exports tests/data/make_level_replay.py's level with the installed Blender and checks, on a
# dedicated server, that a recorded run plays back without a difference, that copies with
# another seed or cut short are told apart, that the crate goes through the teleporter and that
# the intro cinematic fires its events in order, ended and then skipped; then, under Xvfb, that
# the view cinematic draws its bars over the red target it cuts to; and that scripts read the cut's
# camera during it and a trail's points through the entity it hangs on.
#   blender_level_replay_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_replay.py level.glb

cat > "$out/run.lua" <<'LUA'
local plays = 0
function on_cinematic_event(name, event, skipped) print('cinematic event', name, event, tostring(skipped)) end
function on_cinematic_end(name, skipped)
  print('cinematic end', name, tostring(skipped))
  plays = plays + 1
  if plays == 1 then
    cinematic.play('intro')
    after(0.2, function() cinematic.skip() end)
  end
end
cinematic.play('intro')
-- A playback runs past the recording's end, so that it plays to its end.
after(replay.playing() and 5 or 3, quit)
LUA

lua_file=run
must_have() {
    log=$1
    shift
    for line in "$@"; do
        grep -qF -- "$line" "$log" || { echo "missing in $log: $line"; cat "$log"; exit 1; }
    done
}

run() {
    log=$1
    shift
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level.glb" --server --script "$out/$lua_file.lua" \
        --timeout 30 "$@" > "$log" 2>&1 || { cat "$log"; exit 1; }
}

run "$out/record.log" --record "$out/run.kxreplay"
must_have "$out/record.log" "Replay: recording to $out/run.kxreplay from the next level start" \
    "teleported Crate Pad Exit" "Cinematics: 1 in the level" 'Cinematic "intro" (1.5 s)' \
    'Cinematic "intro" ended' 'Cinematic "intro" skipped'
frames=$(sed -n 's/.*Replay: wrote .* (\([0-9]*\) frames).*/\1/p' "$out/record.log")
test -n "$frames" && test "$frames" -ge 60 || { echo "frames: '$frames'"; cat "$out/record.log"; exit 1; }
# boom before bang (by time), then the end; the second play, skipped, gives the same three.
events=$(grep -o 'lua: cinematic .*' "$out/record.log" | tr -s ' \t' ' ' | tr '\n' '|')
expected='lua: cinematic event intro boom false|lua: cinematic event intro bang false|lua: cinematic end intro false|lua: cinematic event intro boom true|lua: cinematic event intro bang true|lua: cinematic end intro true|'
test "$events" = "$expected" || { echo "events: $events"; exit 1; }
test "$(head -c 16 "$out/run.kxreplay" | od -An -tx1 | tr -d ' \n')" = "4b585245504c4159010000001c000000" || {
    echo "header:"; head -c 16 "$out/run.kxreplay" | od -An -tx1; exit 1; }

run "$out/replay.log" --replay "$out/run.kxreplay"
must_have "$out/replay.log" "Replay: playing $out/run.kxreplay (1 levels, $frames frames)" \
    "Replay: played to the end ($frames frames)" "teleported Crate Pad Exit"
if grep -q "desynced" "$out/replay.log"; then echo "a faithful replay desynced"; cat "$out/replay.log"; exit 1; fi

# The level's seed lies after the header, the path and the game state.
python3 - "$out/run.kxreplay" "$out/seed.kxreplay" "$out/short.kxreplay" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = 20
for _ in range(2):
    at += 4 + struct.unpack_from("<I", data, at)[0]
seed = struct.unpack_from("<i", data, at)[0]
struct.pack_into("<i", data, at, seed ^ 0x5A5A5A)
open(sys.argv[2], "wb").write(data)
open(sys.argv[3], "wb").write(data[:len(data) // 2])
PY
run "$out/seed.log" --replay "$out/seed.kxreplay"
grep -qE "Replay: desynced at frame [12] \(level 0's frame [12]\)" "$out/seed.log" || {
    echo "no desync at frame 1 or 2"; cat "$out/seed.log"; exit 1; }
run "$out/short.log" --replay "$out/short.kxreplay"
must_have "$out/short.log" "is cut short or empty"

# The intro under Xvfb, half a second in: black bars over the top and bottom 12 %, the red target in the
# middle; the level's own view shows no red there.
cat > "$out/view.lua" <<'LUA'
cinematic.play('intro')
LUA
for shot in level view; do
    script=""
    [ "$shot" = view ] && script="--script $out/view.lua"
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level.glb" --size 640 360 $script \
        --screenshot "$out/$shot.png" --frames 30 > "$out/$shot.log" 2>&1 || { tail -n 20 "$out/$shot.log"; exit 1; }
done
python3 "$here/png_letterbox.py" "$out/view.png" bars || exit 1
python3 "$here/png_letterbox.py" "$out/level.png" nobars || exit 1

# What scripts read during the cut is the cut on screen: CamA's place, its view along +Y and the
# cut's 40 degrees; after the cinematic the player's own field of view again. A trail hung on the
# crate counts its points through the crate as through the trail's own handle.
cat > "$out/camera.lua" <<'LUA'
local crate = find('Crate')
local trail = effects.trail(crate)
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 10 then
    local p, f = camera.position(), camera.forward()
    print('during the cut', (p - vec3(30, -8, 1.5)):length() < 0.01, (f - vec3(0, 1, 0)):length() < 0.01, camera.fov())
  end
  if frames == 20 then
    local on_crate, on_trail = effects.points(crate), effects.points(trail)
    print('trail points', on_crate > 1 and on_crate == on_trail)
  end
end
function on_cinematic_end() after(0.1, function() print('after the cut', camera.fov()) quit() end) end
cinematic.play('intro')
LUA
lua_file=camera
run "$out/camera.log"
must_have "$out/camera.log" "lua: during the cut  true  true  40.0" "lua: trail points  true" "lua: after the cut  70.0"
