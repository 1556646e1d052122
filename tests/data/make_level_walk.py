# Makes the level that the procedural walk's and motion matching's end-to-end test drives, the way
# a game maker exports a rigged humanoid with its locomotion clips from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_walk.py -- out.glb
#
# "Dummy", an armature at the origin facing -y (Blender's front), with a humanoid skeleton of
# Blender-style names: Hips 1 m up, thighs 0.1 m to each side, feet 0.07 m out and 0.08 m above
# the floor, arms hanging. "DummyMesh", a box skinned to the hips, makes it a skinned character.
# Its clips, each keying the hips and every leg bone:
#   "Idle"      1 s, standing still;
#   "Walk"      1 s, thighs swinging 25 degrees forward and back in opposition;
#   "Run"       1 s, the same at 45 degrees;
#   "WideWalk"  1 s, the walk with both thighs spread 26 degrees outward, so that the feet stand
#               about 0.45 m out from the hips' centre line;
#   "WideStance" 1 s, the same spread legs under a name that is no gait, so nothing corrects it.
# No clip plays at the start (the level's autoplay is off).
import math
import os
import sys

import bpy
from mathutils import Matrix, Vector

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start, stash_clip  # noqa: E402

out = start("level_walk.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = False
scene.render.fps = 24

floor(30, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))

data = bpy.data.armatures.new("DummyRig")
dummy = bpy.data.objects.new("Dummy", data)
scene.collection.objects.link(dummy)
bpy.context.view_layer.objects.active = dummy
bpy.ops.object.mode_set(mode="EDIT")


def bone(name, head, tail, parent=None):
    b = data.edit_bones.new(name)
    b.head, b.tail = head, tail
    if parent:
        b.parent = data.edit_bones[parent]
        b.use_connect = False
    return name


bone("Hips", (0, 0, 1.0), (0, 0, 1.2))
bone("Spine", (0, 0, 1.2), (0, 0, 1.4), "Hips")
bone("Chest", (0, 0, 1.4), (0, 0, 1.55), "Spine")
bone("Neck", (0, 0, 1.55), (0, 0, 1.6), "Chest")
bone("Head", (0, 0, 1.6), (0, 0, 1.8), "Neck")
LEGS = ("UpLeg", "Leg", "Foot")
for side, x in (("Left", 1.0), ("Right", -1.0)):
    bone(side + "UpLeg", (0.1 * x, 0, 0.95), (0.085 * x, -0.01, 0.5), "Hips")
    bone(side + "Leg", (0.085 * x, -0.01, 0.5), (0.07 * x, 0, 0.08), side + "UpLeg")
    bone(side + "Foot", (0.07 * x, 0, 0.08), (0.07 * x, -0.15, 0.02), side + "Leg")
    bone(side + "Arm", (0.2 * x, 0, 1.5), (0.21 * x, 0.0, 1.22), "Chest")
    bone(side + "ForeArm", (0.21 * x, 0.0, 1.22), (0.22 * x, -0.01, 0.97), side + "Arm")
    bone(side + "Hand", (0.22 * x, -0.01, 0.97), (0.22 * x, -0.01, 0.87), side + "ForeArm")
bpy.ops.object.mode_set(mode="OBJECT")

mesh = cube("DummyMesh", (0, 0, 1.1))
mesh.scale = (0.3, 0.2, 0.2)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
mesh.data.materials.append(material("Orange", (0.9, 0.4, 0.05), roughness=0.7))
group = mesh.vertex_groups.new(name="Hips")
group.add([v.index for v in mesh.data.vertices], 1.0, "REPLACE")
mesh.parent = dummy
mesh.modifiers.new("Skin", "ARMATURE").object = dummy
mesh["kx_body"] = "none"

keyed = ["Hips"] + [side + part for side in ("Left", "Right") for part in LEGS]
for name in keyed:
    dummy.pose.bones[name].rotation_mode = "QUATERNION"


def thigh_turn(side_sign, swing, spread):
    """A thigh's pose rotation (in its own axes) for a swing about the body's side axis and a
    spread about its forward axis, both in degrees, turning about the hip joint."""
    rest = dummy.data.bones[("Left" if side_sign > 0 else "Right") + "UpLeg"].matrix_local.to_3x3()
    world = Matrix.Rotation(math.radians(-spread * side_sign), 3, "Y") @ Matrix.Rotation(math.radians(swing), 3, "X")
    return (rest.inverted() @ world @ rest).to_quaternion()


def gait_action(name, swing, spread=0.0, frames=24):
    """One looping second: every keyed bone at rest except the thighs, which swing in opposition."""
    dummy.animation_data_create()
    act = bpy.data.actions.new(name)
    dummy.animation_data.action = act
    for frame in range(0, frames + 1, 2):
        phase = math.sin(2.0 * math.pi * frame / frames)
        for pb_name in keyed:
            pb = dummy.pose.bones[pb_name]
            pb.location = (0, 0, 0)
            pb.rotation_quaternion = (1, 0, 0, 0)
            if pb_name.endswith("UpLeg"):
                sign = 1.0 if pb_name.startswith("Left") else -1.0
                pb.rotation_quaternion = thigh_turn(sign, swing * phase * sign, spread)
            pb.keyframe_insert(data_path="rotation_quaternion", frame=frame)
            if pb_name == "Hips":
                pb.keyframe_insert(data_path="location", frame=frame)
    for curve in act.fcurves:
        for point in curve.keyframe_points:
            point.interpolation = "LINEAR"
    stash_clip(dummy, name, act, keyed)


gait_action("Idle", 0.0)
gait_action("Walk", 25.0)
gait_action("Run", 45.0)
gait_action("WideWalk", 25.0, spread=26.0)
gait_action("WideStance", 25.0, spread=26.0)

empty("PlayerStart", (0, 8, 0))["kx_player_start"] = True

export(out)
