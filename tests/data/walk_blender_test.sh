#!/bin/sh
# Exports tests/data/make_level_walk.py's level with the installed Blender and runs a dedicated
# server's script over its humanoid: the feet of a wide walk pulled in toward the centre line (and
# those of a plain walk and of a wide stance that is no gait left as the clips put them), then
# motion matching picking Walk, Run and Idle as the character moves at 1.4 m/s, 4 m/s and not.
#   walk_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_walk.py level_walk.glb
cat > "$out/check.lua" <<'LUA'
local dummy = find('Dummy')
local hips = dummy:find_child('Hips')
local feet = {dummy:find_child('LeftFoot'), dummy:find_child('RightFoot')}
local function f(x) return string.format('%.2f', x) end
-- The larger of the feet's sideways distances from the hips' centre line.
local function width()
    local h = hips.position
    return math.max(math.abs(feet[1].position.x - h.x), math.abs(feet[2].position.x - h.x))
end
local t, widest, phase_start, reached = 0, 0, 0, nil
local speed = 0
local function matched(clip)
    return function()
        local info = dummy:motion_info()
        print('matched', clip, info and info.clip, reached and (reached - phase_start) <= 1.5)
    end
end
local function go(clip, v)
    return function() speed, phase_start, reached, wanted = v, t, nil, clip end
end
local steps = {
    {0.0, function() dummy:crossfade('Walk') end},
    {1.2, function() print('walk', f(width())) dummy:crossfade('WideStance') end},
    {2.4, function() print('stance', f(width())) dummy:crossfade('WideWalk') end},
    {3.4, function() widest = 0 end},
    {4.4, function()
        print('wide', f(widest))
        dummy:stop_animation('WideWalk')
        print('motion_match', dummy:motion_match{clips = {{'Idle', speed = 0}, {'Walk', speed = 1.4}, {'Run', speed = 4}}})
    end},
    {4.5, go('Walk', 1.4)}, {6.0, matched('Walk')},
    {6.0, go('Run', 4.0)}, {7.5, matched('Run')},
    {7.5, go('Idle', 0.0)}, {9.0, matched('Idle')},
    {9.0, function()
        local info = dummy:motion_info()
        print('counts', info.searches > 40, info.jumps < info.searches / 4, info.poses)
        quit()
    end},
}
local next_step = 1
function on_update(dt)
    t = t + dt
    if t > 3.4 then widest = math.max(widest, width()) end
    if speed > 0 then dummy.position = dummy.position + vec3(0, -speed * dt, 0) end
    if wanted and not reached then
        local info = dummy:motion_info()
        if info and info.clip == wanted then reached = t end
    end
    while steps[next_step] and t >= steps[next_step][1] do
        steps[next_step][2]()
        next_step = next_step + 1
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_walk.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 9)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: motion_match  true" "lua: matched  Walk  Walk  true" "lua: matched  Run  Run  true" \
    "lua: matched  Idle  Idle  true" "lua: counts  true  true  90" \
    "[Quillmoor] info  Motion matching on 'Dummy': 90 poses from 3 clips"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
# A plain walk keeps its feet 0.07 m out; the wide stance stands 0.4 to 0.5 m out; the wide walk,
# corrected, stays within 0.15 m.
walk=$(grep -F "lua: walk" "$out/run.log" | awk '{print $NF}')
stance=$(grep -F "lua: stance" "$out/run.log" | awk '{print $NF}')
wide=$(grep -F "lua: wide" "$out/run.log" | awk '{print $NF}')
awk -v w="$walk" -v s="$stance" -v d="$wide" 'BEGIN { exit !(w >= 0.06 && w <= 0.08 && s >= 0.4 && s <= 0.5 && d <= 0.15) }' ||
    { echo "feet at $walk, $stance, $wide"; cat "$out/run.log"; exit 1; }
