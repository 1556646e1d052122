# Makes the level the render targets' end-to-end runs show a second camera on, the way a game
# maker exports one from Blender: a grey floor, a red cube and a blue pillar under a sun, and a
# flat "Monitor" (material "Screen", a plane whose picture spans it whole) standing upright
# behind them, facing the level's camera square on. Plain tone mapping, no vignette and no bloom,
# so a picture shown unlit on the monitor keeps its colours. No player. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_screen.py -- screen.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("screen.glb")
scene = bpy.context.scene
floor(30, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
box("RedCube", (0, 0, 0.5), (1, 1, 1), material("Red", (0.8, 0.05, 0.05)))
box("BluePillar", (-1.5, 1, 1), (0.5, 0.5, 2), material("Blue", (0.05, 0.1, 0.8)))
bpy.ops.mesh.primitive_plane_add(size=1, location=(0, 4, 3), rotation=(math.pi / 2, 0, 0))
monitor = bpy.context.active_object
monitor.name = "Monitor"
monitor.scale = (4, 2.25, 1)
monitor.data.materials.append(material("Screen", (0.2, 0.2, 0.2), roughness=1.0))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))
scene["kx_player"] = "none"
scene["kx_tonemap"] = "standard"
scene["kx_vignette"] = 0.0
scene["kx_bloom"] = 0.0
scene["kx_camera_position"] = [0.0, -2.0, 3.0]
scene["kx_camera_target"] = [0.0, 4.0, 3.0]
export(out)
