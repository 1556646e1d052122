# Makes the level that the faces' end-to-end test talks to, the way a game maker exports a
# rigged character from Blender, and the sounds it says. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_faces.py -- out/level_faces.glb
#
# "Guard", an armature at the origin facing -y (Blender's front), with the bones Head (1.5 m to
# 1.8 m), and below it Jaw, Eye.L and Eye.R. "GuardFace", a box in front of the head skinned to
# it, has the shape keys viseme_aa, viseme_O, eyeBlink_L, eyeBlink_R and mouthSmile_L; the smile
# pulls the box's lower front corners 0.25 m outward and up, so a smiling face shows wider. The
# player starts 3 m in front of it. Beside the level: voice/tone.wav (a 1 s 300 Hz tone, no
# track), beep.wav (0.5 s) and its beep.wav.lip.json.
import json
import math
import os
import struct
import sys
import wave

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, edit_bone, empty, export, floor, light, material, start  # noqa: E402

out = start("level_faces.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = False

floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.0))

data = bpy.data.armatures.new("GuardRig")
guard = bpy.data.objects.new("Guard", data)
scene.collection.objects.link(guard)
bpy.context.view_layer.objects.active = guard
bpy.ops.object.mode_set(mode="EDIT")
edit_bone(data, "Head", (0, 0, 1.5), (0, 0, 1.8))
edit_bone(data, "Jaw", (0, -0.02, 1.55), (0, -0.12, 1.5), "Head")
edit_bone(data, "Eye.L", (0.04, -0.1, 1.7), (0.04, -0.14, 1.7), "Head")
edit_bone(data, "Eye.R", (-0.04, -0.1, 1.7), (-0.04, -0.14, 1.7), "Head")
bpy.ops.object.mode_set(mode="OBJECT")

face = cube("GuardFace", (0, -0.1, 1.65))
face.scale = (0.3, 0.1, 0.3)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
face.data.materials.append(material("Skin", (0.9, 0.2, 0.1), roughness=0.7))
head = face.vertex_groups.new(name="Head")
head.add([v.index for v in face.data.vertices], 1.0, "REPLACE")
face.parent = guard
face.modifiers.new("Skin", "ARMATURE").object = guard
face.shape_key_add(name="Basis")
for name in ("viseme_aa", "viseme_O", "eyeBlink_L", "eyeBlink_R", "mouthSmile_L"):
    key = face.shape_key_add(name=name)
    if name == "mouthSmile_L":
        for v in key.data:
            if v.co.z < 0:   # the lower corners, in the mesh's own frame
                v.co.x += 0.25 if v.co.x > 0 else -0.25
                v.co.z += 0.05

empty("PlayerStart", (0, -3, 0))["kx_player_start"] = True

export(out)

folder = os.path.dirname(out)


def write_wav(path, seconds, hz, rate=16000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(seconds * rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(frames)))


write_wav(os.path.join(folder, "voice", "tone.wav"), 1.0, 300)
write_wav(os.path.join(folder, "beep.wav"), 0.5, 1000)
with open(os.path.join(folder, "beep.wav.lip.json"), "w") as f:
    json.dump({"rate": 50, "visemes": ["rest", "AA"], "frames": [[1, 1.0, 0.8, 0.8]] * 25}, f)
