# A level for scripts that join and hang bodies, made the way a game maker exports one from
# Blender: a beam 4 m up with a 2 kg lamp under it, a 10 kg crate on the floor, a door beside a
# post, and an empty marker (no body). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_ropes.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, material, start  # noqa: E402

out = start("level_ropes.glb")

floor(40, material("Concrete", (0.5, 0.5, 0.52)))
wood = material("Wood", (0.55, 0.35, 0.2), roughness=0.8)
brass = material("Brass", (0.8, 0.6, 0.2), roughness=0.3, metallic=1.0)


def body(name, location, size, mass, mat=wood):
    obj = box(name, location, size, mat)
    obj["kx_body"] = "dynamic"
    obj["kx_shape"] = "box"
    obj["kx_mass"] = mass
    return obj


beam = box("Beam", (0, 0, 4), (3.0, 0.2, 0.2), wood)
beam["kx_body"] = "static"
body("Lamp", (0, 0, 3), (0.3, 0.3, 0.3), 2.0, brass)
body("Crate", (4, 0, 0.5), (1.0, 1.0, 1.0), 10.0)
post = box("Post", (-4, 0, 1), (0.2, 0.2, 2.0), wood)
post["kx_body"] = "static"
body("Door", (-3.45, 0, 1), (0.8, 0.1, 1.8), 5.0)
empty("Marker", (0, 5, 0))

export(out)
