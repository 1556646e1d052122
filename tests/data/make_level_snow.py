# Makes the level the deformable ground is checked on, the way a game maker exports one from
# Blender: a white snow floor 40 m across whose material takes hollows (kx_deform: 0.1 m deep,
# filling in over 120 s, kind 0 snow), a red pillar 0.6 m across and 1.8 m tall 3 m to the east
# of the middle standing in for a character, a plain stone slab 1.5 m across 3 m to the west,
# the player's start 4 m to the south and a sun. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_snow.py -- snow.glb
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy  # noqa: E402
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("snow.glb")
scene = bpy.context.scene

snow = material("Snow", (0.85, 0.87, 0.9), roughness=0.9)
snow["kx_deform"] = [0.1, 120.0, 0.0]
floor(40, snow)
box("Statue", (3, 1, 0.9), (0.6, 0.6, 1.8), material("Red", (0.8, 0.05, 0.04), roughness=0.6))
box("Slab", (-3, 1, 0.01), (1.5, 1.5, 0.02), material("Stone", (0.4, 0.4, 0.42), roughness=0.8))
empty("PlayerStart", (0, -4, 0))["kx_player_start"] = True
light("Sun", "SUN", 4.0, location=(0, 0, 20), rotation=(math.radians(40), 0, math.radians(20)))

export(out)
