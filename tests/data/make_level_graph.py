# Makes the level whose character follows an animation graph, the way a game maker exports it
# from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_graph.py -- out.glb
#
# Seen from straight above (x right, y up the picture), on a grey floor under a sun:
#   "Bot", an armature at the origin: "UpperArm" hangs from the shoulder 1.2 m up, "ForeArm" under
#   it, "Hand" at the arm's end 0.6 m above the floor; a green box "BotBody" stands beside the arm.
#   Three clips turn the upper arm about the shoulder's side axis: "Down" holds it hanging, "Forward"
#   level (90 degrees), "Up" raised (180 degrees). Bot's graph has a "speed" parameter that follows
#   its motion; "Idle" plays Down, "Move" blends Forward at speed 1 and Up at speed 3; Idle goes to
#   Move above 0.5 m/s and back below 0.2 m/s, each over 0.2 s; an unreachable "Jump" state names a
#   clip the level doesn't have. Bot's own script prints every state it enters;
#   "Broken", an empty whose graph has no layers;
#   the player's start at (-6, -4). The level starts no clip of its own.
import json
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_graph.glb")
scene = bpy.context.scene
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 24
scene["kx_autoplay"] = False

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))

arm_data = bpy.data.armatures.new("BotRig")
bot = bpy.data.objects.new("Bot", arm_data)
scene.collection.objects.link(bot)
bpy.context.view_layer.objects.active = bot
bpy.ops.object.mode_set(mode="EDIT")
upper = arm_data.edit_bones.new("UpperArm")
upper.head, upper.tail = (0, 0, 1.2), (0, 0, 0.9)
fore = arm_data.edit_bones.new("ForeArm")
fore.head, fore.tail = (0, 0, 0.9), (0, 0, 0.6)
fore.parent = upper
fore.use_connect = True
hand = arm_data.edit_bones.new("Hand")
hand.head, hand.tail = (0, 0, 0.6), (0, 0, 0.55)
hand.parent = fore
hand.use_connect = True
bpy.ops.object.mode_set(mode="OBJECT")

body = cube("BotBody", (0.5, 0, 0.75), size=0.5, parent=bot)
body.data.materials.append(material("Green", (0.1, 0.7, 0.2), roughness=0.7))

bot["kx_anim_graph"] = json.dumps({
    "params": [{"name": "speed", "source": "speed"}],
    "layers": [{
        "name": "Base",
        "states": [
            {"name": "Idle", "motion": {"clip": "Down"}},
            {"name": "Move", "motion": {"type": "blend1d", "param": "speed",
                                        "points": [{"clip": "Forward", "pos": 1}, {"clip": "Up", "pos": 3}]}},
            {"name": "Jump", "motion": {"clip": "Jump"}},
        ],
        "start": "Idle",
        "transitions": [
            {"from": "Idle", "to": "Move", "duration": 0.2, "conditions": [{"param": "speed", "op": ">", "value": 0.5}]},
            {"from": "Move", "to": "Idle", "duration": 0.2, "conditions": [{"param": "speed", "op": "<", "value": 0.2}]},
        ],
    }],
})
bot["kx_script"] = "function on_anim_state(self, state, layer) print('state', state, layer) end\n"


def arm_action(name, degrees):
    """An action holding the upper arm turned about its side axis, on a muted NLA track of its own."""
    bot.animation_data_create()
    act = bpy.data.actions.new(name)
    bot.animation_data.action = act
    pose = bot.pose.bones["UpperArm"]
    pose.rotation_mode = "XYZ"
    for frame in (0, 24):
        pose.rotation_euler = (math.radians(degrees), 0, 0)
        pose.keyframe_insert(data_path="rotation_euler", frame=frame)
    pose.rotation_euler = (0, 0, 0)
    track = bot.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 0, act)
    track.mute = True
    bot.animation_data.action = None


arm_action("Down", 0)
arm_action("Forward", 90)
arm_action("Up", 180)

broken = empty("Broken", (4, 0, 0))
broken["kx_anim_graph"] = json.dumps({"layers": []})

empty("PlayerStart", (-6, -4, 0))["kx_player_start"] = True

export(out)
