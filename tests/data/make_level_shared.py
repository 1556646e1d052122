# Makes the levels of the shared-objects multiplayer run, the way a game maker exports them from
# Blender: a floor, a player start, a static replicated crate numbered 4 by hand and two dynamic
# replicated crates "Alpha" and "Beta" that the level numbers after its 10 reserved ids; a small
# box model a script spawns for everybody; and a second level the host switches to, with one
# dynamic replicated crate "Gamma" and 5 reserved ids. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_shared.py -- FOLDER
# writes FOLDER/shared.glb, FOLDER/shared_box.glb and FOLDER/shared_next.glb.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, material, start  # noqa: E402


def replicated(obj, body, net_id=0):
    obj["kx_body"] = body
    obj["kx_replicate"] = True
    if body == "dynamic":
        obj["kx_mass"] = 5.0
    if net_id:
        obj["kx_net_id"] = net_id
    return obj


def ground(net_ids):
    scene = bpy.context.scene
    floor(40, material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
    empty("PlayerStart", (0, -8, 0))["kx_player_start"] = 1
    scene["kx_net_ids"] = net_ids
    scene["kx_camera_position"] = [0.0, -12.0, 6.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]


folder = start(".")
ground(10)
wood = material("Wood", (0.6, 0.4, 0.2))
replicated(box("Crate", (-4, 0, 0.5), (1, 1, 1), wood), "static", net_id=4)
# Beta comes first in the file: the level numbers by name, not by node order.
replicated(box("Beta", (4, 0, 0.5), (1, 1, 1), wood), "dynamic")
replicated(box("Alpha", (0, 0, 0.5), (1, 1, 1), wood), "dynamic")
export(os.path.join(folder, "shared.glb"))

start(".")
box("Box", (0, 0, 0.25), (0.5, 0.5, 0.5), material("Paint", (0.2, 0.3, 0.8)))
export(os.path.join(folder, "shared_box.glb"))

start(".")
ground(5)
replicated(box("Gamma", (2, 2, 0.5), (1, 1, 1), material("Wood", (0.6, 0.4, 0.2))), "dynamic")
export(os.path.join(folder, "shared_next.glb"))
