# Makes the level the live link's end-to-end run edits, the way a game maker exports one from
# Blender: a grey floor, a red cube (material "Red") and a pillar, a sun, no player, and a camera
# looking at both. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_live_link.py -- live_link.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("live_link.glb")
scene = bpy.context.scene
floor(20, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
box("RedCube", (0, 0, 0.5), (1, 1, 1), material("Red", (0.8, 0.05, 0.05)))
box("Pillar", (-3, 2, 1.5), (0.6, 0.6, 3), material("Stone", (0.6, 0.6, 0.55)))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))
scene["kx_player"] = "none"
scene["kx_camera_position"] = [0.0, -10.0, 4.0]
scene["kx_camera_target"] = [0.0, 0.0, 1.0]
export(out)
