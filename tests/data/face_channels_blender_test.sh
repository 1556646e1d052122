#!/bin/sh
# Exports tests/data/make_level_face_channels.py's level with the installed Blender and runs a
# dedicated server's script over its face: a rig of 12 channels, a pinned jawOpen read back the
# next frame, the "hurt" expression bringing in the pain weights, a 2 s timecoded take at 30 fps
# played with its on_done called once, and the take's peaks; then the engine's own screenshot
# with jawOpen pinned at 1 shows the jaw's drop that the same shot without it lacks.
#   face_channels_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_face_channels.py level_face_channels.glb
python3 - "$out/take.csv" <<'PY'
import sys
with open(sys.argv[1], "w", newline="") as f:
    f.write("Timecode,BlendShapeCount,JawOpen,CheekPuff,BrowInnerUp\r\n")
    for i in range(61):
        f.write("10:20:%02d:%02d.000,52,%.4f,0,0.25\r\n" % (i // 30, i % 30, 0.8 * i / 60))
PY
cat > "$out/check.lua" <<'LUA'
local e = find('HeroFace')
print('channels', face.rig(e).channels)
face.set(e, 'jawOpen', 0.7)
local t, frame, stage, at, done, last = 0, 0, 'set', 0, 0, -1
local advancing = true
-- Each step reads what the face showed after a few whole frames, whatever runs first in a frame.
function on_update(dt)
    t, frame = t + dt, frame + 1
    if stage == 'set' and frame >= 3 then
        print('jaw', string.format('%.2f', face.get(e, 'jawOpen')))
        face.release(e)
        face.expression(e, 'hurt', 1, 0)
        stage, at = 'hurt', frame
    elseif stage == 'hurt' and frame >= at + 3 then
        print('pain', string.format('%.2f %.2f', face.get(e, 'browDownLeft'), face.get(e, 'browInnerUp')))
        face.expression(e, 'neutral', 0, 0)
        local info = face.capture(e, 'take.csv', {on_done = function() done = done + 1; print('done at', t - at) end})
        print('capture', string.format('%.1f', info.fps), info.frames)
        stage, at = 'play', t
    elseif stage == 'play' then
        local c = face.capturing(e)
        if c then
            if c.time <= last then advancing = false end
            last = c.time
        elseif t - at > 2.5 then
            print('advanced', advancing, last > 1.5)
            local s = face.read_capture('take.csv')
            print('peaks', string.format('%.2f %.2f', s.peak.jawOpen, s.peak.browInnerUp), s.peak.cheekPuff)
            print('calls', done)
            quit()
        end
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_face_channels.glb" --server \
    --script "$out/check.lua" --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: channels  12" "lua: jaw  0.70" "lua: pain  0.60 0.40" "lua: capture  30.0  61" \
    "lua: advanced  true  true" "lua: peaks  0.80 0.25  nil" "lua: calls  1"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
# on_done about 2 s after the start, whatever the frame rate.
awk '/lua: done at/ { if ($6 < 1.8 || $6 > 2.4) bad = 1; found = 1 } END { exit (found && !bad) ? 0 : 1 }' "$out/run.log" ||
    { echo "on_done not called about 2 s in"; cat "$out/run.log"; exit 1; }

# The jaw on screen: the face from the front without an override and with jawOpen pinned at 1.
echo "" > "$out/plain.lua"
echo "face.set(find('HeroFace'), 'jawOpen', 1)" > "$out/open.lua"
for renderer in --opengl --vulkan; do
    for shot in plain open; do
        HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" $renderer --size 320 240 --camera 0 -1.4 1.65 90 0 \
            --script "$out/$shot.lua" --screenshot "$out/$shot$renderer.png" --frames 60 "$out/level_face_channels.glb" \
            > "$out/$shot$renderer.log" 2>&1 || { tail -n 20 "$out/$shot$renderer.log"; exit 1; }
    done
    python3 "$here/png_red_wider.py" "$out/plain$renderer.png" "$out/open$renderer.png" || exit 1
done
