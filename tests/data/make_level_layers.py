# A level of data layers for a dedicated server that keeps its world: a Bridge (a deck and its
# rail) switched by the game variable bridge_open, two Signs that start loaded and aren't saved,
# and two moving replicated bodies, a Crate and a Barrel. The level's script tells every layer
# change. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_layers.py -- out.glb
import json
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_layers.glb")
scene = bpy.context.scene
scene["kx_layers"] = json.dumps({
    "Bridge": {"bind": "game.bridge_open", "when_true": "active", "when_false": "unloaded"},
    "Signs": {"initial": "loaded", "save": False},
})
scene["kx_scene_script"] = (
    "function on_layer_changed(name, from, to) print('layer ' .. name .. ' ' .. from .. ' -> ' .. to) end\n")
scene["kx_scene_script_name"] = "layers.lua"

floor(30, material("Grass", (0.2, 0.5, 0.2), roughness=0.9))

for name, location in (("Crate", (0, 0, 0.5)), ("Barrel", (-4, 3, 0.5))):
    body = cube(name, location)
    body.data.materials.append(material(name + "Paint", (0.6, 0.4, 0.2), roughness=0.8))
    body["kx_body"] = "dynamic"
    body["kx_mass"] = 5.0
    body["kx_replicate"] = True

deck = cube("BridgeDeck", (8, 8, 0.25))
deck.scale = (3.0, 1.0, 0.5)
deck["kx_layer"] = "Bridge"
cube("BridgeRail", (8, 8.4, 0.8), size=0.2, parent=deck)

for name, location in (("SignNorth", (-6, 6, 1)), ("SignSouth", (-6, -6, 1))):
    sign = cube(name, location, size=0.5)
    sign["kx_layer"] = "Signs"

empty("PlayerStart", (-10, -10, 0))["kx_player_start"] = True
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
