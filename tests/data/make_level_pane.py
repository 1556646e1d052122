# Makes the level the blended pass is checked on, the way a game maker exports one from Blender:
# a grey floor, a tall red tower and a half-transparent blue pane in front of its lower half,
# under a sun. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_pane.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("pane.glb")
scene = bpy.context.scene

floor(20, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
box("Tower", (0, 0, 2), (1, 1, 4), material("Red", (0.8, 0.05, 0.05)))
box("Pane", (0, -2, 1), (3, 0.05, 2), material("Pane", (0.05, 0.15, 0.9), alpha=0.6))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))

scene["kx_camera_position"] = [0.0, -10.0, 3.0]
scene["kx_camera_target"] = [0.0, 0.0, 1.5]

export(out)
