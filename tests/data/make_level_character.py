# Makes the level that scripts play montages on, aim and offset bones of, steer and hit, the way a
# game maker exports a skinned character from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_character.py -- out.glb
#
# Seen from straight above (x right, y up the picture), on a grey floor under a sun:
#   "Waver", an armature at the origin with the bones "Body" (its root, 1 m up) and "Head" (on
#   top of it), skinning "WaverMesh", an orange cube 1 m wide and 2 m tall standing on the floor
#   (its lower half follows Body, its upper half Head). Two clips of the armature: "Wave" tilts
#   the head 45 degrees to the side and back over two seconds, with the events "lift" at 0.5 s
#   and "drop" at 1.5 s; "Nod" tips it forward and back over one second. Waver's own script
#   prints every clip event and montage end it gets;
#   "Crate", a blue 1 m cube at (3, 0);
#   the player's start at (-6, -4). The level starts no clip of its own.
import json
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_character.glb")
scene = bpy.context.scene
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 48
scene["kx_autoplay"] = False  # the clips wait for the scripts
scene["kx_anim_events"] = json.dumps({"Wave": [[0.5, "lift"], [1.5, "drop"]]})

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))

# The skeleton: Body from the floor's 0 to 1 m, Head from 1 m to 2 m.
arm_data = bpy.data.armatures.new("WaverRig")
waver = bpy.data.objects.new("Waver", arm_data)
scene.collection.objects.link(waver)
bpy.context.view_layer.objects.active = waver
bpy.ops.object.mode_set(mode="EDIT")
body = arm_data.edit_bones.new("Body")
body.head, body.tail = (0, 0, 0), (0, 0, 1)
head = arm_data.edit_bones.new("Head")
head.head, head.tail = (0, 0, 1), (0, 0, 2)
head.parent = body
bpy.ops.object.mode_set(mode="OBJECT")

mesh = cube("WaverMesh", (0, 0, 1))
mesh.scale = (1, 1, 2)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
mesh.data.materials.append(material("Orange", (0.9, 0.4, 0.05), roughness=0.7))
lower, upper = mesh.vertex_groups.new(name="Body"), mesh.vertex_groups.new(name="Head")
for v in mesh.data.vertices:
    (upper if v.co.z > 0 else lower).add([v.index], 1.0, "REPLACE")
mesh.parent = waver
mesh.modifiers.new("Skin", "ARMATURE").object = waver

waver["kx_script"] = (
    "function on_anim_event(self, event, clip) print('event', event, clip) end\n"
    "function on_montage_end(self, clip, interrupted) print('montage end', clip, interrupted) end\n"
)


def bone_action(obj, name, bone, keys):
    """An action turning one bone through (frame, euler degrees) keys, on a muted NLA track of its
    own so that the exporter writes it as a clip."""
    obj.animation_data_create()
    act = bpy.data.actions.new(name)
    obj.animation_data.action = act
    pose = obj.pose.bones[bone]
    pose.rotation_mode = "XYZ"
    for frame, degrees in keys:
        pose.rotation_euler = tuple(math.radians(d) for d in degrees)
        pose.keyframe_insert(data_path="rotation_euler", frame=frame)
    for curve in act.fcurves:
        for point in curve.keyframe_points:
            point.interpolation = "LINEAR"
    pose.rotation_euler = (0, 0, 0)
    track = obj.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 0, act)
    track.mute = True
    obj.animation_data.action = None


bone_action(waver, "Wave", "Head", [(0, (0, 0, 0)), (24, (0, 45, 0)), (48, (0, 0, 0))])
bone_action(waver, "Nod", "Head", [(0, (0, 0, 0)), (12, (30, 0, 0)), (24, (0, 0, 0))])

crate = cube("Crate", (3, 0, 0.5))
crate.data.materials.append(material("Blue", (0.05, 0.1, 0.8), roughness=0.8))

empty("PlayerStart", (-6, -4, 0))["kx_player_start"] = True

export(out)
