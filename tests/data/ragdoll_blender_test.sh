#!/bin/sh
# Exports tests/data/make_level_ragdoll.py's level with the installed Blender and runs a dedicated
# server's script over its standing humanoid: it goes limp, falls and lies on the floor in one
# piece, settles within 6 s, gets up (the level's on_got_up runs once), then staggers from a hit on the chest
# and falls from a harder one. The same level with a kx_ragdoll that isn't JSON still falls.
#   ragdoll_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_ragdoll.py level_ragdoll.glb
"$blender" -b --factory-startup -P "$here/make_level_ragdoll.py" -- "$out/level_unreadable.glb" "not json {" \
    >"$out/blender2.log" 2>&1 || { tail -n 30 "$out/blender2.log"; exit 1; }
cat > "$out/check.lua" <<'LUA'
local dummy = find('Dummy')
local head, hips = dummy:find_child('Head'), dummy:find_child('Hips')
local lfoot, rfoot, chest = dummy:find_child('LeftFoot'), dummy:find_child('RightFoot'), dummy:find_child('Spine1')
local function f(x) return string.format('%.2f', x) end
local function dist(a, b) return (a.position - b.position):length() end
local standing = dist(head, hips)
local t, phase, at, limp_at, lift, feet0 = 0, 'start', 0, 0, 0, 0
function on_update(dt)
    t = t + dt
    if phase == 'start' and t > 0.5 then
        print('ragdoll', dummy:ragdoll(), dummy.ragdoll_state)
        phase, at, limp_at = 'falling', t, t
    elseif phase == 'falling' and t > at + 3 then
        local lowest = 1e9
        for _, name in ipairs(dummy:ragdoll_bones()) do
            lowest = math.min(lowest, dummy:find_child(name).position.z)
        end
        print('fallen', head.position.z < 0.45, lowest > -0.02, math.abs(dist(head, hips) - standing) <= 0.15 * standing)
        phase = 'settling'
    elseif phase == 'settling' and (dummy.ragdoll_settled or t > limp_at + 13) then
        -- Every body asleep, or at the latest the rest the ragdolls grant after 12 s limp.
        print('settled', dummy.ragdoll_settled, t - limp_at <= 6, string.format('after %.1f s', t - limp_at))
        print('get_up', dummy:get_up(''), dummy.ragdoll_state)
        phase = 'up'
        if os.getenv('KX_RAGDOLL_ONLY') then quit() end
    elseif phase == 'up' and dummy.ragdoll_state == 'off' then
        print('standing', head.position.z - dummy.position.z > 1.5)
        feet0 = math.min(lfoot.position.z, rfoot.position.z) - dummy.position.z
        print('hit', dummy:hit_react(chest, vec3(100, 0, 0)))
        phase, at = 'stagger', t
    elseif phase == 'stagger' then
        lift = math.max(lift, lfoot.position.z - dummy.position.z - feet0, rfoot.position.z - dummy.position.z - feet0)
        if t > at + 2.5 then
            print('stepped', lift > 0.02, dummy.ragdoll_state, dummy.staggering)
            print('hit', dummy:hit_react(chest, vec3(300, 0, 0)))
            phase, at = 'falls', t
        end
    elseif phase == 'falls' and t > at + 0.5 then
        print('after', dummy.ragdoll_state)
        quit()
    end
end
LUA
run() {
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/$1" --server --script "$out/check.lua" \
        --timeout "$(timeout_for 8)" > "$out/$2" 2>&1 || { cat "$out/$2"; exit 1; }
}
expect() {
    grep -qF "$2" "$out/$1" || { echo "missing: $2"; cat "$out/$1"; exit 1; }
}
run level_ragdoll.glb run.log
for line in "lua: ragdoll  true  limp" "lua: fallen  true  true  true" "lua: settled  true  true  after" \
    "lua: get_up  true  getting_up" "lua: standing  true" "lua: hit  stagger" "lua: stepped  true  off  false" \
    "lua: hit  fall" "lua: after  limp"; do
    expect run.log "$line"
done
test "$(grep -c "lua: got up" "$out/run.log")" = 1 || { echo "on_got_up didn't run once"; cat "$out/run.log"; exit 1; }
if grep -q "Ragdoll:" "$out/run.log"; then echo "a ragdoll warning"; cat "$out/run.log"; exit 1; fi

KX_RAGDOLL_ONLY=1 run level_unreadable.glb unreadable.log
expect unreadable.log "lua: fallen  true  true  true"
test "$(grep -c "Ragdoll: the armature's kx_ragdoll can't be read; making one from its bones" "$out/unreadable.log")" = 1 ||
    { echo "the warning isn't there once"; cat "$out/unreadable.log"; exit 1; }
