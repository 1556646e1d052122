# Makes the levels the two renderers are compared on at the highest tier, the way a game maker
# exports them from Blender:
#   fog_pillars.glb: thick fog (kx_fog 0.05, volumetric where the renderer draws it, as tall as
#     the view) over a grey floor, a red pillar near the camera and another 15 m away, under a sun;
#   glass_shadow.glb: a clear glass pane held 3 m above a grey floor under a low sun, so that a
#     pane that cast a shadow would darken the floor 5 m to its side;
#   solid_shadow.glb: the same with a grey pane of the same size, which does cast that shadow;
#   fog_lamp.glb: the fog pillars at night (no sun, a dim sky) with a point lamp hanging in the
#     fog between the camera and the pillars, whose light the fog scatters into a halo;
#   lamp_grid.glb: a grey floor at night under twenty point lamps in five rows of four, 1.5 m up,
#     each its own colour and bright enough to reach the whole floor, every other one casting
#     shadows, seen from above.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_mend.py -- fog_pillars.glb glass_shadow.glb \
#       solid_shadow.glb fog_lamp.glb lamp_grid.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else ["fog_pillars.glb", "glass_shadow.glb",
                                                                        "solid_shadow.glb", "fog_lamp.glb",
                                                                        "lamp_grid.glb"]


def fog_pillars(out, night):
    start(out)
    scene = bpy.context.scene
    scene["kx_player"] = "none"
    floor(120, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
    red = material("Red", (0.8, 0.05, 0.05), roughness=0.8)
    box("NearPillar", (-2.5, 0, 2), (1, 1, 4), red)
    box("FarPillar", (4, 7, 3), (2, 2, 6), red)
    if night:
        light("Lamp", "POINT", 600.0, location=(0.5, -2.0, 2.5))
        scene["kx_ambient"] = 0.05
    else:
        light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))
    scene["kx_fog"] = 0.05
    scene["kx_fog_volumetric"] = True
    scene["kx_fog_falloff"] = 1000.0
    scene["kx_camera_position"] = [0.0, -8.0, 2.5]
    scene["kx_camera_target"] = [0.0, 10.0, 2.5]
    export(out)


fog_pillars(args[0], False)

# The sun leans 59 degrees from straight down, towards -X: a pane 3 m up shades the floor about
# 5 m to the -X side of the point below it. The camera looks down at the floor from in front of
# the pane, so it sees the shaded floor and, mirrored across the picture, floor in the open.
for out, glass in ((args[1], True), (args[2], False)):
    start(out)
    scene = bpy.context.scene
    pane = (material("Glass", (1.0, 1.0, 1.0), roughness=0.05, transmission=1.0) if glass
            else material("Slab", (0.5, 0.5, 0.5), roughness=0.9))
    scene["kx_player"] = "none"
    floor(60, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
    box("Pane", (0, 0, 3), (3, 3, 0.05), pane)
    light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.0, math.radians(59), 0.0))
    scene["kx_ambient"] = 0.3
    scene["kx_fog"] = 0.0
    scene["kx_camera_position"] = [0.0, -9.0, 11.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]
    export(out)

if len(args) > 3:
    fog_pillars(args[3], True)

if len(args) > 4:
    start(args[4])
    scene = bpy.context.scene
    scene["kx_player"] = "none"
    floor(24, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
    colours = [(1, 0.1, 0.1), (0.1, 1, 0.1), (0.1, 0.2, 1), (1, 0.9, 0.1), (0.1, 1, 1)]
    for i in range(20):
        column, row = i % 4, i // 4
        lamp = light(f"Lamp.{i:02d}", "POINT", 60.0, location=(-6.75 + 4.5 * column, -9.0 + 4.5 * row, 1.5))
        lamp.data.color = colours[(column + row) % 5]
        lamp.data.use_shadow = i % 2 == 0
    scene["kx_ambient"] = 0.02
    scene["kx_fog"] = 0.0
    scene["kx_camera_position"] = [0.0, -15.0, 17.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]
    export(args[4])
