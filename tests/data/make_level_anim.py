# Makes the two animation levels the way a game maker exports keyframed objects from Blender,
# into the folder given after "--". Run headless:
#   blender -b --factory-startup -P tests/data/make_level_anim.py -- tests/data/anim
#
# Both have a grey floor, a sun, and two blue markers at x = 0 and x = 4 (y = 2) for measuring
# where things are in a picture taken from straight above. Every cube is 0.5 m with its top at
# 0.5 m, so the markers and the moving cubes lie in one plane.
#
# anim_autoplay.glb (kx_autoplay on, 24 frames a second, every clip two seconds long):
#   "Slider", red, y = 0: linear keys from x = 0.5 (frame 0) to x = 3.5 (frame 48), so 1.25 m
#   at 0.5 s and 2.75 m at 1.5 s.
#   "Stepper", green, y = -2: constant keys x = 0, 2, 4 at frames 0, 24, 48 (a STEP clip), so at
#   rest at 0.5 s and at its second key at 1.5 s.
# anim_idle.glb (kx_autoplay off):
#   "Character", an empty at x = 0, y = 0 with kx_anim_idle "Bob"; its child "Body" (yellow)
#   has the clip "Bob", linear from x = 0 to x = 2 over two seconds.
#   "Still", green, y = -2 at x = 2: its clip "Drift" (linear to x = 4) is one nobody starts.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, link, start  # noqa: E402

RED = (0.9, 0.05, 0.05, 1.0)
GREEN = (0.05, 0.8, 0.05, 1.0)
BLUE = (0.05, 0.1, 0.9, 1.0)
YELLOW = (0.9, 0.8, 0.05, 1.0)


def material(name, color):
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    mat.node_tree.nodes["Principled BSDF"].inputs["Base Color"].default_value = color
    return mat


def coloured_cube(name, x, y, color, parent=None):
    obj = cube(name, (x, y, 0.25), size=0.5, parent=parent)
    obj.data.materials.append(material(name + "Colour", color))
    return obj


def keyframes(obj, action_name, keys, interpolation):
    """Keys (frame, x) on the object's location in an action of that name."""
    obj.animation_data_create()
    obj.animation_data.action = bpy.data.actions.new(action_name)
    rest = obj.location.copy()
    for frame, x in keys:
        obj.location = (x, rest.y, rest.z)
        obj.keyframe_insert(data_path="location", frame=frame)
    for curve in obj.animation_data.action.fcurves:
        for point in curve.keyframe_points:
            point.interpolation = interpolation
    obj.location = rest


def level_base():
    scene = bpy.context.scene
    scene.render.fps = 24
    scene.frame_start = 0
    scene.frame_end = 48
    bpy.ops.mesh.primitive_plane_add(size=20, location=(2, 0, 0))
    bpy.context.active_object.name = "Floor"
    sun = bpy.data.objects.new("Sun", bpy.data.lights.new("SunData", type="SUN"))
    sun.data.energy = 3.0
    link(sun)
    coloured_cube("Marker0", 0, 2, BLUE)
    coloured_cube("Marker4", 4, 2, BLUE)
    return scene


folder = start("anim")
os.makedirs(folder, exist_ok=True)

scene = level_base()
scene["kx_autoplay"] = True
keyframes(coloured_cube("Slider", 0.5, 0, RED), "Slide", [(0, 0.5), (48, 3.5)], "LINEAR")
keyframes(coloured_cube("Stepper", 0, -2, GREEN), "Step", [(0, 0.0), (24, 2.0), (48, 4.0)], "CONSTANT")
scene.frame_set(0)
export(os.path.join(folder, "anim_autoplay.glb"))

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = level_base()
scene["kx_autoplay"] = False
character = empty("Character", (0, 0, 0))
character["kx_anim_idle"] = "Bob"
keyframes(coloured_cube("Body", 0, 0, YELLOW, parent=character), "Bob", [(0, 0.0), (48, 2.0)], "LINEAR")
keyframes(coloured_cube("Still", 2, -2, GREEN), "Drift", [(0, 2.0), (48, 4.0)], "LINEAR")
scene.frame_set(0)
export(os.path.join(folder, "anim_idle.glb"))
