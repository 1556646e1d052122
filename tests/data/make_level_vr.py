# Makes the level the headset's frames are pictured on, the way a game maker exports one from
# Blender: a grey floor, a 0.8 m red cube 4 m before the camera at the camera's height, and a sun.
# No player: the camera (and in a headset the head) stands where the level puts it. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_vr.py -- out.glb [player]
# player: the same level with a player standing at the origin facing Blender's +Y (the cube),
#         so that a headset's play space stands on the player's feet.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, link, material, start  # noqa: E402

out = start("vr.glb")
kind = sys.argv[sys.argv.index("--") + 2] if "--" in sys.argv and len(sys.argv) > sys.argv.index("--") + 2 else ""
scene = bpy.context.scene

bpy.ops.mesh.primitive_plane_add(size=30, location=(0, 0, 0))
floor = bpy.context.active_object
floor.name = "Floor"
floor.data.materials.append(material("Grey", (0.3, 0.3, 0.3), roughness=0.9))

red = cube("RedCube", (0, 4, 1.65), size=0.8)
red.data.materials.append(material("Red", (0.9, 0.02, 0.02), roughness=0.6))

sun_data = bpy.data.lights.new("SunData", type="SUN")
sun_data.energy = 3.0
sun = bpy.data.objects.new("Sun", sun_data)
sun.location = (0, -3, 6)
sun.rotation_euler = (0.6, 0.0, 0.3)
link(sun)

if kind == "player":
    empty("PlayerStart", (0, 0, 0))["kx_player_start"] = True
else:
    scene["kx_player"] = "none"
    scene["kx_camera_position"] = [0.0, 0.0, 1.65]
    scene["kx_camera_target"] = [0.0, 4.0, 1.65]

export(out)
