# A level for the navigation mesh and data layers, made the way a game maker exports one from
# Blender: two stone platforms over a gap, a bridge deck across the gap in the data layer
# "Bridge" (active at the start), and a walker (a navigation agent with its origin at its hips,
# 0.9 m above its feet) on the west platform. Nothing lies under the gap: only the bridge joins the two sides.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_navbridge.py -- out.glb
import json
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, light, material, start  # noqa: E402

out = start("level_navbridge.glb")
bpy.context.scene["kx_layers"] = json.dumps({"Bridge": {}})

stone = material("Stone", (0.45, 0.45, 0.47))
box("PlatformWest", (-6, 0, -0.25), (6, 4, 0.5), stone)
box("PlatformEast", (6, 0, -0.25), (6, 4, 0.5), stone)
deck = box("BridgeDeck", (0, 0, -0.25), (8, 2, 0.5), material("Wood", (0.55, 0.35, 0.2), roughness=0.8))
deck["kx_layer"] = "Bridge"
walker = box("Walker", (-6, 0, 0.9), (0.6, 0.6, 1.8), material("Cloth", (0.2, 0.3, 0.7)))
walker["kx_body"] = "none"
walker["kx_ai_agent"] = True
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
