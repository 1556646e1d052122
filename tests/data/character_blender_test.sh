#!/bin/sh
# Exports tests/data/make_level_character.py's level with the installed Blender and runs a
# dedicated server's script over its skinned character: montages and their events, bone
# offsets, the look, motion matching, the graph calls' answers without a graph, and a hit.
#   character_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_character.py level_character.glb
cat > "$out/check.lua" <<'LUA'
local waver, crate = find('Waver'), find('Crate')
local head = waver:find_child('Head')
local function r(v) return string.format('%.2f %.2f %.2f', v.x, v.y, v.z) end
print('nope', waver:play_montage('Nope'))
print('nod', waver:play_montage('Nod'))
local frames, t, t0, done = 0, 0, nil, false
function on_update(dt)
    frames = frames + 1
    t = t + dt
    if frames == 2 then
        print('wave', waver:play_montage('Wave'), waver.montage, head.montage)
        t0 = waver.montage_time
    elseif t0 and t > 1 and t0 >= 0 then
        print('advancing', waver.montage_time > t0)
        t0 = -1
    elseif t > 2.6 and not done then
        done = true
        waver:play_montage('Wave')
        waver:stop_montage()
        print('stopped', waver.montage)
        local events = waver:anim_events('Wave')
        print('events', #events, events[1].name, events[1].time, events[2].name, events[2].time)
        print('offset', r(waver:bone_offset('Head', vec3(0, 30, 0))), r(waver:bone_offset('Head')))
        print('cleared', waver:bone_offset('Head', false), waver:bone_offset('Head'))
        print('nose', waver:bone_offset('nose'), waver:bone_offset('Head', true))
        print('look', waver:look_at(vec3(3, 3, 0)), r(waver.forward))
        print('head_look', waver:head_look(crate, {relative_to = 'Chest'}))
        print('mm', waver:motion_match{clips = {'walk', {clip = 'run', speed = 4}, {'jog', loop = false}, 5, ''}},
              waver:motion_match{}, waver:motion_info())
        print('graph', waver.anim_graph, waver:anim_set('speed', 1), waver:anim_get('speed'), waver:anim_trigger('jump'),
              waver:anim_goto('walk'), '[' .. waver:anim_state() .. ']', waver:anim_layer_weight('', 1), waver:anim_info())
        print('hit', crate:hit_react(nil, vec3(1, 0, 0)), crate.staggering)
        after(0.3, quit)
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_character.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
once() {
    [ "$(grep -cF "$1" "$out/run.log")" = 1 ] || { echo "not once: $1"; cat "$out/run.log"; exit 1; }
}
for line in "lua: nope  false" "lua: nod  true" "lua: wave  true  Wave  Wave" "lua: advancing  true" \
    "lua: event  lift  Wave" "lua: event  drop  Wave" "lua: montage end  Nod  true" "lua: montage end  Wave  false" "lua: montage end  Wave  true" \
    "lua: stopped  nil" "lua: events  2  lift  0.5  drop  1.5" "lua: offset  0.00 30.00 0.00  0.00 30.00 0.00" \
    "lua: cleared  nil  nil" "lua: nose  nil  nil" "lua: look  true  0.71 0.71 0.00" "lua: head_look  true" \
    "lua: mm  true  false  nil" "lua: graph  false  false  nil  false  false  []  0.0  nil" "lua: hit  nil  false" \
    '[Quillmoor] warn  bone_offset: no bone named "nose" under it' \
    '[Quillmoor] warn  bone_offset: the rotation is a vec3 of degrees or a {w, x, y, z} quaternion' \
    '[Quillmoor] error Script head_look: relative_to is "body" or "chest", not "Chest"'; do
    once "$line"
done
# The events come in their order, and the wave ends after its last one.
lift=$(grep -nF "lua: event  lift  Wave" "$out/run.log" | cut -d: -f1)
drop=$(grep -nF "lua: event  drop  Wave" "$out/run.log" | cut -d: -f1)
end=$(grep -nF "lua: montage end  Wave  false" "$out/run.log" | cut -d: -f1)
[ "$lift" -lt "$drop" ] && [ "$drop" -lt "$end" ] || { echo "events out of order"; cat "$out/run.log"; exit 1; }

# The skinned box on screen, halfway through the wave (1 s at the screenshot's 1/60 s steps): its
# head half tilts with the head bone, so its top slants, alike on OpenGL and Vulkan (whose vertex
# stage reads the joints' matrices through its own texel views).
cat > "$out/wave.lua" <<'LUA'
local waver, started = find('Waver'), false
function on_update() if not started then started = waver:play_montage('Wave') end end
LUA
for renderer in --opengl --vulkan; do
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" $renderer --size 320 240 --camera-yup 0 1.2 5 -90 -5 \
        --script "$out/wave.lua" --screenshot "$out/wave$renderer.png" --frames 62 "$out/level_character.glb" \
        > "$out/wave$renderer.log" 2>&1 || { tail -n 20 "$out/wave$renderer.log"; exit 1; }
done
python3 "$here/png_orange_bent.py" "$out/wave--opengl.png" "$out/wave--vulkan.png" || exit 1
