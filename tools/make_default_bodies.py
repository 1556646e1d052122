# Makes the engine's two default player bodies, assets/default_guy.glb and
# assets/default_girl.glb, the way a game maker exports a rigged character from Blender. Run
# headless from the checkout (the two files are committed; run it again after changing it):
#   blender -b --factory-startup -P tools/make_default_bodies.py -- assets
# The build copies them into the assets folder beside the executables.
#
# Each body is a low-poly humanoid skinned to an armature whose bones carry the names the
# engine's body rig looks for: Hips, Spine, Neck, Head, LeftArm, LeftForeArm, LeftHand and the
# right ones, LeftUpLeg, LeftLeg, LeftFoot and the right ones. Every box of the mesh follows one
# bone. The body faces the modelling tool's +Y (the engine's -Z), its right hand on +X.
#
# Clips: player_idle, player_walk, player_run, player_sprint, player_crouch, player_crouch_walk,
# player_jump and player_fly, each a looping action on the armature. The scene's custom
# properties kx_walk_speed 3.5, kx_run_speed 5.5 and kx_sprint_speed 8 are the ground speeds at
# which the walk, run and sprint clips play at rate 1.
import math
import os
import sys

import bmesh
import bpy

FPS = 24

# Proportions of the two bodies: the head bone's height decides the eyes (1.04 times it).
BODIES = {
    "default_guy.glb": {
        "scale": 1.0,
        "head": 1.60,
        "shoulder": 0.21,
        "hip": 0.10,
        "colours": {
            "Skin": (0.86, 0.62, 0.48),
            "Shirt": (0.10, 0.45, 0.70),
            "Trousers": (0.20, 0.22, 0.30),
            "Shoes": (0.12, 0.08, 0.06),
            "Hair": (0.22, 0.14, 0.08),
        },
    },
    "default_girl.glb": {
        "scale": 1.0,
        "head": 1.57,
        "shoulder": 0.18,
        "hip": 0.11,
        "colours": {
            "Skin": (0.90, 0.70, 0.58),
            "Shirt": (0.70, 0.16, 0.30),
            "Trousers": (0.18, 0.20, 0.38),
            "Shoes": (0.10, 0.06, 0.06),
            "Hair": (0.40, 0.22, 0.10),
        },
    },
}


def material(name, colour):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*colour, 1.0)
    bsdf.inputs["Roughness"].default_value = 0.7
    return m


def joints(p):
    """Bone head and tail positions (z up, facing +Y) for the proportions p."""
    head = p["head"]
    neck = head - 0.13
    chest = neck - 0.03
    hips = 0.53 * head + 0.1
    knee = 0.52 * hips
    sx, hx = p["shoulder"], p["hip"]
    elbow = chest - 0.29
    wrist = elbow - 0.26
    bones = {
        "Hips": ((0, 0, hips), (0, 0, hips + 0.12), None),
        "Spine": ((0, 0, hips + 0.12), (0, 0, chest), "Hips"),
        "Neck": ((0, 0, neck), (0, 0, head), "Spine"),
        "Head": ((0, 0, head), (0, 0, head + 0.24), "Neck"),
    }
    for side, sign in (("Left", -1.0), ("Right", 1.0)):
        bones[side + "Arm"] = ((sign * sx, 0, chest), (sign * (sx + 0.04), 0, elbow), "Spine")
        bones[side + "ForeArm"] = ((sign * (sx + 0.04), 0, elbow), (sign * (sx + 0.06), 0, wrist), side + "Arm")
        bones[side + "Hand"] = ((sign * (sx + 0.06), 0, wrist), (sign * (sx + 0.065), 0, wrist - 0.1), side + "ForeArm")
        bones[side + "UpLeg"] = ((sign * hx, 0, hips), (sign * hx, 0, knee), "Hips")
        bones[side + "Leg"] = ((sign * hx, 0, knee), (sign * hx, 0, 0.08), side + "UpLeg")
        bones[side + "Foot"] = ((sign * hx, 0, 0.08), (sign * hx, 0.14, 0.02), side + "Leg")
    return bones


def boxes(p, b):
    """The mesh as boxes: (bone, material, min corner, max corner)."""
    out = []
    hips_z = b["Hips"][0][2]
    chest_z = b["Spine"][1][2]
    head_z = b["Head"][0][2]
    sx = p["shoulder"]
    out.append(("Hips", "Trousers", (-0.17, -0.10, hips_z - 0.08), (0.17, 0.10, hips_z + 0.12)))
    out.append(("Spine", "Shirt", (-sx - 0.02, -0.11, hips_z + 0.12), (sx + 0.02, 0.11, chest_z + 0.02)))
    out.append(("Neck", "Skin", (-0.05, -0.05, chest_z), (0.05, 0.05, head_z + 0.02)))
    out.append(("Head", "Skin", (-0.10, -0.11, head_z), (0.10, 0.12, head_z + 0.24)))
    out.append(("Head", "Hair", (-0.11, -0.13, head_z + 0.16), (0.11, 0.10, head_z + 0.27)))
    for side, sign in (("Left", -1.0), ("Right", 1.0)):
        for bone, mat, half in ((side + "Arm", "Shirt", 0.055), (side + "ForeArm", "Skin", 0.045),
                                (side + "Hand", "Skin", 0.04), (side + "UpLeg", "Trousers", 0.075),
                                (side + "Leg", "Trousers", 0.06)):
            (hx, _, hz), (tx, _, tz) = b[bone][0], b[bone][1]
            cx = 0.5 * (hx + tx)
            out.append((bone, mat, (cx - half, -half, min(hz, tz)), (cx + half, half, max(hz, tz))))
        fx = b[side + "Foot"][0][0]
        out.append((side + "Foot", "Shoes", (fx - 0.055, -0.07, 0.0), (fx + 0.055, 0.17, 0.09)))
    return out


def build_body(p):
    scale = p["scale"]
    b = joints(p)
    arm_data = bpy.data.armatures.new("BodyRig")
    rig = bpy.data.objects.new("Armature", arm_data)
    bpy.context.scene.collection.objects.link(rig)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    for name, (head, tail, parent) in b.items():
        bone = arm_data.edit_bones.new(name)
        bone.head = head
        bone.tail = tail
        bone.roll = 0.0
    for name, (_, _, parent) in b.items():
        if parent:
            arm_data.edit_bones[name].parent = arm_data.edit_bones[parent]
            arm_data.edit_bones[name].use_connect = False
    bpy.ops.object.mode_set(mode="OBJECT")

    mats = {name: material(name, colour) for name, colour in p["colours"].items()}
    mesh = bpy.data.meshes.new("BodyMesh")
    body = bpy.data.objects.new("Body", mesh)
    bpy.context.scene.collection.objects.link(body)
    order = list(mats)
    for name in order:
        mesh.materials.append(mats[name])
    bm = bmesh.new()
    part_of_vertex = []
    for bone, mat, lo, hi in boxes(p, b):
        verts = [bm.verts.new((x, y, z)) for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])]
        part_of_vertex += [bone] * 8
        faces = ((0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3))
        for f in faces:
            face = bm.faces.new([verts[i] for i in f])
            face.material_index = order.index(mat)
    bm.normal_update()
    bmesh.ops.recalc_face_normals(bm, faces=bm.faces)
    bm.to_mesh(mesh)
    bm.free()
    for bone in b:
        body.vertex_groups.new(name=bone)
    for index, bone in enumerate(part_of_vertex):
        body.vertex_groups[bone].add([index], 1.0, "REPLACE")
    body.parent = rig
    modifier = body.modifiers.new("Skin", "ARMATURE")
    modifier.object = rig
    rig.scale = (scale, scale, scale)
    return rig


def key_pose(rig, frame, pose):
    """Keys every bone named in pose {bone: (x, y, z degrees)} and the hips' drop {"drop": m}."""
    for name, angles in pose.items():
        if name == "drop":
            hips = rig.pose.bones["Hips"]
            hips.location = (0.0, -angles, 0.0)   # the bone's own Y points up the body
            hips.keyframe_insert("location", frame=frame)
            continue
        bone = rig.pose.bones[name]
        bone.rotation_mode = "XYZ"
        bone.rotation_euler = tuple(math.radians(a) for a in angles)
        bone.keyframe_insert("rotation_euler", frame=frame)


REST = {name: (0.0, 0.0, 0.0) for name in (
    "Hips", "Spine", "Neck", "Head", "LeftArm", "LeftForeArm", "LeftHand", "RightArm", "RightForeArm",
    "RightHand", "LeftUpLeg", "LeftLeg", "LeftFoot", "RightUpLeg", "RightLeg", "RightFoot")}


def stride(swing, knee, lean, arm):
    """The two halves of a stride: legs and arms swinging against each other."""
    a = dict(REST, **{"Spine": (-lean, 0, 0), "LeftUpLeg": (swing, 0, 0), "RightUpLeg": (-swing, 0, 0),
                      "LeftLeg": (-knee, 0, 0), "RightLeg": (-0.3 * knee, 0, 0),
                      "LeftArm": (-arm, 0, 0), "RightArm": (arm, 0, 0)})
    b = dict(REST, **{"Spine": (-lean, 0, 0), "LeftUpLeg": (-swing, 0, 0), "RightUpLeg": (swing, 0, 0),
                      "LeftLeg": (-0.3 * knee, 0, 0), "RightLeg": (-knee, 0, 0),
                      "LeftArm": (arm, 0, 0), "RightArm": (-arm, 0, 0)})
    return a, b


CROUCH = dict(REST, **{"drop": 0.38, "Spine": (-20, 0, 0), "LeftUpLeg": (70, 0, 0), "RightUpLeg": (70, 0, 0),
                       "LeftLeg": (-110, 0, 0), "RightLeg": (-110, 0, 0), "LeftFoot": (40, 0, 0),
                       "RightFoot": (40, 0, 0), "LeftArm": (25, 0, 0), "RightArm": (25, 0, 0)})


def clip(rig, name, poses, seconds):
    """An action of that name that goes through the poses evenly and back to the first."""
    rig.animation_data_create()
    action = bpy.data.actions.new(name)
    rig.animation_data.action = action
    frames = max(2, round(seconds * FPS))
    for i, pose in enumerate(poses + [poses[0]]):
        key_pose(rig, 1 + round(i * frames / len(poses)), pose)
    for pose_bone in rig.pose.bones:
        pose_bone.rotation_euler = (0, 0, 0)
        pose_bone.location = (0, 0, 0)
    track = rig.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 1, action)
    track.mute = True
    rig.animation_data.action = None


def clips(rig):
    walk = stride(28, 30, 4, 22)
    run = stride(42, 60, 10, 40)
    sprint = stride(58, 85, 18, 60)
    crouch_a, crouch_b = (dict(CROUCH, **{"LeftUpLeg": (85, 0, 0), "RightUpLeg": (55, 0, 0)}),
                          dict(CROUCH, **{"LeftUpLeg": (55, 0, 0), "RightUpLeg": (85, 0, 0)}))
    breathe = dict(REST, **{"Spine": (-2, 0, 0), "Head": (2, 0, 0)})
    jump = dict(REST, **{"LeftUpLeg": (50, 0, 0), "RightUpLeg": (35, 0, 0), "LeftLeg": (-80, 0, 0),
                         "RightLeg": (-60, 0, 0), "LeftArm": (-20, 0, 50), "RightArm": (-20, 0, -50)})
    fly = dict(REST, **{"Spine": (-30, 0, 0), "LeftArm": (0, 0, 80), "RightArm": (0, 0, -80),
                        "LeftUpLeg": (-15, 0, 0), "RightUpLeg": (-15, 0, 0), "Head": (25, 0, 0)})
    clip(rig, "player_idle", [REST, breathe], 2.0)
    clip(rig, "player_walk", list(walk), 1.0)
    clip(rig, "player_run", list(run), 0.72)
    clip(rig, "player_sprint", list(sprint), 0.56)
    clip(rig, "player_crouch", [CROUCH, dict(CROUCH, Spine=(-24, 0, 0))], 2.0)
    clip(rig, "player_crouch_walk", [crouch_a, crouch_b], 1.1)
    clip(rig, "player_jump", [jump, dict(jump, Spine=(-8, 0, 0))], 0.8)
    clip(rig, "player_fly", [fly, dict(fly, LeftArm=(0, 10, 70), RightArm=(0, -10, -70))], 1.6)


def make(out, p):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.fps = FPS
    scene["kx_walk_speed"] = 3.5
    scene["kx_run_speed"] = 5.5
    scene["kx_sprint_speed"] = 8.0
    rig = build_body(p)
    clips(rig)
    scene.frame_set(1)
    bpy.ops.export_scene.gltf(
        filepath=out,
        export_format="GLB",
        export_extras=True,
        export_lights=False,
        export_apply=False,
        export_yup=True,
        export_animations=True,
        export_nla_strips=True,
        export_skins=True,
    )


folder = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else "assets"
os.makedirs(folder, exist_ok=True)
for file, proportions in BODIES.items():
    make(os.path.join(folder, file), proportions)
