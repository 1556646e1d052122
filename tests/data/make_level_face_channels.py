# Makes the level that the face channels' end-to-end test plays, the way a game maker exports a
# face captured with a phone: "HeroFace", a red box at head height whose shape keys carry twelve
# of the 52 face channel names in several spellings (eyeBlink_L, EyeBlinkRight, mouthFrownLeft
# ...). The jawOpen key drops the box's lower half by 0.25 m, so an open jaw shows more red; the
# other keys move nothing. The player starts 3 m in front of it. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_face_channels.py -- out/level_face_channels.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

CHANNELS = ("eyeBlink_L", "EyeBlinkRight", "jawOpen", "mouthSmile_L", "mouthSmile_R", "mouthFrownLeft",
            "mouthFrownRight", "browInnerUp", "browDownLeft", "browDownRight", "cheekPuff", "mouthPucker")

out = start("level_face_channels.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = False
floor(20, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.0))
face = cube("HeroFace", (0, -0.1, 1.65))
face.scale = (0.3, 0.1, 0.3)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
face.data.materials.append(material("Skin", (0.9, 0.05, 0.03), roughness=0.7))
face.shape_key_add(name="Basis")
for name in CHANNELS:
    key = face.shape_key_add(name=name)
    if name == "jawOpen":
        for v in key.data:
            if v.co.z < 0:
                v.co.z -= 0.25
empty("PlayerStart", (0, -3, 0))["kx_player_start"] = True
export(out)
