# A level whose player starts on the floor under one end of a falling 6 m board, a 1.8 m pillar
# under the other end: with the player the board comes to rest level, on the player's head and the
# pillar. The same level with kx_player "none" is written beside it (its name ends in "_none"):
# there the board tips onto the floor. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_board.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_board.glb")

floor(20, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))

# The pillar (static) under the board's right end, the player's start under its left end.
box("Pillar", (2.7, 0, 0.9), (0.4, 0.4, 1.8), material("Stone", (0.2, 0.2, 0.8), roughness=0.8))
start_point = empty("PlayerStart", (-2.7, 0, 0))
start_point["kx_player_start"] = True

# The board: 6 m long, dropped flat from 3 m.
board = box("Board", (0, 0, 3.0), (6.0, 0.6, 0.1), material("Paint", (0.8, 0.1, 0.1), roughness=0.8))
board["kx_body"] = "dynamic"
board["kx_mass"] = 5.0
board["kx_shape"] = "box"

light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
bpy.context.scene["kx_player"] = "none"
export(os.path.splitext(out)[0] + "_none.glb")
