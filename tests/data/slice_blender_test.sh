#!/bin/sh
# Exports tests/data/make_level_slice.py's level with the installed Blender; a dedicated server's
# script slices its falling cube, its crate and a half again and logs the pieces, their measures
# and the queue; then a screenshot on each renderer, after a crate is sliced with the level's red
# "CapRed" for its cut faces and its halves pulled apart, shows red on both halves.
#   slice_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_slice.py level_slice.glb

cat > "$out/check.lua" <<'LUA'
local faller, crate = find('Faller'), find('Crate')
local done
local a, b, x = faller:slice{point = vec3(0, 0, 3.5), normal = vec3(0, 0, 1), cap_material = 'CapRed',
                             on_done = function(p, q, r) done = {p, q, r} end}
print('slice', a, b, #x, done ~= nil and done[1] == a and done[2] == b and done[3] == x)
print('measures', string.format('%.3f %.3f %.3f', a.volume, b.volume, a.cut_area))
local info = a:cut_info()
print('cut_info', info.normal, string.format('%.3f', info.spread))
local s = slice_stats()
print('stats', s.count, s.islands)
print('again', faller:slice{point = vec3(0, 0, 3.5), normal = vec3(0, 0, 1)})
print('no normal', crate:slice{point = vec3(3, 0, 0.5)})
local later
print('second', crate:slice{point = vec3(3, 0, 0.5), normal = vec3(0, 0, 1), cap_material = 'NoSuch',
                            on_done = function(p, q) later = {p, q} end})
after(0.05, function()
    print('next frame', later and later[1], later and later[2], faller.valid)
end)
after(4.0, function()
    print('rest', string.format('%.2f %.2f', a.position.z, b.position.z))
    local c, d = a:slice{point = a.position, normal = vec3(0, 0, 1)}
    print('upper again', c, d)
    quit()
end)
LUA
KX_SLICE_DEBUG=1 HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_slice.glb" --server \
    --script "$out/check.lua" --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
for line in "lua: slice  Entity(Faller_slice1)  Entity(Faller_slice2)  0  true" \
            "lua: measures  0.500 0.500 1.000" "lua: cut_info  vec3(0.000, 0.000, -1.000)  0.000" \
            "lua: stats  1  2" "lua: again  nil  nil  nil" "lua: no normal  nil  nil  nil" \
            "lua: second  nil  queued  nil" "lua: next frame  Entity(Crate_slice3)  Entity(Crate_slice4)  false" \
            "lua: rest  0.75 0.25" "lua: upper again  Entity(Faller_slice5)  Entity(Faller_slice6)"; do
    grep -qF "$line" "$out/run.log" || { echo "missing: $line"; cat "$out/run.log"; exit 1; }
done
warning="[Quillmoor] warn  slice: no material called 'NoSuch' in the level (the cut's faces get the mesh's own)"
test "$(grep -cF "$warning" "$out/run.log")" = 1 || { echo "want the NoSuch warning once"; cat "$out/run.log"; exit 1; }
test "$(grep -c 'slice debug: cut [0-9.]* ms, islands [0-9.]* ms (1 + 1 parts)' "$out/run.log")" = 3 || {
    echo "want one timing line a slice"; cat "$out/run.log"; exit 1; }

cat > "$out/view.lua" <<'LUA'
after(0.2, function()
    local a, b = find('Crate'):slice{point = vec3(3, 0, 0.5), normal = vec3(1, 0, 0), cap_material = 'CapRed'}
    a.position = vec3(4.2, 0, 0.5)
    b.position = vec3(1.8, 0, 0.5)
end)
LUA
for renderer in --opengl --vulkan; do
    HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" $renderer --size 640 360 --camera 3 -4 1.6 90 -12 \
        --script "$out/view.lua" --screenshot "$out/cut$renderer.png" --frames 40 "$out/level_slice.glb" \
        > "$out/cut$renderer.log" 2>&1 || { tail -n 20 "$out/cut$renderer.log"; exit 1; }
    # The halves stand left and right of the middle; each shows its red cut face to the camera.
    python3 "$here/png_red_halves.py" "$out/cut$renderer.png" || exit 1
done
