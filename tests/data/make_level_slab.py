# A level for a film on a scaled object, made the way a game maker exports one from Blender: a
# floor and a unit cube left at scale 2 x 0.3 x 1.5 (not applied), standing 1 m up at y = 3, a
# 2 m wide, 0.3 m thick and 1.5 m high slab whose wide faces look along y.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_slab.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("level_slab.glb")

floor(20, material("Stone", (0.45, 0.45, 0.47)))
box("Slab", (0, 3, 1.0), (2.0, 0.3, 1.5), material("Plaster", (0.8, 0.8, 0.78)))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
