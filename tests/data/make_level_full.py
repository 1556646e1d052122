# Makes a level with the scene-wide settings, an animation, a script and streaming cells, the
# way a game maker exports one from Blender with the engine's custom properties. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_full.py -- out.glb
# The door's script text is taken from scripts/door.lua beside the output, as the add-on does;
# the level's own script is embedded as exported before scripts/level.lua was edited.
import json
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, export, start  # noqa: E402

out = start("level_full.glb")
here = os.path.dirname(os.path.abspath(out))

scene = bpy.context.scene
scene.render.fps = 24


# Ground and a lamp.
bpy.ops.mesh.primitive_plane_add(size=40, location=(0, 0, 0))
bpy.context.active_object.name = "Ground"
lamp = bpy.data.objects.new("Lamp", bpy.data.lights.new("LampData", type="POINT"))
lamp.location = (0, 0, 4)
scene.collection.objects.link(lamp)

# A lift that rises and comes back down over two seconds: one glTF animation named "Lift".
lift = cube("Lift", (3, 0, 0.5))
lift.animation_data_create()
action = bpy.data.actions.new("Lift")
lift.animation_data.action = action
for frame, z in ((1, 0.5), (25, 2.5), (49, 0.5)):
    lift.location = (3, 0, z)
    lift.keyframe_insert(data_path="location", frame=frame)
lift.location = (3, 0, 0.5)

# A door with its script, as the add-on writes it: the text and "Name (file)".
door = cube("Door", (-3, 0, 1), size=2)
with open(os.path.join(here, "scripts", "door.lua"), encoding="utf-8") as f:
    door["kx_script"] = f.read()
door["kx_script_name"] = "Door (door.lua)"

# Scene-wide settings. Nested records are given as Blender property groups, lists of them as
# lists; the events are JSON text, as the add-on stores them.
scene["kx_gravity"] = 3.7
scene["kx_fog"] = 0.02
scene["kx_tonemap"] = "standard"
scene["kx_draw_distance"] = 5.0
scene["kx_wind_direction"] = 90.0
scene["kx_sky_sun_dir"] = [0.0, 1.0, 1.0]
scene["kx_occlusion"] = "on"
scene["kx_clouds"] = "volumetric"
scene["kx_time_of_day"] = 1
scene["kx_day_of_year"] = 200
scene["kx_rain_colors"] = [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
scene["kx_player_view"] = "third"
scene["kx_net_ids"] = 8
scene["kx_scene_script"] = "print('level')"
scene["kx_scene_script_name"] = "level.lua"
scene["kx_anim_events"] = json.dumps({"Lift": [[1.0, "top"], [0.0, "start"], [2.0, "bottom"]]})
scene["kx_grapple"] = {"mode": "pull", "width": 2.0, "range": 0.0}
scene["kx_player_flight"] = {"speed": 0.1}
scene["kx_camera_position"] = [0.0, -10.0, 3.0]
scene["kx_sound_cues"] = {
    "steps": {"clips": [{"file": "sounds/step1.wav", "layer": 0}, {"file": "sounds/step2.wav"}], "volume": 0.5},
    "silent": {"clips": []},
}
scene["kx_stream"] = {
    "distance": 200.0,
    "cells": [
        {"file": "cells/cell_-2_5.glb", "min": [10.0, 0.0, 0.0], "max": [0.0, 10.0, 5.0]},
        {"file": "cells/cell_3_1.glb", "min": [0.0, 0.0, 0.0], "max": [64.0, 64.0, 20.0], "load": 80.0},
    ],
}

export(out)
