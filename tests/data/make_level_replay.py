# Makes the level of the replay, cinematic and teleporter run, into the file given after "--".
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_replay.py -- tests/data/level_replay.glb
#
# "Floor", a 40 m plane. "Pad", a 2 m trigger box at (0, -10): a teleporter to "Exit", an empty
# at (10, -10, 0). "Crate", a dynamic 0.5 m box falling onto the pad from 3 m (a scene script
# puts it a random few centimetres aside, so the level's seed shows in the world). "Target", a
# red 3 m cube at (30, 0, 1.5) away from the player's view, and "CamA", an empty 8 m before it
# looking at it. The scene's one cinematic, "intro" (1.5 s, bars of 12 %, its events "bang" at
# 1 s and "boom" at 0.5 s), cuts to CamA at a 40 degree field of view.
import json
import os
import sys
import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, cube, empty, export, floor, material, start  # noqa: E402

out = start("level_replay.glb")
scene = bpy.context.scene
cut = [{"time": 0, "camera": "CamA", "fov": 40}]
scene["kx_cinematics"] = json.dumps({
    "intro": {"duration": 1.5, "letterbox": 0.12, "cuts": cut,
              "events": [{"time": 1.0, "name": "bang"}, {"time": 0.5, "name": "boom"}]},
})
scene["kx_scene_script"] = (
    "local crate = find('Crate')\n"
    "if crate then crate.position = vec3(0.02 * math.random(), -10, 3) end\n"
    "function on_teleport(who, from, to)\n"
    "  print('teleported ' .. who.name .. ' ' .. (from and from.name or '-') .. ' ' .. (to and to.name or '-'))\n"
    "end\n"
)

floor(40, material("Ground", (0.3, 0.3, 0.3)))
pad = cube("Pad", (0, -10, 0.5), size=2.0)
pad["kx_body"] = "trigger"
pad["kx_teleport"] = True
pad["kx_teleport_target"] = "Exit"
empty("Exit", (10, -10, 0))
crate = cube("Crate", (0, -10, 3), size=0.5)
crate["kx_body"] = "dynamic"
box("Target", (30, 0, 1.5), (3, 3, 3), material("Red", (1, 0, 0)))
# An empty looks along its local +Y as Blender shows it (the engine's -Z once exported Y up).
empty("CamA", (30, -8, 1.5))
export(out)
