# Makes the level the probe lighting is checked on, the way a game maker exports one from
# Blender: a light grey floor before a red wall 10 m long, lit face on by a low sun behind the
# camera, so the wall's light bounces red onto the floor in front of it. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_gi.py -- out.glb
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy  # noqa: E402
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("gi_wall.glb")
scene = bpy.context.scene

floor(24, material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
box("RedWall", (0, 3, 2), (10, 0.6, 4), material("Red", (0.85, 0.03, 0.03), roughness=0.8))
# The sun behind the camera, 15 degrees up, shining on the wall's face and the floor before it.
light("Sun", "SUN", 4.0, location=(0, -10, 10), rotation=(math.radians(75), 0, 0))

scene["kx_camera_position"] = [0.0, -6.0, 2.0]
scene["kx_camera_target"] = [0.0, 2.0, 0.3]

export(out)
