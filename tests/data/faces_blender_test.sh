#!/bin/sh
# Exports tests/data/make_level_faces.py's level with the installed Blender and runs a dedicated
# server's script over its guard: the face found by its bone and shape-key names, a line from
# text with its on_done, a refused second line, a mood that shows within a second, and lines
# from a sound without a track and from one with its .lip.json.
#   faces_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_faces.py level_faces.glb
cat > "$out/check.lua" <<'LUA'
local guard = find('Guard')
local f = guard:face{}
print('face', f.jaw, f.eyes, table.concat(f.shapes, ','))
local done_calls, done_with = 0, nil
local id = guard:say('Hello there', {on_done = function(interrupted)
    done_calls = done_calls + 1
    done_with = interrupted
end})
print('id', math.type(id), id)
print('second', guard:say('Not now', {interrupt = false}))
local s = guard:speaking()
print('line', s.source, s.length)
local seen_viseme, seen_jaw = false, false
local t, stage, mood_at = 0, 'line', 0
local sound = {}
local function watch(name)
    local line = guard:speaking()
    if not line then return end
    sound[name] = sound[name] or {source = line.source, u = false}
    if line.viseme == 'U' then sound[name].u = true end
end
function on_update(dt)
    t = t + dt
    if stage == 'line' then
        local line = guard:speaking()
        if line then
            if line.viseme ~= 'rest' then seen_viseme = true end
            if line.jaw > 0 then seen_jaw = true end
        elseif done_calls > 0 then
            print('spoken', seen_viseme, seen_jaw)
            print('done', done_calls, done_with, guard:speaking())
            guard:face{mood = 'happy'}
            stage, mood_at = 'mood', t
        end
    elseif stage == 'mood' and t - mood_at >= 1.0 then
        print('happy', guard:face().moods.happy > 0.9)
        guard:say('voice/tone.wav')
        stage, mood_at = 'tone', t
    elseif stage == 'tone' then
        watch('tone')
        if t - mood_at > 0.8 then
            print('tone', sound.tone.source, sound.tone.u)
            guard:stop_speaking()
            guard:say('beep.wav')
            stage = 'beep'
        end
    elseif stage == 'beep' then
        watch('beep')
        print('beep', sound.beep.source)
        print('calls', done_calls)
        quit()
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_faces.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: face  true  2  viseme_aa,viseme_O,eyeBlink_L,eyeBlink_R,mouthSmile_L" "lua: id  integer  1" \
    "lua: second  false" "lua: line  text  0.65625" "lua: spoken  true  true" "lua: done  1  false  nil" \
    "lua: happy  true" "lua: tone  audio  true" "lua: beep  file" "lua: calls  1"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done

# The smile on screen: the guard's face seen from the front without a mood and with "happy"; the
# smile key pulls the face's lower corners out, so the happy face shows more of its red.
for mood in plain happy; do
    if [ "$mood" = happy ]; then option="{mood = 'happy'}"; else option="{}"; fi
    echo "find('Guard'):face$option" > "$out/$mood.lua"
done
for renderer in --opengl --vulkan; do
    for mood in plain happy; do
        HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" $renderer --size 320 240 --camera 0 -1.4 1.65 90 0 \
            --script "$out/$mood.lua" --screenshot "$out/$mood$renderer.png" --frames 60 "$out/level_faces.glb" \
            > "$out/$mood$renderer.log" 2>&1 || { tail -n 20 "$out/$mood$renderer.log"; exit 1; }
    done
    python3 "$here/png_red_wider.py" "$out/plain$renderer.png" "$out/happy$renderer.png" || exit 1
done
