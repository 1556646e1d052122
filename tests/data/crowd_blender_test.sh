#!/bin/sh
# Exports tests/data/make_level_crowd.py's floor level and rigged humanoid with the installed
# Blender and runs a dedicated server's script that bakes the humanoid into a crowd figure,
# spawns a wandering group of 60 on the floor and a herd that flees a threat.
#   crowd_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_crowd.py level_crowd.glb
test -s "$out/humanoid.glb"
cat > "$out/check.lua" <<'LUA'
crowds.players_scare(false)
local id = crowds.bake('humanoid.glb', {clips = {'Idle', 'Walk'}, fps = 12})
print('bake', id ~= nil and id >= 1)
for _, c in ipairs(crowds.figure(id).clips) do print('clip', c.name, c.frames) end
print('again', crowds.bake('humanoid.glb', {clips = {'Idle', 'Walk'}, fps = 12}) == id)
local group = crowds.spawn{figure = id, count = 60, radius = 6}
local herd, herd_start
local t, spawned_at, starts = 0, nil, nil
local function f(x) return string.format('%.2f', x) end
local function check_group()
    local now = crowds.agents(group)
    local moved, low, high, closest, spacing = 0, 1e9, -1e9, 1e9, 0
    for i, p in ipairs(now) do
        moved = moved + (p - starts[i]):length() / #now
        low, high = math.min(low, p.z), math.max(high, p.z)
        local nearest = 1e9
        for j, q in ipairs(now) do
            if j ~= i then nearest = math.min(nearest, (p - q):length()) end
        end
        closest = math.min(closest, nearest)
        spacing = spacing + nearest / #now
    end
    print('moved', moved > 0.5, f(moved))
    print('floor', math.abs(low - 0.5) < 0.05 and math.abs(high - 0.5) < 0.05, f(low), f(high))
    -- A snapshot of wanderers: two passing each other may be a body's width apart for a frame
    -- (0.26 m was seen): no two overlap, and the group keeps its spread (0.7 to 1.0 m from each
    -- agent to its nearest; a group drawn together falls below 0.5 m).
    print('apart', closest > 0.15 and spacing > 0.5, f(closest), f(spacing))
end
function on_update(dt)
    t = t + dt
    local stats = crowds.stats()
    if not spawned_at and stats.agents == 60 and stats.queued == 0 then
        spawned_at = t
        starts = crowds.agents(group)
        print('spawned', t < 3)
        herd = crowds.herd{figure = id, count = 20, radius = 3, centre = vec3(0, 20, 0), seed = 3}
    end
    if herd and not herd_start and crowds.stats().queued == 0 and #crowds.agents(herd) == 20 and t > spawned_at + 0.5 then
        herd_start = crowds.centre(herd)
    end
    if herd_start then crowds.threat(herd_start, {radius = 2, strength = 1}) end
    if spawned_at and t > spawned_at + 6 then
        check_group()
        local away = (crowds.centre(herd) - herd_start):length()
        print('herd', away > 1.0, f(away))
        quit()
    end
    if t > 20 then print('timeout') quit() end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_crowd.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 8)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: bake  true" "lua: clip  Idle  12" "lua: clip  Walk  12" "lua: again  true" "lua: spawned  true" \
    "lua: moved  true" "lua: floor  true" "lua: apart  true" "lua: herd  true" \
    "crowds: ground for a group of 60: 89x89 cells of 0.50 m in "; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
grep -qE "crowds: baked .*humanoid\.glb: 2 clips, [0-9]+ triangles, [0-9]+ vertices a figure" "$out/run.log" ||
    { echo "missing: the bake line"; cat "$out/run.log"; exit 1; }
# The second bake came from the cache: the model was baked once.
test "$(grep -c "crowds: baked " "$out/run.log")" -eq 1 || { echo "baked twice"; cat "$out/run.log"; exit 1; }
