# Makes the level traced sun shadows are checked on, the way a game maker exports one from
# Blender: a light grey floor 60 m across and a dark pillar 2 m across and 6 m tall 15 m before
# the camera, lit from the left by a low sun (20 degrees up), so its shadow lies long across the
# floor to the right, beyond a 10 m shadow distance. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_pillar.py -- out.glb
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy  # noqa: E402
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("pillar.glb")
scene = bpy.context.scene

floor(60, material("Floor", (0.7, 0.7, 0.7), roughness=0.9))
box("Pillar", (0, 0, 3), (2, 2, 6), material("Dark", (0.05, 0.05, 0.06), roughness=0.8))
# The sun's light travels towards +x and down: 20 degrees above the horizon on the left.
light("Sun", "SUN", 4.0, location=(-10, 0, 10), rotation=(0, math.radians(-70), 0))

scene["kx_camera_position"] = [0.0, -15.0, 6.0]
scene["kx_camera_target"] = [4.0, 0.0, 0.0]

export(out)
