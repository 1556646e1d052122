# A level for cover and perceived light, made the way a game maker exports one from Blender: a
# floor with a breakable wall along x across its middle, a cover marker, a closed hut (four walls and a roof), a
# spot lamp shining down in a corner and a sun. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_cover.py -- out.glb
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_cover.glb")

stone = material("Stone", (0.45, 0.45, 0.47))
brick = material("Brick", (0.6, 0.25, 0.2), roughness=0.9)
floor(30, stone)

wall = box("Wall", (0, 0, 1), (8, 0.3, 2), brick)
wall["kx_body"] = "static"
wall["kx_shape"] = "box"
wall["kx_breakable"] = True

# A hand-placed low cover point south of the wall, facing it (+Y).
marker = empty("CoverMarker", (-3, -2, 0))
marker["cover"] = "low"
marker["cover_lean"] = "both"

# The hut: a 3 m room at (8, 8) closed on every side.
box("HutNorth", (8, 9.6, 1.3), (3.4, 0.2, 2.6), stone)
box("HutSouth", (8, 6.4, 1.3), (3.4, 0.2, 2.6), stone)
box("HutEast", (9.6, 8, 1.3), (0.2, 3.0, 2.6), stone)
box("HutWest", (6.4, 8, 1.3), (0.2, 3.0, 2.6), stone)
box("HutRoof", (8, 8, 2.7), (3.4, 3.4, 0.2), stone)

lamp = light("Lamp", "SPOT", 500.0, location=(-8, -8, 4))
lamp.data.spot_size = math.radians(50)
light("Sun", "SUN", 3.0, rotation=(math.radians(20), 0, 0))

export(out)
