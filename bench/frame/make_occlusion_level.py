# Makes the occlusion benchmark's level the way a game maker exports one from Blender: a floor, a
# wide red wall 10 m ahead of the camera and 200 small blue boxes behind it, a sun. The level turns
# occlusion culling on every frame (kx_occlusion "on": the governor doesn't rest it), or off with
# "off" after the output path; "empty" leaves the boxes out (what culling them all would reach).
# Run headless:
#   blender -b --factory-startup -P bench/frame/make_occlusion_level.py -- out.glb [off | empty]
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("occlusion.glb")
args = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene

floor(80, material("Ground", (0.5, 0.5, 0.52), roughness=0.9))
box("Wall", (0, 10, 4), (24, 0.5, 8), material("Red", (0.8, 0.06, 0.05)))
blue = material("Blue", (0.1, 0.3, 0.9))
for i in range(0 if "empty" in args[1:] else 200):
    box(f"Box{i}", ((i % 20) * 1.0 - 9.5, 14 + (i // 40) * 1.5, 0.4 + (i // 20 % 2) * 1.0), (0.6, 0.6, 0.6), blue)
light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))
scene["kx_occlusion"] = "off" if "off" in args[1:] else "on"
export(out)
