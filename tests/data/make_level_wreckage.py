# A level for the destruction, crowd and navigation calls, made the way a game maker exports one
# from Blender: a floor and one wooden crate on it, with no structures, crowds or navigation mesh.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_wreckage.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, material, start  # noqa: E402

out = start("level_wreckage.glb")

floor(20, material("Stone", (0.45, 0.45, 0.47)))
crate = box("Crate", (0, 2, 0.5), (1.0, 1.0, 1.0), material("Wood", (0.55, 0.35, 0.2), roughness=0.8))
crate["kx_body"] = "dynamic"
crate["kx_shape"] = "box"
crate["kx_mass"] = 10.0

export(out)
