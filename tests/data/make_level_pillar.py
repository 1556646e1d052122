# A walking level, made the way a game maker exports one from Blender: a grey floor under a sun,
# the player's start at the origin facing along +y, and a red pillar 14 m ahead of it. No water
# anywhere. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_pillar.py -- out.glb
#
# Its two meshes (the floor and the pillar) are its only bodies, static ones.
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_pillar.glb")

floor(60, material("Ground", (0.45, 0.45, 0.45), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))

# 1 m square and 3 m tall, standing on the floor 14 m ahead of the start.
box("Pillar", (0, 14, 1.5), (1.0, 1.0, 3.0), material("PillarRed", (0.8, 0.05, 0.05), roughness=0.8))

start_point = empty("PlayerStart", (0, 0, 0))
start_point["kx_player_start"] = True
start_point.rotation_euler = (0.0, 0.0, 0.0)

export(out)
