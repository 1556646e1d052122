#!/bin/sh
# Exports tests/data/make_level_water.py's levels with the installed Blender and plays two of them
# in an OpenGL window (the display the suite runs on), as a player would try the water:
#   - walking forward off the hill's top into the ocean turns player_swimming() true once the
#     water is deep enough; Space lifts the swimmer, who then floats at the surface; walking back
#     up the slope ends swimming;
#   - standing in a shallow river that flows along +x carries the player downstream;
#   - the ocean under the sun's shadows shows no block darker on OpenGL than on Vulkan.
#   - in a pool whose deck stands 0.3 m above the water, in a level that allows flight, jump
#     never switches flight on, and swimming against the edge with jump held climbs out onto the
#     deck in under 3 s.
#   water_swim_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_water.py water_ocean.glb
for f in water_swim.glb water_ford.glb water_ford.png water_pool.glb; do
    test -s "$out/$f" || { echo "missing: $f"; exit 1; }
done

# play LEVEL SCRIPT EXPECTED: a windowed run of the level with the script; the log must hold the line.
play() {
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --opengl --size 320 180 "$out/$1" \
        --script "$out/$2" --timeout "$(timeout_for 27)" > "$out/$2.log" 2>&1 || { cat "$out/$2.log"; exit 1; }
    grep -qF "$3" "$out/$2.log" || { echo "missing: $3"; cat "$out/$2.log"; exit 1; }
}

cat > "$out/swim.lua" <<'EOF'
local phase, t, z0, z1, floated = "walk", 0, 0, 0, false
local function finish(ok, text)
    print("swim " .. (ok and "works" or "FAILED") .. ": " .. text)
    quit()
end
input.simulate('forward')
function on_update(dt)
    t = t + dt
    local p = player.position
    if phase == "walk" then
        if player_swimming() then
            z0 = p.z
            input.simulate('forward', false)
            input.simulate('jump')
            phase, t = "rise", 0
        elseif t > 15 then
            finish(false, "no swimming at " .. tostring(p))
        end
    elseif phase == "rise" then
        -- The rise is counted from the lowest point: a swimmer who came in falling sinks on a
        -- little first, the more the longer the machine's frames are.
        z0 = math.min(z0, p.z)
        if t > 0.3 then
            z1 = p.z
            input.simulate('jump', false)
            phase, t = "float", 0
        end
    elseif phase == "float" then
        if t > 3 then
            local depth = (water_height(p) or -99) - p.z
            floated = player_swimming() and math.abs(depth - 1.5) < 0.3
            print(string.format("swim rose %.2f to %.2f and floats %.2f under the surface", z0, z1, depth))
            if z1 <= z0 + 0.05 or not floated then return finish(false, "no rise or no float") end
            input.simulate('back')
            phase, t = "back", 0
        end
    elseif phase == "back" then
        if not player_swimming() then
            input.simulate('back', false)
            finish(true, string.format("ashore at %.2f after %.1f s", p.z, t))
        elseif t > 15 then
            finish(false, "still swimming at " .. tostring(p))
        end
    end
end
EOF
play water_swim.glb swim.lua "lua: swim works"

cat > "$out/ford.lua" <<'EOF'
local t, start = 0, nil
function on_update(dt)
    t = t + dt
    if t > 0.5 and not start then start = player.position end
    if t > 3.5 then
        local p = player.position
        local dx, dy = p.x - start.x, p.y - start.y
        print(string.format("ford %s: %.2f m downstream, %.2f m across", dx > 0.3 and math.abs(dy) < 0.1 and "carries"
                            or "FAILED", dx, dy))
        quit()
    end
end
EOF
play water_ford.glb ford.lua "lua: ford carries"

# The ocean from the hill's top under the sun's shadows, 4 s in, on both renderers: no 5 x 5 block
# of OpenGL's sea is darker than Vulkan's by more than 20 levels (OpenGL drew the wave grid flat in
# its shadow cascades, where it shadowed every trough below it).
cat > "$out/sea.lua" <<'EOF'
local t = 0
function on_update(dt)
    t = t + dt
    if t >= 4 and not shot then shot = true screenshot(renderer_name .. "_sea.png", {hud = false}) end
    if t >= 4.5 then quit() end
end
EOF
for renderer in opengl vulkan; do
    sed "1i renderer_name = '$out/$renderer'" "$out/sea.lua" > "$out/sea_$renderer.lua"
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "--$renderer" --size 480 270 "$out/water_swim.glb" \
        --script "$out/sea_$renderer.lua" --timeout "$(timeout_for 20)" > "$out/sea_$renderer.log" 2>&1 || {
        cat "$out/sea_$renderer.log"; exit 1; }
    test -s "$out/${renderer}_sea.png" || { echo "no picture on $renderer"; cat "$out/sea_$renderer.log"; exit 1; }
done
python3 "$here/png_darker_blocks.py" "$out/opengl_sea.png" "$out/vulkan_sea.png" 0.52 0.8 20
cat > "$out/pool.lua" <<'EOF'
local phase, t, flew = "settle", 0, false
local function finish(ok, text)
    print("pool " .. (ok and "works" or "FAILED") .. ": " .. text)
    quit()
end
function on_update(dt)
    t = t + dt
    local p = player.position
    if player_flying() then flew = true end
    if phase == "settle" then
        if player_swimming() and t > 1 then
            player_flying(false)
            input.simulate('jump')
            phase, t = "jump", 0
        elseif t > 10 then finish(false, "no swimming at " .. tostring(p)) end
    elseif phase == "jump" then
        if t > 1 then
            input.simulate('forward')
            phase, t = "out", 0
        end
    elseif phase == "out" then
        if not player_swimming() and p.z > 0.25 then
            input.simulate('forward', false)
            input.simulate('jump', false)
            finish(not flew and t < 3, string.format("out at %.2f after %.1f s, flew %s", p.z, t, tostring(flew)))
        elseif t > 6 then finish(false, "still in at " .. tostring(p) .. " swimming " .. tostring(player_swimming())) end
    end
end
EOF
play water_pool.glb pool.lua "lua: pool works"
