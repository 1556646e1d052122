# Makes the levels the clock and the weather are checked on, the way a game maker exports one
# from Blender: a light grey floor 80 m across with a dark pillar 1 m across and 4 m tall at its
# middle and a red pillar 10 m across and 30 m tall 120 m to the north, under the level's own sun.
# The level's clock runs at latitude 40 on day 172 and is stopped (0 minutes a day) at the hour
# given. The near view looks north at the dark pillar from above its south side (east is to the
# right); the far view looks north along the floor at the red pillar, past the dark one. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_clock.py -- out.glb HOUR [near|far] [PRESET]
# A preset name turns the weather on with that preset. An HOUR of "off" leaves the clock off, for
# a run that places the sun by hand.
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy  # noqa: E402
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("clock.glb")
args = sys.argv[sys.argv.index("--") + 2:] if "--" in sys.argv else []
clock_on = not args or args[0] != "off"
hour = float(args[0]) if args and clock_on else 12.0
view = args[1] if len(args) > 1 else "near"
preset = args[2] if len(args) > 2 else ""
scene = bpy.context.scene

floor(400, material("Floor", (0.7, 0.7, 0.7), roughness=0.9))
box("Pillar", (0, 0, 2), (1, 1, 4), material("Dark", (0.05, 0.05, 0.06), roughness=0.8))
box("Far", (0, 120, 15), (10, 2, 30), material("Red", (0.8, 0.05, 0.04), roughness=0.7))
# Where the sun starts doesn't matter: the clock (or the run, with the clock off) turns it.
light("Sun", "SUN", 4.0, location=(0, 0, 20), rotation=(math.radians(30), 0, 0))

scene["kx_time_of_day"] = clock_on
scene["kx_time_hour"] = hour
scene["kx_day_minutes"] = 0.0
scene["kx_latitude"] = 40.0
scene["kx_day_of_year"] = 172
if preset:
    scene["kx_weather"] = True
    scene["kx_weather_preset"] = preset
if view == "near":
    scene["kx_camera_position"] = [0.0, -7.0, 9.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.5]
else:
    scene["kx_camera_position"] = [-8.0, -10.0, 2.0]
    scene["kx_camera_target"] = [0.0, 120.0, 12.0]

export(out)
