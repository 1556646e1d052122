# Makes the humanoid that the pose editor's end-to-end test poses in the model viewer, the way a
# game maker exports a rigged character from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_model_pose.py -- out.glb
#
# "Hero", an armature facing -y (Blender's front) with a humanoid skeleton of mixamo-style names:
# Hips 1 m up, Spine, Chest, Neck, Head; the arms stand out to the sides at 1.45 m (LeftArm at +x);
# legs down to feet and toes. "HeroBody", boxes joined into one mesh, each box skinned wholly to
# one bone, so a turned bone moves its box. One clip, "Walk": a one-second stride at 30 frames a
# second, the legs and arms swinging about x. No floor: the viewer's stage is the floor.
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import edit_bone, export, material, start  # noqa: E402

out = start("hero.glb")
scene = bpy.context.scene

data = bpy.data.armatures.new("HeroRig")
hero = bpy.data.objects.new("Hero", data)
scene.collection.objects.link(hero)
bpy.context.view_layer.objects.active = hero
bpy.ops.object.mode_set(mode="EDIT")

# name: head, tail, parent, box half size (along x, y, z) around the bone's middle
BONES = [
    ("Hips", (0, 0, 1.0), (0, 0, 1.15), None, (0.16, 0.1, 0.1)),
    ("Spine", (0, 0, 1.15), (0, 0, 1.3), "Hips", (0.15, 0.09, 0.08)),
    ("Chest", (0, 0, 1.3), (0, 0, 1.5), "Spine", (0.18, 0.1, 0.1)),
    ("Neck", (0, 0, 1.5), (0, 0, 1.58), "Chest", (0.04, 0.04, 0.04)),
    ("Head", (0, 0, 1.58), (0, 0, 1.8), "Neck", (0.1, 0.11, 0.11)),
]
for side, x in (("Left", 1.0), ("Right", -1.0)):
    BONES += [
        (side + "Arm", (0.2 * x, 0, 1.45), (0.48 * x, 0, 1.45), "Chest", (0.14, 0.05, 0.05)),
        (side + "ForeArm", (0.48 * x, 0, 1.45), (0.73 * x, 0, 1.45), side + "Arm", (0.125, 0.04, 0.04)),
        (side + "Hand", (0.73 * x, 0, 1.45), (0.83 * x, 0, 1.45), side + "ForeArm", (0.05, 0.03, 0.05)),
        (side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, 0, 0.5), "Hips", (0.07, 0.07, 0.22)),
        (side + "Leg", (0.1 * x, 0, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg", (0.06, 0.06, 0.21)),
        (side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, -0.12, 0.02), side + "Leg", (0.05, 0.06, 0.04)),
        (side + "ToeBase", (0.1 * x, -0.12, 0.02), (0.1 * x, -0.18, 0.02), side + "Foot", (0.04, 0.03, 0.02)),
    ]
for name, head, tail, parent, _ in BONES:
    edit_bone(data, name, head, tail, parent)
bpy.ops.object.mode_set(mode="OBJECT")

skin = material("Skin", (0.85, 0.1, 0.08), roughness=0.6)
parts = []
for name, head, tail, _, half in BONES:
    middle = tuple((h + t) / 2 for h, t in zip(head, tail))
    bpy.ops.mesh.primitive_cube_add(size=2.0, location=middle)
    part = bpy.context.active_object
    part.scale = half
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    part.vertex_groups.new(name=name).add([v.index for v in part.data.vertices], 1.0, "REPLACE")
    parts.append(part)

bpy.ops.object.select_all(action="DESELECT")
for part in parts:
    part.select_set(True)
bpy.context.view_layer.objects.active = parts[0]
bpy.ops.object.join()
body = bpy.context.active_object
body.name = "HeroBody"
body.data.materials.clear()
body.data.materials.append(skin)
body.parent = hero
body.modifiers.new("Skin", "ARMATURE").object = hero


# "Walk": keyed in pose mode as an animator does, the left side swinging against the right.
scene.render.fps = 30
scene.frame_start, scene.frame_end = 1, 31
bpy.ops.object.select_all(action="DESELECT")
hero.select_set(True)
bpy.context.view_layer.objects.active = hero
hero.animation_data_create()
hero.animation_data.action = bpy.data.actions.new("Walk")
bpy.ops.object.mode_set(mode="POSE")
SWING = {"LeftUpLeg": 0.5, "RightUpLeg": -0.5, "LeftArm": -0.35, "RightArm": 0.35}
for frame, sign in ((1, 1.0), (16, -1.0), (31, 1.0)):
    for name, angle in SWING.items():
        bone = hero.pose.bones[name]
        bone.rotation_mode = "QUATERNION"
        half = 0.5 * angle * sign
        bone.rotation_quaternion = (math.cos(half), math.sin(half), 0.0, 0.0)
        bone.keyframe_insert("rotation_quaternion", frame=frame)
bpy.ops.object.mode_set(mode="OBJECT")

export(out, lights=False)
