# A level for slicing, made the way a game maker exports one from Blender: a floor, a 10 kg cube
# ("Faller") whose bottom is 3 m above it, a crate resting on the floor, and a small swatch of the
# red material "CapRed" that scripts name for the cut faces, out of the camera's way. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_slice.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_slice.glb")

floor(30, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))

paint = material("Paint", (0.75, 0.75, 0.72), roughness=0.7)
faller = cube("Faller", (0, 0, 3.5), 1.0)
faller.data.materials.append(paint)
faller["kx_body"] = "dynamic"
faller["kx_mass"] = 10.0

crate = cube("Crate", (3, 0, 0.5), 1.0)
crate.data.materials.append(paint)
crate["kx_body"] = "dynamic"
crate["kx_mass"] = 4.0

swatch = cube("Swatch", (-10, 0, 0.1), 0.2)
swatch.data.materials.append(material("CapRed", (0.9, 0.05, 0.03), roughness=0.6))

empty("PlayerStart", (-6, -6, 0))["kx_player_start"] = True
light("Sun", "SUN", 3.0, rotation=(0.7, 0.3, 0.5))

export(out)
