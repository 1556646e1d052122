#!/bin/sh
# Exports tests/data/make_level_cutparts.py's level with the installed Blender; a dedicated
# server's script measures the cube's surface depth, slices the U-shaped trough at 1 m (its
# lower piece reports its convex parts under KX_CONVEX_PARTS_LOG) and drops the marble into the
# trough's opening, where it comes to rest on the cut piece's base, not on a hull over it.
#   cutparts_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_cutparts.py level_cutparts.glb

cat > "$out/check.lua" <<'LUA'
local cube, trough, marble = find('Cube'), find('Trough'), find('Marble')
local function near(value, want) return value ~= nil and math.abs(value - want) <= 0.01 end
local centre, above = cube:surface_depth(vec3(-6, 0, 0.5)), cube:surface_depth(vec3(-6, 0, 2))
local face = cube:surface_depth(vec3(-5.5, 0, 0.5))
print('depth', near(centre, 0.5), near(above, -1), near(face, 0), cube:surface_depth(vec3(0 / 0, 0, 0)))
local lower
after(0.3, function()
    local a, b, extras = trough:slice{point = vec3(0, 0, 1), normal = vec3(0, 0, 1)}
    lower = b
    print('sliced', b ~= nil, a ~= nil, #extras)
end)
after(0.5, function()
    marble.position = vec3(0, 0, 2.5)
    marble.velocity = vec3(0, 0, 0)
end)
after(4.5, function()
    local p, base = marble.position, lower.position
    print('marble', p.z < 0.7, math.abs(p.x - base.x) < 1.1 and math.abs(p.y - base.y) < 0.5,
          string.format('%.2f %.2f %.2f', p.x, p.y, p.z))
    quit()
end)
LUA
KX_CONVEX_PARTS_LOG=1 HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_cutparts.glb" --server \
    --script "$out/check.lua" --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: depth  true  true  true  nil" "lua: sliced  true  true  1" "lua: marble  true  true"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
report='^ConvexParts: [0-9]+ tris \([0-9]+ points\), volume [0-9.]+, hull [0-9.]+, ([2-9]|[1-9][0-9]) parts \([0-9.]+\), [0-9.]+ ms$'
grep -qE "$report" "$out/run.log" || { echo "missing: a report of two or more parts"; cat "$out/run.log"; exit 1; }
test "$(grep -cE '^  part [0-9]+ pts \(' "$out/run.log")" -ge 2 || { echo "want the parts' lines"; cat "$out/run.log"; exit 1; }
