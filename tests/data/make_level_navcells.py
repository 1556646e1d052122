# A streamed world for the navigation mesh, made the way a game maker exports one from Blender, into
# the folder given after "--": two 96 m cells side by side whose shared edge, x = 96, falls on a
# navigation tile edge (tiles are 9.6 m from the world's corner at the origin), and a walker (a
# navigation agent with its origin at its hips) 6 m west of that edge.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_navcells.py -- tests/data/level_navcells
#
# level.glb: the walker and the scene's kx_stream: cell_west.glb [0, 96] and cell_east.glb
#   [96, 192] along x, both [0, 96] along y, loaded 50 m round the start (the origin): the west
#   cell is there at the start, the east one streams in when a script widens the distance.
# cell_west.glb, cell_east.glb: a 96 m floor each, "Floor west" and "Floor east".
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, material, start  # noqa: E402

folder = start("level_navcells")
os.makedirs(folder, exist_ok=True)
CELLS = {"west": 0.0, "east": 96.0}

box("Walker", (90, 48, 0.9), (0.6, 0.6, 1.8), material("Cloth", (0.2, 0.3, 0.7)))
walker = bpy.data.objects["Walker"]
walker["kx_body"] = "none"
walker["kx_ai_agent"] = True
cells = [{"file": "cell_%s.glb" % name, "min": [x, 0.0, -1.0], "max": [x + 96.0, 96.0, 5.0]} for name, x in CELLS.items()]
bpy.context.scene["kx_stream"] = {"distance": 50.0, "cell": 96.0, "fade": 0.0, "cells": cells}
export(os.path.join(folder, "level.glb"), lights=False)

for name, x in CELLS.items():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.mesh.primitive_plane_add(size=96, location=(x + 48, 48, 0))
    ground = bpy.context.active_object
    ground.name = "Floor " + name
    ground.data.materials.append(material("Stone", (0.45, 0.45, 0.47)))
    export(os.path.join(folder, "cell_%s.glb" % name), lights=False)
