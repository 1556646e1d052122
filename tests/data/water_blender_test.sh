#!/bin/sh
# Exports tests/data/make_level_water.py's levels with the installed Blender and runs a dedicated
# server on each with a script that watches what the water and the plants do:
#   - a 150 kg crate dropped over an open ocean floats (between -0.9 and 0.7 m from 4 s on) and the
#     level has its "Ocean" entity; without the ocean it falls below -20 m and there is none;
#   - a log on a river flowing along +x at 2 m/s drifts at least 5 m downstream in 6 s, afloat;
#   - vegetation.bendable("grass") matches the meadow's one mesh; a crate rolled through it at
#     3 m/s bends the grass 0.8 m beside its path away from it, not 6 m away, and 3 s after it
#     stops the grass it passed is back below 0.02.
#   water_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_water.py water_ocean.glb
for f in water_dry.glb water_river.glb water_meadow.glb water_flow.png; do
    test -s "$out/$f" || { echo "missing: $f"; exit 1; }
done

# run LEVEL SCRIPT EXPECTED: a server run of the level with the script; the log must hold the line.
run() {
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" --server "$out/$1" --script "$out/$2" \
        --timeout "$(timeout_for 11)" > "$out/$2.log" 2>&1 || { cat "$out/$2.log"; exit 1; }
    grep -qF "$3" "$out/$2.log" || { echo "missing: $3"; cat "$out/$2.log"; exit 1; }
}

cat > "$out/ocean.lua" <<'EOF'
local t, lo, hi = 0, 1e9, -1e9
local function step()
    t = t + 0.1
    local z = find("Crate").position.z
    if t >= 4 then lo, hi = math.min(lo, z), math.max(hi, z) end
    if t < 8 then return after(0.1, step) end
    local ok = lo >= -0.9 and hi <= 0.7 and find("Ocean") ~= nil
    print(string.format("ocean crate %s: %.3f to %.3f", ok and "floats" or "FAILED", lo, hi))
    quit()
end
after(0.1, step)
EOF
run water_ocean.glb ocean.lua "lua: ocean crate floats"

cat > "$out/dry.lua" <<'EOF'
after(5, function()
    local z = find("Crate").position.z
    local ok = z < -20 and find("Ocean") == nil and water_height(vec3(0, 0, 0)) == nil
    print(string.format("dry crate %s: %.3f", ok and "falls" or "FAILED", z))
    quit()
end)
EOF
run water_dry.glb dry.lua "lua: dry crate falls"

cat > "$out/river.lua" <<'EOF'
local start = find("Log").position
after(6, function()
    local at = find("Log").position
    local info = water_info(at)
    local ok = at.x - start.x >= 5 and math.abs(at.z) < 0.4 and info ~= nil and info.river
    print(string.format("river log %s: %.2f m downstream at %.2f m", ok and "drifts" or "FAILED", at.x - start.x, at.z))
    quit()
end)
EOF
run water_river.glb river.lua "lua: river log drifts"

cat > "$out/meadow.lua" <<'EOF'
local matched = vegetation.bendable("grass")
local roller = find("Roller")
local t, beside, far, pushed, rolling = 0, 0, 1, vec3(0, 0, 0), true
local stop_x
local function step()
    t = t + 0.02
    if rolling then roller.velocity = vec3(3, 0, 0) end
    if rolling and t >= 3 then
        local p = roller.position
        beside, pushed = vegetation.bend_at(vec3(p.x, 0.8, 0))
        far = vegetation.bend_at(vec3(p.x, 6, 0))
        stop_x = p.x
        rolling = false
        roller.velocity = vec3(0, 0, 0)
    end
    if t < 6.05 then return after(0.02, step) end
    local after_stop = vegetation.bend_at(vec3(stop_x - 1.5, 0.8, 0))
    local ok = matched == 1 and beside > 0.1 and pushed.y > 0 and far == 0 and after_stop < 0.02
    print(string.format("meadow %s: matched %d, beside %.3f (%.2f, %.2f), at 6 m %.3f, after %.4f",
                        ok and "bends" or "FAILED", matched, beside, pushed.x, pushed.y, far, after_stop))
    quit()
end
after(0.02, step)
EOF
run water_meadow.glb meadow.lua "lua: meadow bends"
