# Makes the levels of the headset's climbing and gliding runs, the way a game maker exports them
# from Blender. Run headless with the output and the kind of level:
#   blender -b --factory-startup -P tests/data/make_level_climb.py -- out.glb climb|wall|glide|vehicles
# climb: the player starts at the origin facing Blender's +Y, where a static wall 4 m wide, 6 m
#        high and 1 m thick stands with its near face 0.4 m away; the level allows climbing
#        (kx_player_climb).
# wall:  the same wall without kx_player_climb.
# glide: the player starts 20 m up beside a 20 m tower 3 m wide (its side 1 m from the start);
#        the level allows gliding (kx_player_glide) and climbing.
# vehicles: a static motorbike "Bike" (kx_vehicle_kind "motorbike") 4 m to the player's right and
#        a static car "Car" 4 m to its left, both facing Blender's +Y, neither with a steering part.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("climb.glb")
kind = sys.argv[sys.argv.index("--") + 2] if "--" in sys.argv and len(sys.argv) > sys.argv.index("--") + 2 else "climb"
scene = bpy.context.scene

floor(80, material("Grass", (0.2, 0.45, 0.15), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))


def static_box(name, location, size, mat):
    obj = box(name, location, size, mat)
    bpy.ops.object.select_all(action="DESELECT")
    obj.select_set(True)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    obj["kx_body"] = "static"
    obj["kx_shape"] = "box"
    return obj


rock = material("Rock", (0.45, 0.42, 0.4), roughness=0.95)
if kind == "glide":
    empty("PlayerStart", (2.5, 0, 20))["kx_player_start"] = True
    static_box("Tower", (0, 0, 10), (3, 3, 20), rock)
    scene["kx_player_glide"] = True
    scene["kx_player_climb"] = True
elif kind == "vehicles":
    empty("PlayerStart", (0, -3, 0))["kx_player_start"] = True
    for name, x, size, vehicle_kind in (("Bike", 4, (0.4, 2.0, 1.0), "motorbike"), ("Car", -4, (1.6, 3.6, 0.8), "car")):
        obj = static_box(name, (x, 0, size[2] / 2), size, material(name + "Paint", (0.6, 0.1, 0.1)))
        obj["kx_vehicle"] = True
        obj["kx_vehicle_kind"] = vehicle_kind
        obj["kx_vehicle_eye"] = (0.0, 0.0, 1.2)
else:
    empty("PlayerStart", (0, 0, 0))["kx_player_start"] = True
    static_box("Wall", (0, 0.9, 3), (4, 1.0, 6), rock)
    if kind == "climb":
        scene["kx_player_climb"] = True

export(out)
