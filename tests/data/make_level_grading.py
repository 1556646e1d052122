# Makes the level grading in the scene pass is checked on, the way a game maker exports it from
# Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_grading.py -- grading.glb
# grading.glb: a red, a green and a blue box on a grey floor under a sun, the green one glowing,
# with the level's own grading (saturation 0.8, contrast 1.2, vignette 0.4, exposure 1.3, no
# bloom), seen from a camera in front of them.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("grading.glb")
scene = bpy.context.scene
floor(30, material("Floor", (0.35, 0.35, 0.35), roughness=0.9))
box("RedBox", (-2.2, 0, 0.8), (1.6, 1.6, 1.6), material("Red", (0.8, 0.05, 0.05), roughness=0.6))
glow = material("Green", (0.05, 0.7, 0.05), roughness=0.6)
bsdf = glow.node_tree.nodes.get("Principled BSDF")
bsdf.inputs["Emission"].default_value = (0.1, 1.0, 0.1, 1.0)
bsdf.inputs["Emission Strength"].default_value = 0.5
box("GreenBox", (0, 0, 0.8), (1.6, 1.6, 1.6), glow)
box("BlueBox", (2.2, 0, 0.8), (1.6, 1.6, 1.6), material("Blue", (0.05, 0.1, 0.8), roughness=0.6))
light("Sun", "SUN", 2.0, rotation=(0.7, 0.2, 0.4))
scene["kx_saturation"] = 0.8
scene["kx_contrast"] = 1.2
scene["kx_vignette"] = 0.4
scene["kx_exposure"] = 1.3
scene["kx_bloom"] = 0.0
scene["kx_camera_position"] = [0.0, -7.5, 2.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.8]
export(out)
