#!/bin/sh
# Exports tests/data/make_level_graph.py's level with the installed Blender and runs a dedicated
# server's script that walks its graph-driven character and stops it again: the states its own
# script hears, the hand's height from the blend, and the graph warnings.
#   graph_blender_test.sh BLENDER QUILLMOOR OUT_FOLDER
set -eu
. "$(dirname "$0")/blender_export.sh"
quillmoor=$test_scene
export_level make_level_graph.py level_graph.glb
cat > "$out/check.lua" <<'LUA'
local bot = find('Bot')
local hand = bot:find_child('Hand')
local t, said = 0, 0
function on_update(dt)
    t = t + dt
    if t > 0.5 and t <= 2.0 then bot.position = bot.position + vec3(2 * dt, 0, 0) end
    if said == 0 and t > 2.0 then
        print('moving', bot:anim_state(), string.format('%.2f', hand.position.z))
        said = 1
    elseif said == 1 and t > 4.0 then
        print('stopped', bot:anim_state(), string.format('%.2f', hand.position.z))
        quit()
    end
end
LUA
HOME="$out/home" KX_USER_DIR="$out/home/user" "$quillmoor" "$out/level_graph.glb" --server --script "$out/check.lua" \
    --timeout "$(timeout_for 6)" > "$out/run.log" 2>&1 || { cat "$out/run.log"; exit 1; }
once() {
    [ "$(grep -cF "$1" "$out/run.log")" = 1 ] || { echo "not once: $1"; cat "$out/run.log"; exit 1; }
}
once "[Quillmoor] warn  Animation graph on 'Broken' can't be read: no layers"
once "[Quillmoor] warn  Animation graph on 'Bot': no clip 'Jump'"
# Idle first, then Move while it walks, then Idle again.
states=$(grep -F "lua: state" "$out/run.log" | sed 's/.*lua: state  //' | tr '\n' ',')
[ "$states" = "Idle  Base,Move  Base,Idle  Base," ] || { echo "states: $states"; cat "$out/run.log"; exit 1; }
# The hand: 1.2 + 0.6 sin 45 = 1.62 m half-way between level and raised; 0.6 m hanging.
moving=$(grep -F "lua: moving  Move" "$out/run.log" | awk '{print $NF}')
stopped=$(grep -F "lua: stopped  Idle" "$out/run.log" | awk '{print $NF}')
awk -v m="$moving" -v s="$stopped" 'BEGIN { exit !(m >= 1.56 && m <= 1.68 && s >= 0.55 && s <= 0.65) }' ||
    { echo "hand at $moving then $stopped"; cat "$out/run.log"; exit 1; }
