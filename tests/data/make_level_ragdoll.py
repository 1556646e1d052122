# Makes the level that the ragdolls' end-to-end test knocks over, the way a game maker exports a
# rigged humanoid from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_ragdoll.py -- out.glb [RAGDOLL_TEXT]
#
# "Dummy", an armature at the origin facing -y (Blender's front), stands on a 20 m floor with a
# humanoid skeleton of mixamo names: Hips 1 m up, Spine, Spine1, Neck, Head at 1.6 m; legs with
# feet and toes, arms hanging at the sides. "DummyMesh", a box skinned to the hips, makes it a
# skinned character; Dummy's script prints "got up" when it has stood up again. A text given
# after the file name becomes the armature's kx_ragdoll.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, edit_bone, empty, export, floor, light, material, start  # noqa: E402

out = start("level_ragdoll.glb")
args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
scene = bpy.context.scene
scene["kx_autoplay"] = False

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))

data = bpy.data.armatures.new("DummyRig")
dummy = bpy.data.objects.new("Dummy", data)
scene.collection.objects.link(dummy)
bpy.context.view_layer.objects.active = dummy
bpy.ops.object.mode_set(mode="EDIT")


def bone(name, head, tail, parent=None):
    return edit_bone(data, name, head, tail, parent)


bone("Hips", (0, 0, 1.0), (0, 0, 1.15))
bone("Spine", (0, 0, 1.15), (0, 0, 1.35), "Hips")
bone("Spine1", (0, 0, 1.35), (0, 0, 1.5), "Spine")
bone("Neck", (0, 0, 1.5), (0, 0, 1.6), "Spine1")
bone("Head", (0, 0, 1.6), (0, 0, 1.75), "Neck")
for side, x in (("Left", 1.0), ("Right", -1.0)):
    bone(side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, -0.01, 0.5), "Hips")
    bone(side + "Leg", (0.1 * x, -0.01, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg")
    bone(side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, -0.12, 0.03), side + "Leg")
    bone(side + "ToeBase", (0.1 * x, -0.12, 0.03), (0.1 * x, -0.18, 0.03), side + "Foot")
    bone(side + "Arm", (0.18 * x, 0, 1.45), (0.2 * x, 0, 1.17), "Spine1")
    bone(side + "ForeArm", (0.2 * x, 0, 1.17), (0.21 * x, 0, 0.92), side + "Arm")
    bone(side + "Hand", (0.21 * x, 0, 0.92), (0.21 * x, 0, 0.84), side + "ForeArm")
bpy.ops.object.mode_set(mode="OBJECT")
if args[1:]:
    dummy["kx_ragdoll"] = args[1]
dummy["kx_script"] = "function on_got_up(self)\n    print('got up')\nend\n"

mesh = cube("DummyMesh", (0, 0, 1.1))
mesh.scale = (0.3, 0.2, 0.2)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
mesh.data.materials.append(material("Orange", (0.9, 0.4, 0.05), roughness=0.7))
hips = mesh.vertex_groups.new(name="Hips")
hips.add([v.index for v in mesh.data.vertices], 1.0, "REPLACE")
mesh.parent = dummy
mesh.modifiers.new("Skin", "ARMATURE").object = dummy
mesh["kx_body"] = "none"

empty("PlayerStart", (0, -6, 0))["kx_player_start"] = True

export(out)
