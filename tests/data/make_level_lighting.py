# Makes a level for the renderer's glass and lamp cookies, the way a game maker exports one from
# Blender: on a grey floor, a red cube behind a clear glass pane (Principled transmission 1,
# exported as KHR_materials_transmission) in the sun, and across the floor a spot lamp pointing
# straight down whose cookie is "cookie.png" beside the level. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_lighting.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("level_lighting.glb")

floor(24, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))

# The red cube, and the clear pane between it and the camera's side (-y).
box("RedCube", (-4, 2, 0.5), (1, 1, 1), material("Red", (0.8, 0.05, 0.05)))
glass = material("ClearGlass", (1.0, 1.0, 1.0), roughness=0.0, transmission=1.0)
box("GlassPane", (-4, 0.5, 0.8), (2.4, 0.04, 1.6), glass)

light("Sun", "SUN", 3.0, rotation=(math.radians(35), 0.0, math.radians(20)))

# The spot, 4 m up, its cone 60 degrees across; its cookie picture lies beside the level.
spot = light("Spot", "SPOT", 400.0, location=(5, 0, 4))
spot.data.spot_size = math.radians(60)
spot.data.spot_blend = 0.1
spot["kx_light_cookie"] = "cookie.png"
spot["kx_cast_shadows"] = 0

export(out)
