# Makes the level of the players-in-motion benchmark, the way a game maker exports one from
# Blender: a 60 m floor, a player start and 500 replicated boxes of half a metre on a 25 x 20 grid
# 1.2 m apart, 2.5 m up (above the players' heads, so the walking players never touch them, and
# left out of the navigation mesh).
# Box001..Box100, the grid's middle ten by ten, are kinematic (the host's script moves them); the
# other 400 are static and stay where the level puts them. Run headless:
#   blender -b --factory-startup -P bench/players/make_players_level.py -- OUT.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import empty, export, floor, link, material, start  # noqa: E402

COLUMNS, ROWS, SPACING, HEIGHT, SIZE = 25, 20, 1.2, 2.5, 0.5


def grid_cells():
    """The grid's cells (column, row), the middle ten by ten first, then the rest row by row."""
    middle = [(c, r) for r in range(5, 15) for c in range(7, 17)]
    rest = [(c, r) for r in range(ROWS) for c in range(COLUMNS) if (c, r) not in set(middle)]
    return middle + rest


def cell_position(c, r):
    return ((c - (COLUMNS - 1) / 2) * SPACING, (r - (ROWS - 1) / 2) * SPACING, HEIGHT)


out = start("players.glb")
floor(60, material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
empty("PlayerStart", (0, -20, 0))["kx_player_start"] = 1
bpy.ops.mesh.primitive_cube_add(size=SIZE)
template = bpy.context.active_object
mesh = template.data
mesh.materials.append(material("Wood", (0.6, 0.4, 0.2)))
bpy.data.objects.remove(template)
for n, (c, r) in enumerate(grid_cells(), start=1):
    box = link(bpy.data.objects.new(f"Box{n:03d}", mesh))
    box.location = cell_position(c, r)
    box["kx_body"] = "kinematic" if n <= 100 else "static"
    box["kx_shape"] = "box"
    box["kx_replicate"] = True
    box["kx_nav_ignore"] = True
export(out, lights=False)
