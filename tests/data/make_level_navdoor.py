# A level for the navigation mesh, made the way a game maker exports one from Blender: a floor
# split by a wall along x = 0 whose doorway a kinematic door fills, and a walker (a navigation
# agent with its origin at its hips, 0.9 m above its feet) on the west side.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_navdoor.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, material, start  # noqa: E402

out = start("level_navdoor.glb")

stone = material("Stone", (0.45, 0.45, 0.47))
floor(20, stone)
box("WallNorth", (0, 5.5, 1), (0.4, 9, 2), stone)
box("WallSouth", (0, -5.5, 1), (0.4, 9, 2), stone)
door = box("Door", (0, 0, 1.1), (0.3, 2, 2.2), material("Wood", (0.55, 0.35, 0.2), roughness=0.8))
door["kx_body"] = "kinematic"
door["kx_shape"] = "box"
walker = box("Walker", (-4, 0, 0.9), (0.6, 0.6, 1.8), material("Cloth", (0.2, 0.3, 0.7)))
walker["kx_body"] = "none"
walker["kx_ai_agent"] = True

export(out)
