# Makes the level the probe lighting's walls are checked on, the way a game maker exports one
# from Blender: a closed room of boxes 0.1 m thick (four walls and a ceiling laid over them) on a
# grey ground, a bright lamp inside shining up at the ceiling and a dark evening sky outside. The
# camera looks at the room's south wall from outside, with its foot on the ground and the roof
# over its joint with the ceiling in view: nothing of the lamp's light may reach them. A second
# argument gives another wall thickness in metres. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_gi_room.py -- out.glb [thickness]
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy  # noqa: E402
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("gi_room.glb")
args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
wall = float(args[1]) if len(args) > 1 else 0.1
scene = bpy.context.scene

half, height = 2.5, 3.0   # the room's inside: 5 m square, 3 m high
grey = material("Wall", (0.7, 0.7, 0.7), roughness=0.9)
floor(24, material("Ground", (0.5, 0.5, 0.5), roughness=0.9))
outer = 2 * (half + wall)
box("WallSouth", (0, -half - wall / 2, height / 2), (outer, wall, height), grey)
box("WallNorth", (0, half + wall / 2, height / 2), (outer, wall, height), grey)
box("WallWest", (-half - wall / 2, 0, height / 2), (wall, 2 * half, height), grey)
box("WallEast", (half + wall / 2, 0, height / 2), (wall, 2 * half, height), grey)
box("Ceiling", (0, 0, height + wall / 2), (outer, outer, wall), grey)
# The lamp shines up at the ceiling from low in the room: only the probes' bounce light fills
# the room, and no outside surface is in its cone.
lamp = light("Lamp", "SPOT", 4000.0, location=(0, 0, 0.5), rotation=(math.pi, 0, 0))
lamp.data.spot_size = math.radians(70)

# A dark evening outside, so that light from the room would show.
scene["kx_sky_zenith"] = [0.02, 0.03, 0.05]
scene["kx_sky_horizon"] = [0.04, 0.04, 0.05]
scene["kx_ambient"] = 0.15
scene["kx_camera_position"] = [0.0, -8.0, 5.0]
scene["kx_camera_target"] = [0.0, -half, 2.0]

export(out)
