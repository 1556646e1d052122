# Makes the levels the sky is checked on, the way a game maker exports them from Blender: a grey
# floor and a red tower under a sun, with the physical sky (kx_sky_physical), or with a sky
# picture that isn't there (kx_sky_texture). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_sky.py -- out.glb physical|missing
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("sky_physical.glb")
args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
scene = bpy.context.scene

floor(20, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
box("Tower", (0, 0, 2), (1, 1, 4), material("Red", (0.8, 0.05, 0.05)))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))

scene["kx_camera_position"] = [0.0, -10.0, 3.0]
scene["kx_camera_target"] = [0.0, 0.0, 1.5]
if len(args) > 1 and args[1] == "missing":
    scene["kx_sky_texture"] = "no_such_sky.hdr"
else:
    scene["kx_sky_physical"] = True

export(out)
