# Makes a streamed world the way a game maker exports one from Blender, into the folder given
# after "--". Run headless:
#   blender -b --factory-startup -P tests/data/make_level_streaming.py -- tests/data/level_streaming
#
# level.glb: "Start ground" and six far versions ("Far cell_1_0" ... with kx_cell_far), and the
#   scene's kx_stream: a 3 x 3 grid of 64 m cells (load distance 10, fade 0.3 s), each with its
#   lightmap, and a tenth cell, cell_3_0.glb, that the test writes broken.
# cell_I_J.glb: a "Ground I_J" plane; cell_1_1.glb also holds the empty "Forest cell_1_1" whose
#   kx_forest_library is trees.glb and whose kx_forest is cell_1_1.kxf (the baked instances).
# trees.glb: the library's "KXForest_Pine" with its child "Trunk".
# hlod/cell_2_2.glb and hlod/cell_1_2.glb: the baked far versions "Baked 2_2" and "Baked 1_2".
# The baked files beside them (lightmaps, forest instances) and their file times are the test's.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import empty, export, start  # noqa: E402

folder = start("level_streaming")
os.makedirs(os.path.join(folder, "hlod"), exist_ok=True)

GRID = [(i, j) for j in range(3) for i in range(3)]
FAR = ["cell_1_0", "cell_2_0", "cell_0_1", "cell_1_1", "cell_2_1", "cell_0_2"]


def fresh():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def plane(name, location=(0, 0, 0), size=1.0):
    bpy.ops.mesh.primitive_plane_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    return obj


def write(name):
    export(os.path.join(folder, name), lights=False)


# The level and its cell list.
fresh()
plane("Start ground", (0.5, 0.5, 0))
for stem in FAR:
    i, j = (int(n) for n in stem.split("_")[1:])
    plane("Far " + stem, (i * 64 + 32, j * 64 + 32, 0), size=64)["kx_cell_far"] = stem
cells = [{"file": "cell_%d_%d.glb" % (i, j), "min": [i * 64.0, j * 64.0, 0.0],
          "max": [(i + 1) * 64.0, (j + 1) * 64.0, 5.0], "lightmap": "cell_%d_%d.ppm" % (i, j)} for i, j in GRID]
cells.append({"file": "cell_3_0.glb", "min": [192.0, 0.0, 0.0], "max": [256.0, 64.0, 5.0]})
bpy.context.scene["kx_stream"] = {"distance": 10.0, "cell": 64.0, "fade": 0.3, "cells": cells}
write("level.glb")

# The cells.
for i, j in GRID:
    fresh()
    plane("Ground %d_%d" % (i, j), (i * 64 + 32, j * 64 + 32, 0), size=64)
    if (i, j) == (1, 1):
        forest = empty("Forest cell_1_1", (0, 0, 0))
        forest["kx_forest_library"] = "trees.glb"
        forest["kx_forest"] = "cell_1_1.kxf"
    write("cell_%d_%d.glb" % (i, j))

# The forest's library: a pine and its trunk.
fresh()
bpy.ops.mesh.primitive_cone_add(radius1=1.0, depth=3.0, location=(0, 0, 3))
pine = bpy.context.active_object
pine.name = "KXForest_Pine"
bpy.ops.mesh.primitive_cylinder_add(radius=0.2, depth=1.5, location=(0, 0, -2.25))
trunk = bpy.context.active_object
trunk.name = "Trunk"
trunk.parent = pine
write("trees.glb")

# The baked far versions.
for stem, name in (("cell_2_2", "Baked 2_2"), ("cell_1_2", "Baked 1_2")):
    fresh()
    plane(name, (0, 0, 0), size=64)
    write(os.path.join("hlod", stem + ".glb"))
