#!/bin/sh
# Exports tests/data/make_level_ik.py's level with the installed Blender and runs a dedicated
# server's script over its still humanoid: the feet placed on a step and let go, a hand reaching a
# point and let go, the eye point, and a bone offset that must not pile up.
#   ik_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_ik.py level_ik.glb
cat > "$out/check.lua" <<'LUA'
local walker = find('Walker')
local lfoot, rfoot, hips = walker:find_child('LeftFoot'), walker:find_child('RightFoot'), walker:find_child('Hips')
local lhand, neck = walker:find_child('LeftHand'), walker:find_child('Neck')
local function f(x) return string.format('%.2f', x) end
local hips0 = hips.position.z
local eyes, found = walker:eye_position()
print('eyes', f(eyes.z), found)
local steps = {
    {0, function() walker:foot_ik(true) end},
    {1, function()
        print('feet on', f(lfoot.position.z), f(rfoot.position.z), hips.position.z <= hips0 + 0.001)
        walker:foot_ik(false)
    end},
    {2, function()
        print('feet off', f(lfoot.position.z), f(rfoot.position.z))
        walker:hand_ik('left', vec3(0.5, -0.2, 1.25))
    end},
    {2.5, function()
        local p = lhand.position
        print('reach', math.sqrt((p.x - 0.5) ^ 2 + (p.y + 0.2) ^ 2 + (p.z - 1.25) ^ 2) < 0.03)
        walker:hand_ik('left', nil)
    end},
    {3.5, function()
        print('hang', f(lhand.position.x), f(lhand.position.z))
        walker:bone_offset('Neck', vec3(30, 0, 0))
    end},
    {3.6, function() neck_first = neck.rotation end},
    {4.6, function()
        local now = neck.rotation
        print('offset', f(neck_first.x), f(now.x), f(now.x - neck_first.x))
        quit()
    end},
}
local t, next_step = 0, 1
function on_update(dt)
    t = t + dt
    while steps[next_step] and t >= steps[next_step][1] do
        steps[next_step][2]()
        next_step = next_step + 1
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_ik.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: eyes  1.69  true" "lua: feet on  0.38  0.08  true" "lua: feet off  0.08  0.08" "lua: reach  true" \
    "lua: hang  0.73  1.50"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
grep -q "lua: offset  \(-\?[0-9.]*\)  \1  0.00" "$out/run.log" || { echo "the offset piled up"; cat "$out/run.log"; exit 1; }
