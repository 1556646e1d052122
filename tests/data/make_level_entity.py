# Makes the level that scripts move, hang, dress, push and animate, the way a game maker exports it
# from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_entity.py -- out.glb
#
# Seen from straight above (x right, y up the picture), on a grey floor under a sun:
#   "Crate", a red 1 m dynamic cube of 2 kg at the origin;
#   "Parent", an empty at (-3, 0, 0) holding "Child", a green 1 m cube, which holds "Hidden", a
#   yellow cube at (-3, 2) that the level keeps invisible (kx_visible false);
#   "Lamp", a point lamp 4 m above the crate;
#   "Spinner", a cyan bar 2 m along x at (3, -2) with two clips: "Spin" turns it a quarter turn
#   about z in half a second; "Idle" holds it at (5, 3) and sways it 0.5 m along x over a second;
#   "Logic", an empty whose script "Logic (logic.lua)" requires the module "helpers";
#   the player's start at (-6, -4). The level starts no clip of its own.
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_entity.glb")
scene = bpy.context.scene
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 24
scene["kx_autoplay"] = False  # the clips wait for the scripts

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))

crate = cube("Crate", (0, 0, 0.5))
crate.data.materials.append(material("CrateRed", (0.8, 0.05, 0.05), roughness=0.8))
crate["kx_body"] = "dynamic"
crate["kx_mass"] = 2.0
crate["loot"] = "gold"

parent = empty("Parent", (-3, 0, 0))
child = cube("Child", (0, 0, 0.5), parent=parent)
child.data.materials.append(material("Leaf", (0.05, 0.7, 0.05), roughness=0.8))
hidden = cube("Hidden", (0, 2, 0), parent=child)
hidden.data.materials.append(material("Sun", (0.8, 0.7, 0.05), roughness=0.8))
hidden["kx_visible"] = False

light("Lamp", "POINT", 100.0, location=(0, 0, 4))

spinner = box("Spinner", (3, -2, 0.2), (2.0, 0.4, 0.4), material("Ice", (0.05, 0.6, 0.7), roughness=0.8))


def action(obj, name, keys):
    """An action of that name with (frame, data path, value) keys, pushed onto its own NLA track so
    the exporter writes it as a clip of its own."""
    obj.animation_data_create()
    act = bpy.data.actions.new(name)
    obj.animation_data.action = act
    rest_location = obj.location.copy()
    rest_rotation = obj.rotation_euler.copy()
    for frame, path, value in keys:
        setattr(obj, path, value)
        obj.keyframe_insert(data_path=path, frame=frame)
    for curve in act.fcurves:
        for point in curve.keyframe_points:
            point.interpolation = "LINEAR"
    obj.location = rest_location
    obj.rotation_euler = rest_rotation
    track = obj.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 0, act)
    track.mute = True  # exported as a clip of its own; the scene's own pose stays the rest pose
    obj.animation_data.action = None


action(spinner, "Spin", [(0, "rotation_euler", (0, 0, 0)), (12, "rotation_euler", (0, 0, math.radians(90)))])
action(spinner, "Idle", [(0, "location", (5, 3, 0.2)), (12, "location", (5.5, 3, 0.2)), (24, "location", (5, 3, 0.2))])

# The player starts out of the objects' way.
empty("PlayerStart", (-6, -4, 0))["kx_player_start"] = True

logic = empty("Logic", (0, 6, 0))
logic["kx_script"] = "local helpers = require('helpers')\nfunction on_start(self) print(helpers.greeting) end\n"
logic["kx_script_name"] = "Logic (logic.lua)"

export(out)
