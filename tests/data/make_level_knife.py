# A level for knife cuts from scripts, made the way a game maker exports one from Blender: a
# floor, an 8 kg wooden bar ("Bar", 2 m along x, 0.4 m square) lying on it across x = 0, and a
# stone block ("Block") out of the way. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_knife.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, material, start  # noqa: E402

out = start("level_knife.glb")

floor(20, material("Stone", (0.45, 0.45, 0.47)))
bar = box("Bar", (0, 0, 0.2), (2.0, 0.4, 0.4), material("Wood", (0.55, 0.35, 0.2), roughness=0.8))
bar["kx_body"] = "dynamic"
bar["kx_shape"] = "box"
bar["kx_mass"] = 8.0
block = box("Block", (0, 4, 0.5), (1.0, 1.0, 1.0), material("Granite", (0.3, 0.3, 0.32)))

export(out)
