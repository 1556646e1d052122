# Makes the polished-steel level the renderers' metal reflections are checked on, the way a game
# maker exports it from Blender: a light floor, one steel cube (metallic, fairly smooth) standing on
# it, a sun; the camera looks down at the cube's front face, which reflects the lit floor, and no
# player stands in the way. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_steel.py -- steel.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("steel.glb")
scene = bpy.context.scene
floor(30, material("Floor", (0.8, 0.8, 0.8), roughness=0.9))
box("SteelCube", (0, 0, 0.75), (1.5, 1.5, 1.5), material("Steel", (0.85, 0.85, 0.85), roughness=0.25, metallic=1.0))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.7, 0.0, 0.5))
scene["kx_player"] = "none"
scene["kx_camera_position"] = [0.0, -4.5, 2.2]
scene["kx_camera_target"] = [0.0, 0.0, 0.6]
export(out)
