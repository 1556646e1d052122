#!/bin/sh
# Exports tests/data/make_level_seats.py's level with the installed Blender and runs a dedicated
# server's script that seats its rider in the car, then on the motorbike: the head at the seat,
# the hands on the default wheel's rim or the default grips, the feet on the pedals, the lean by
# kind, and the last pose kept after the rider gets off.
#   seats_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_seats.py level_seats.glb
cat > "$out/check.lua" <<'LUA'
local car, bike, rider = find('Car'), find('Bike'), find('Rider')
local head, hips = rider:find_child('Head'), rider:find_child('Hips')
local hands = {rider:find_child('LeftHand'), rider:find_child('RightHand')}
local feet = {rider:find_child('LeftFoot'), rider:find_child('RightFoot')}
local middles = {rider:find_child('LeftHandMiddle1'), rider:find_child('RightHandMiddle1')}
local function v(p) return {p.x, p.y, p.z} end
local function add(a, b) return {a[1] + b[1], a[2] + b[2], a[3] + b[3]} end
local function sub(a, b) return {a[1] - b[1], a[2] - b[2], a[3] - b[3]} end
local function dot(a, b) return a[1] * b[1] + a[2] * b[2] + a[3] * b[3] end
local function len(a) return math.sqrt(dot(a, a)) end
local function f(x) return string.format('%.2f', x) end
-- Script axes: x right, y forward, z up. The seat point is the eye point, 1.2 m above the origin.
local function seat(vehicle) return add(v(vehicle.position), {0, 0, 1.2}) end
-- The default wheel: its centre 0.46 m below and 0.42 m ahead of the seat point, radius 0.17,
-- a 0.017 m tube, its axis up and back toward the driver.
local function rim_distance(p, s)
    local c = add(s, {0, 0.42, -0.46})
    local a = {0, -0.9 / math.sqrt(0.9 ^ 2 + 0.42 ^ 2), 0.42 / math.sqrt(0.9 ^ 2 + 0.42 ^ 2)}
    local d = sub(p, c)
    local along = dot(d, a)
    local r = len(sub(d, {a[1] * along, a[2] * along, a[3] * along}))
    return math.sqrt((r - 0.17) ^ 2 + along ^ 2) - 0.017, d[1]
end
local kept
local steps = {
    {0, function() rider:sit_on(car) end},
    {0.5, function()
        local s = seat(car)
        print('car head', len(sub(v(head.position), s)) < 0.4, 'lean', f(rider.rotation.x))
        for i, side in ipairs({'left', 'right'}) do
            local d, x = rim_distance(v(hands[i].position), s)
            print('car hand', side, math.abs(d) < 0.06, (x < 0) == (i == 1))
        end
        print('car feet', len(sub(v(feet[1].position), add(s, {-0.2, 0.6, -0.75}))) < 0.05,
              len(sub(v(feet[2].position), add(s, {0.14, 0.6, -0.75}))) < 0.05)
        rider:sit_on(nil)
        kept = v(hands[1].position)
    end},
    {0.8, function()
        print('off kept', len(sub(v(hands[1].position), kept)) < 1e-4)
        rider:sit_on(bike)
    end},
    {1.3, function()
        local s = seat(bike)
        -- The wrist lies a palm's length back from the bar: the palm's grip point, 55 % of the way
        -- to the middle finger's root, is what holds the grip.
        for i, x in ipairs({-0.3, 0.3}) do
            local wrist, middle = v(hands[i].position), v(middles[i].position)
            local palm = add(wrist, {0.55 * (middle[1] - wrist[1]), 0.55 * (middle[2] - wrist[2]), 0.55 * (middle[3] - wrist[3])})
            print('bike hand', len(sub(palm, add(s, {x, 0.42, -0.4}))) < 0.05)
        end
        print('bike lean', f(rider.rotation.x), head.position.y - hips.position.y > 0.3)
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
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_seats.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: car head  true  lean  8.00" "lua: car hand  left  true  true" "lua: car hand  right  true  true" \
    "lua: car feet  true  true" "lua: off kept  true" "lua: bike lean  -30.00  true"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
test "$(grep -cF "lua: bike hand  true" "$out/run.log")" = 2 || { echo "a hand is off its grip"; cat "$out/run.log"; exit 1; }
