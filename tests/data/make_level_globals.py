# Makes the two levels of the scripts' world globals, into the folder given after "--" (or the
# folder of the first.glb named there). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_globals.py -- tests/data/level_globals
#
# first.glb (clips don't start by themselves):
#   "Floor", a 40 m plane at z = 0 painted by splat.png (2 x 1: red west of x = 0, green east of
#   it), its red channel the layer "grass", its green "rock".
#   "Rise1" and "Rise2", cubes at (-4, 8) and (4, 8) with the clips of the same names, each
#   rising linearly 10 m over 10 s.
#   "Door" with an on_interact script and its child "Knob"; "Wall", a static box; "Pad", a
#   trigger box; "Ramp", a 10 m plane at x = 100 tilted 30 degrees about X.
# second.glb: a floor, the spawn point "Arrival" and a scene script that prints the carried
#   game.carry.
# splat.png, grass.png and rock.png beside them.
import os
import struct
import sys
import zlib
from math import radians

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, start  # noqa: E402


def write_png(path, width, height, rgba):
    """An 8-bit RGBA PNG of the pixels (row by row, top first)."""
    rows = b"".join(b"\x00" + bytes(rgba[(y * width) * 4:(y * width + width) * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def rising(obj, clip):
    """The clip of that name: the object rises 10 m over 10 s (24 frames a second)."""
    obj.animation_data_create()
    obj.animation_data.action = bpy.data.actions.new(clip)
    rest = obj.location.copy()
    for frame, z in ((0, rest.z), (240, rest.z + 10.0)):
        obj.location = (rest.x, rest.y, z)
        obj.keyframe_insert(data_path="location", frame=frame)
    for curve in obj.animation_data.action.fcurves:
        for point in curve.keyframe_points:
            point.interpolation = "LINEAR"
    obj.location = rest


def plane(name, size, location, rotation=(0, 0, 0)):
    bpy.ops.mesh.primitive_plane_add(size=size, location=location, rotation=rotation)
    obj = bpy.context.active_object
    obj.name = name
    return obj


folder = start("level_globals")
if folder.endswith(".glb"):
    folder = os.path.dirname(folder)
os.makedirs(folder, exist_ok=True)
write_png(os.path.join(folder, "splat.png"), 2, 1, [255, 0, 0, 0, 0, 255, 0, 0])
write_png(os.path.join(folder, "grass.png"), 1, 1, [40, 160, 40, 255])
write_png(os.path.join(folder, "rock.png"), 1, 1, [120, 120, 120, 255])

scene = bpy.context.scene
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 240
scene["kx_autoplay"] = False

floor = plane("Floor", 40, (0, 0, 0))
meadow = bpy.data.materials.new("Meadow")
meadow["kx_splat"] = "splat.png"
meadow["kx_splat_colors"] = ["grass.png", "rock.png"]
meadow["kx_splat_rect"] = [-20.0, -20.0, 40.0]
floor.data.materials.append(meadow)

rising(cube("Rise1", (-4, 8, 0.5)), "Rise1")
rising(cube("Rise2", (4, 8, 0.5)), "Rise2")

door = cube("Door", (-8, -8, 1.0))
door["kx_script"] = "function on_interact(self, who) print('door used by ' .. tostring(who) .. ' on ' .. tostring(self)) end\n"
cube("Knob", (0.6, 0, 0), size=0.2, parent=door)
cube("Wall", (8, -8, 1.0))
pad = cube("Pad", (0, -12, 0.5))
pad["kx_body"] = "trigger"
plane("Ramp", 10, (100, 0, 0), rotation=(radians(30), 0, 0))
scene.frame_set(0)
export(os.path.join(folder, "first.glb"))

bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.context.scene["kx_scene_script"] = "print('second level, carried ' .. tostring(game.carry))\n"
plane("Floor", 20, (0, 0, 0))
empty("Arrival", (3, 3, 0))
export(os.path.join(folder, "second.glb"))
