# Makes the level that the character IK's end-to-end test poses, the way a game maker exports a
# rigged humanoid from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_ik.py -- out.glb
#
# "Walker", an armature at the origin facing -y (Blender's front), with a humanoid skeleton of
# Blender-style names: Hips 1 m up, Spine, Chest, Neck, Head at 1.6 m and its "HeadTop_End" at
# 1.8 m; the legs' feet bones start 0.08 m above the floor, the left foot (at +x) over "Step", a
# static 0.3 m block, the right one over the floor; the arms stand out to the sides at 1.5 m.
# "WalkerMesh", a thin box skinned to the hips, makes it a skinned character. The player starts
# 6 m away. No clip plays: the skeleton stands still, so anything that piled up would show.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, cube, edit_bone, empty, export, floor, light, material, start  # noqa: E402

out = start("level_ik.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = False

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))
box("Step", (0.25, 0, 0.15), (0.36, 0.6, 0.3), material("Wood", (0.5, 0.3, 0.1), roughness=0.8))

data = bpy.data.armatures.new("WalkerRig")
walker = bpy.data.objects.new("Walker", data)
scene.collection.objects.link(walker)
bpy.context.view_layer.objects.active = walker
bpy.ops.object.mode_set(mode="EDIT")


def bone(name, head, tail, parent=None):
    return edit_bone(data, name, head, tail, parent)


bone("Hips", (0, 0, 1.0), (0, 0, 1.2))
bone("Spine", (0, 0, 1.2), (0, 0, 1.4), "Hips")
bone("Chest", (0, 0, 1.4), (0, 0, 1.55), "Spine")
bone("Neck", (0, 0, 1.55), (0, 0, 1.6), "Chest")
bone("Head", (0, 0, 1.6), (0, 0, 1.8), "Neck")
bone("HeadTop_End", (0, 0, 1.8), (0, 0, 1.9), "Head")
for side, x in (("Left", 1.0), ("Right", -1.0)):
    bone(side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, -0.01, 0.5), "Hips")
    bone(side + "Leg", (0.1 * x, -0.01, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg")
    bone(side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, -0.15, 0.02), side + "Leg")
    bone(side + "Arm", (0.2 * x, 0, 1.5), (0.48 * x, 0.01, 1.5), "Chest")
    bone(side + "ForeArm", (0.48 * x, 0.01, 1.5), (0.73 * x, 0, 1.5), side + "Arm")
    bone(side + "Hand", (0.73 * x, 0, 1.5), (0.83 * x, 0, 1.5), side + "ForeArm")
bpy.ops.object.mode_set(mode="OBJECT")

mesh = cube("WalkerMesh", (0, 0, 1.1))
mesh.scale = (0.3, 0.2, 0.2)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
mesh.data.materials.append(material("Orange", (0.9, 0.4, 0.05), roughness=0.7))
hips = mesh.vertex_groups.new(name="Hips")
hips.add([v.index for v in mesh.data.vertices], 1.0, "REPLACE")
mesh.parent = walker
mesh.modifiers.new("Skin", "ARMATURE").object = walker
mesh["kx_body"] = "none"  # the skin is no obstacle for the feet's rays

empty("PlayerStart", (0, -6, 0))["kx_player_start"] = True

export(out)
