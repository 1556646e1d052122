# A level with cloth, made the way a game maker exports one from Blender: a 1 m table, 0.8 m
# high, under a 2 m tablecloth of 21 x 21 vertices 0.3 m above it, and a flag of 21 x 21
# vertices pinned along its top edge, blown by a wind along x, 4 m to the side. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_cloth.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, cloth_sheet, export, floor, material, start  # noqa: E402

out = start("level_cloth.glb")

floor(40, material("Concrete", (0.5, 0.5, 0.52)))
table = box("Table", (0, 0, 0.4), (1.0, 1.0, 0.8), material("Wood", (0.2, 0.2, 0.9), roughness=0.8))
table["kx_body"] = "static"
table["kx_shape"] = "box"

red = material("Red", (0.9, 0.05, 0.05), roughness=0.9)
red.use_backface_culling = False
cloth = cloth_sheet("Tablecloth", lambda i, j: (i / 10.0 - 1.0, j / 10.0 - 1.0, 1.1), red)

flag = cloth_sheet("Flag", lambda i, j: (0.0, i / 10.0 - 1.0, 1.0 + j / 10.0), material("Yellow", (0.9, 0.8, 0.1)))
flag.location = (4.0, 0.0, 0.0)
pins = []
for i in range(21):
    pins += [0.0, i / 10.0 - 1.0, 3.0, 1.0]
flag["kx_cloth_pins"] = pins
flag["kx_cloth_wind"] = [6.0, 0.0, 0.0]

export(out)
