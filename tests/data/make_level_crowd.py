# Makes the crowd's end-to-end level the way a game maker exports it from Blender: a floor level
# and, beside it, a rigged humanoid model file that scripts bake into crowd figures. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_crowd.py -- out/level_crowd.glb
# writes out/level_crowd.glb and out/humanoid.glb.
#
# humanoid.glb: "Walker", an armature facing -y (Blender's front) with Hips 1 m up, Spine, Head,
# and legs of UpLeg, Leg, Foot and Toe bones; "WalkerMesh", a subdivided box body and two leg
# boxes skinned to them. Its clips, each 1 s at 24 fps: "Idle" (standing) and "Walk" (thighs
# swinging 25 degrees in opposition).
# level_crowd.glb: a 60 m floor whose top lies 0.5 m up, a sun, and a player start.
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, edit_bone, empty, export, floor, light, material, start, stash_clip  # noqa: E402

out = start("level_crowd.glb")
folder = os.path.dirname(os.path.abspath(out))
scene = bpy.context.scene
scene.render.fps = 24

data = bpy.data.armatures.new("WalkerRig")
walker = bpy.data.objects.new("Walker", data)
scene.collection.objects.link(walker)
bpy.context.view_layer.objects.active = walker
bpy.ops.object.mode_set(mode="EDIT")
edit_bone(data, "Hips", (0, 0, 1.0), (0, 0, 1.2))
edit_bone(data, "Spine", (0, 0, 1.2), (0, 0, 1.5), "Hips")
edit_bone(data, "Head", (0, 0, 1.5), (0, 0, 1.8), "Spine")
for side, x in (("Left", 1.0), ("Right", -1.0)):
    edit_bone(data, side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, 0, 0.5), "Hips")
    edit_bone(data, side + "Leg", (0.1 * x, 0, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg")
    edit_bone(data, side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, -0.12, 0.02), side + "Leg")
    edit_bone(data, side + "Toe", (0.1 * x, -0.12, 0.02), (0.1 * x, -0.2, 0.02), side + "Foot")
bpy.ops.object.mode_set(mode="OBJECT")

skin = material("Cloth", (0.2, 0.4, 0.8), roughness=0.8)
parts = []
body = cube("WalkerMesh", (0, 0, 1.35))
body.scale = (0.35, 0.2, 0.85)
parts.append((body, "Spine"))
for side, x in (("Left", 1.0), ("Right", -1.0)):
    leg = cube(side + "LegMesh", (0.1 * x, 0, 0.5))
    leg.scale = (0.12, 0.12, 0.9)
    parts.append((leg, side + "UpLeg"))
for obj, bone_name in parts:
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.subdivide(number_cuts=3)
    bpy.ops.object.mode_set(mode="OBJECT")
    obj.data.materials.append(skin)
    group = obj.vertex_groups.new(name=bone_name)
    group.add([v.index for v in obj.data.vertices], 1.0, "REPLACE")
    obj.parent = walker
    obj.modifiers.new("Skin", "ARMATURE").object = walker

keyed = ["Hips", "LeftUpLeg", "RightUpLeg"]
for name in keyed:
    walker.pose.bones[name].rotation_mode = "QUATERNION"


def gait(name, swing):
    walker.animation_data_create()
    act = bpy.data.actions.new(name)
    walker.animation_data.action = act
    for frame in range(0, 25, 2):
        phase = math.sin(2.0 * math.pi * frame / 24)
        for pb_name in keyed:
            pb = walker.pose.bones[pb_name]
            pb.rotation_quaternion = (1, 0, 0, 0)
            if pb_name.endswith("UpLeg"):
                sign = 1.0 if pb_name.startswith("Left") else -1.0
                a = math.radians(swing * phase * sign) / 2
                pb.rotation_quaternion = (math.cos(a), math.sin(a), 0, 0)
            pb.keyframe_insert(data_path="rotation_quaternion", frame=frame)
    stash_clip(walker, name, act, keyed)


gait("Idle", 0.0)
gait("Walk", 25.0)
scene["kx_autoplay"] = False
export(os.path.join(folder, "humanoid.glb"), lights=False)

# The level: the humanoid goes, the floor comes.
for obj in list(bpy.data.objects):
    bpy.data.objects.remove(obj, do_unlink=True)
for act in list(bpy.data.actions):
    bpy.data.actions.remove(act)
ground = floor(60, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
ground.location.z = 0.5
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))
empty("PlayerStart", (0, -25, 0.5))["kx_player_start"] = True
export(out)
