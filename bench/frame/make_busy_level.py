# Makes the frame-time benchmark's busy level the way a game maker exports one from Blender: an
# 80 m floor, a sun, two cloths (a tablecloth over a table and a flag in the wind), 12 rigged
# dummies that go limp as ragdolls when the level starts, and a crowd of 200 figures baked from a
# rigged humanoid written beside the level (busy_humanoid.glb, about 4,600 triangles before the
# bake's budget of 2,500) wandering a disc of 25 m. The benchmark places the camera itself, so the
# level asks for no player. "-- out.glb bare" makes the same level without its figures (no crowd,
# no ragdolls): the floor, the sun and the cloths. Run headless:
#   blender -b --factory-startup -P bench/frame/make_busy_level.py -- out.glb [bare]
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import box, cloth_sheet, cube, edit_bone, empty, export, floor, light, link, material, start, stash_clip  # noqa: E402

out = start("level_busy.glb")
extra = sys.argv[sys.argv.index("--") + 2:] if "--" in sys.argv else []
bare = "bare" in extra
folder = os.path.dirname(os.path.abspath(out))
scene = bpy.context.scene
scene.render.fps = 24


DUMMIES = 12
# Each dummy goes limp with a push on the chest, as a hit would give it: a limp body left standing
# on its feet balances and only starts to topple after a second, when the benchmark's pictures are
# taken. A head bone stands 1.6 m up; fallen, it is below 1.2 m a second in (the highest
# measured by then: 0.86 m).
PUSH = 40.0
DUMMY_SCRIPT = """local t, done = 0, false
function on_update(self, dt)
    t = t + dt
    if t > 0.2 and not done then done = self:ragdoll({impulse = vec3(%.1f, 0, 0), bone = 'Spine1'}) end
end
"""
DUMMY_COUNT_SCRIPT = """local t, told = 0, false
function on_update(self, dt)
    t = t + dt
    if t < 1.0 or told then return end
    told = true
    local limp = 0
    for n = 0, %d - 1 do
        local dummy = find(string.format('Dummy.%%02d', n))
        local head = dummy and dummy:find_child('Head')
        if dummy and dummy.ragdolled and head and head.position.z < 1.2 then limp = limp + 1 end
    end
    print(string.format('busy level: %%d of %%d dummies limp', limp, %d))
end
"""


def skinned_box(name, location, scale, bone_name, rig, mat, cuts):
    """A box subdivided `cuts` times along each edge, skinned wholly to one bone of the rig."""
    obj = cube(name, location)
    obj.scale = scale
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    if cuts:
        bpy.ops.object.mode_set(mode="EDIT")
        bpy.ops.mesh.subdivide(number_cuts=cuts)
        bpy.ops.object.mode_set(mode="OBJECT")
    obj.data.materials.append(mat)
    group = obj.vertex_groups.new(name=bone_name)
    group.add([v.index for v in obj.data.vertices], 1.0, "REPLACE")
    obj.parent = rig
    obj.modifiers.new("Skin", "ARMATURE").object = rig
    obj["kx_body"] = "none"
    return obj


def humanoid_bones(data, arms):
    edit_bone(data, "Hips", (0, 0, 1.0), (0, 0, 1.15))
    edit_bone(data, "Spine", (0, 0, 1.15), (0, 0, 1.35), "Hips")
    edit_bone(data, "Spine1", (0, 0, 1.35), (0, 0, 1.5), "Spine")
    edit_bone(data, "Neck", (0, 0, 1.5), (0, 0, 1.6), "Spine1")
    edit_bone(data, "Head", (0, 0, 1.6), (0, 0, 1.8), "Neck")
    for side, x in (("Left", 1.0), ("Right", -1.0)):
        edit_bone(data, side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, -0.01, 0.5), "Hips")
        edit_bone(data, side + "Leg", (0.1 * x, -0.01, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg")
        edit_bone(data, side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, -0.12, 0.03), side + "Leg")
        edit_bone(data, side + "ToeBase", (0.1 * x, -0.12, 0.03), (0.1 * x, -0.18, 0.03), side + "Foot")
        if arms:
            edit_bone(data, side + "Arm", (0.18 * x, 0, 1.45), (0.2 * x, 0, 1.17), "Spine1")
            edit_bone(data, side + "ForeArm", (0.2 * x, 0, 1.17), (0.21 * x, 0, 0.92), side + "Arm")
            edit_bone(data, side + "Hand", (0.21 * x, 0, 0.92), (0.21 * x, 0, 0.84), side + "ForeArm")


def rig(name, location=(0, 0, 0)):
    data = bpy.data.armatures.new(name + "Rig")
    obj = bpy.data.objects.new(name, data)
    obj.location = location
    scene.collection.objects.link(obj)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    humanoid_bones(data, arms=True)
    bpy.ops.object.mode_set(mode="OBJECT")
    return obj


def humanoid_parts(walker, mat, cuts):
    """Body, head, arms and legs: six boxes, each skinned to one bone. A box parented to the rig
    (with no parent inverse) is placed in the rig's own space, as its bones are: placed at the
    rig's place in the world it would stand that far again from its bones, and the ragdoll,
    moving the bones, would swing each box about a bone metres away."""
    skinned_box(walker.name + "Body", (0, 0, 1.3), (0.35, 0.2, 0.5), "Spine", walker, mat, cuts)
    skinned_box(walker.name + "Head", (0, 0, 1.7), (0.2, 0.2, 0.22), "Head", walker, mat, cuts)
    for side, x in (("Left", 1.0), ("Right", -1.0)):
        skinned_box(walker.name + side + "Leg", (0.1 * x, 0, 0.5), (0.12, 0.12, 0.9), side + "UpLeg", walker, mat, cuts)
        skinned_box(walker.name + side + "Arm", (0.24 * x, 0, 1.2), (0.08, 0.08, 0.55), side + "Arm", walker, mat, cuts)


def gait(walker, name, swing):
    keyed = ["Hips", "LeftUpLeg", "RightUpLeg", "LeftArm", "RightArm"]
    for pb_name in keyed:
        walker.pose.bones[pb_name].rotation_mode = "QUATERNION"
    walker.animation_data_create()
    act = bpy.data.actions.new(name)
    walker.animation_data.action = act
    for frame in range(0, 25, 2):
        phase = math.sin(2.0 * math.pi * frame / 24)
        for pb_name in keyed:
            pb = walker.pose.bones[pb_name]
            pb.rotation_quaternion = (1, 0, 0, 0)
            if pb_name != "Hips":
                sign = 1.0 if pb_name.startswith("Left") else -1.0
                if pb_name.endswith("Arm"):
                    sign = -sign
                a = math.radians(swing * phase * sign) / 2
                pb.rotation_quaternion = (math.cos(a), math.sin(a), 0, 0)
            pb.keyframe_insert(data_path="rotation_quaternion", frame=frame)
    stash_clip(walker, name, act, keyed)


if not bare:
    # The crowd's model: seven cuts a box edge give 6 x 8 x 8 x 2 = 768 triangles a box.
    walker = rig("Walker")
    humanoid_parts(walker, material("Cloth", (0.2, 0.4, 0.8), roughness=0.8), 7)
    gait(walker, "Idle", 0.0)
    gait(walker, "Walk", 25.0)
    scene["kx_autoplay"] = False
    export(os.path.join(folder, "busy_humanoid.glb"), lights=False)
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)
    for act in list(bpy.data.actions):
        bpy.data.actions.remove(act)

scene["kx_player"] = "none"
scene["kx_autoplay"] = False
floor(80, material("Concrete", (0.5, 0.5, 0.52), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))

# Two cloths of 21 x 21 vertices: a tablecloth over a 1 m table and a flag pinned along its top.
table = box("Table", (-6.0, -20.0, 0.4), (1.0, 1.0, 0.8), material("Wood", (0.5, 0.3, 0.1), roughness=0.8))
table["kx_body"] = "static"
table["kx_shape"] = "box"
red = material("Red", (0.9, 0.05, 0.05), roughness=0.9)
red.use_backface_culling = False
cloth_sheet("Tablecloth", lambda i, j: (i / 10.0 - 7.0, j / 10.0 - 21.0, 1.1), red)
flag = cloth_sheet("Flag", lambda i, j: (6.0, i / 10.0 - 21.0, 1.0 + j / 10.0), material("Yellow", (0.9, 0.8, 0.1)))
flag["kx_cloth_pins"] = [v for i in range(21) for v in (6.0, i / 10.0 - 21.0, 3.0, 1.0)]
flag["kx_cloth_wind"] = [6.0, 0.0, 0.0]

if not bare:
    # 12 dummies, the most ragdolls the engine simulates at once (one more would be frozen where it
    # stands), in two rows of six in front of the crowd; each goes limp a fifth of a second in.
    # "Dummies" counts, a second in, those lying limp: the benchmark checks that all are.
    orange = material("Orange", (0.9, 0.4, 0.05), roughness=0.7)
    for n in range(DUMMIES):
        dummy = rig(f"Dummy.{n:02d}", (-5.0 + 2.0 * (n % 6), -12.0 - 3.0 * (n // 6), 0.0))
        humanoid_parts(dummy, orange, 0)
        dummy["kx_script"] = DUMMY_SCRIPT % ((1 if n % 2 else -1) * PUSH)
    counter = empty("Dummies", (0, 0, 0))
    counter["kx_script"] = DUMMY_COUNT_SCRIPT % (DUMMIES, DUMMIES)
    crowd = empty("Crowd", (0, 0, 0))
    crowd["kx_script"] = ("function on_start(self)\n"
                          "    crowds.players_scare(false)\n"
                          "    local id = crowds.bake('busy_humanoid.glb', {clips = {'Idle', 'Walk'}, fps = 12})\n"
                          "    crowds.spawn{figure = id, count = 200, radius = 25, seed = 7}\n"
                          "end\n")

export(out)
