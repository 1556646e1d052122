# A level with behaviour graphs, made the way a game maker exports one from Blender with the
# add-on's keys: the scene's kx_behaviour_graphs holds the state tree "guardian" as the JSON text
# the Behaviour node editor writes (Idle, which goes to Fight on the event "alarm"; Fight with the
# children Approach, its initial state, and Attack) and the tree "watch" as a property group; the
# cube Guard follows "guardian" with the starting blackboard {"hp":5} and an empty team, the cube
# Watcher follows "watch", and the cube Sentry has no graph (the test's script gives it one).
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_behaviour.py -- out.glb
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402
import bpy  # noqa: E402

out = start("level_behaviour.glb")

stone = material("Stone", (0.45, 0.45, 0.47))
red = material("Red", (0.7, 0.15, 0.1))
blue = material("Blue", (0.15, 0.25, 0.7))
floor(20, stone)

guardian = {
    "name": "guardian",
    "root": {
        "type": "state_tree",
        "states": [
            {"name": "Idle", "tasks": [{"type": "wait", "time": 60}],
             "transitions": [{"to": "Fight", "on": "alarm"}]},
            {"name": "Fight", "states": [
                {"name": "Approach", "initial": True, "tasks": [{"type": "wait", "time": 60}]},
                {"name": "Attack", "tasks": [{"type": "wait", "time": 1}]},
            ]},
        ],
    },
}
watch = {
    "name": "watch",
    "root": {"type": "sequence", "children": [
        {"type": "log", "text": "watching"},
        {"type": "wait", "time": 60},
    ]},
}
bpy.context.scene["kx_behaviour_graphs"] = {"guardian": json.dumps(guardian), "watch": watch}

guard = box("Guard", (0, 0, 0.5), (1, 1, 1), red)
guard["kx_behaviour"] = "guardian"
guard["kx_behaviour_team"] = ""
guard["kx_behaviour_blackboard"] = json.dumps({"hp": 5}, separators=(",", ":"))

watcher = box("Watcher", (-4, 0, 0.5), (1, 1, 1), blue)
watcher["kx_behaviour"] = "watch"

box("Sentry", (4, 0, 0.5), (1, 1, 1), blue)

light("Sun", "SUN", 3.0)

export(out)
