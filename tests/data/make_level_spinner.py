# Makes a small level the way a game maker exports one from Blender: a floor, a red tower,
# coloured blocks, a sun and a lamp, and a yellow block that spins half a turn a second with
# kx_autoplay on, so its clip plays by itself. The camera is the level's own. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_spinner.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_spinner.glb")
scene = bpy.context.scene
scene.render.fps = 24

floor(30, material("Concrete", (0.5, 0.5, 0.52), roughness=0.9))

box("Tower", (0, 4, 2), (1.2, 1.2, 4), material("Red", (0.8, 0.06, 0.05)))
for i, color in enumerate([(0.1, 0.5, 0.15), (0.1, 0.2, 0.8), (0.9, 0.9, 0.9)]):
    box(f"Block{i}", (-4 + 2.5 * i, 1, 0.5), (1, 1, 1), material(f"Block{i}", color))

# The spinner: a long yellow bar turning about the vertical, one turn every two seconds.
spinner = box("Spinner", (4, 1, 1.0), (2.4, 0.3, 0.3), material("Yellow", (0.9, 0.75, 0.05)))
spinner.animation_data_create()
spinner.animation_data.action = bpy.data.actions.new("Spin")
for frame, angle in ((1, 0.0), (25, math.pi), (49, 2 * math.pi)):
    spinner.rotation_euler = (0.0, 0.0, angle)
    spinner.keyframe_insert(data_path="rotation_euler", frame=frame)
for fc in spinner.animation_data.action.fcurves:
    for k in fc.keyframe_points:
        k.interpolation = "LINEAR"
scene["kx_autoplay"] = True

light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))
light("Lamp", "POINT", 200.0, location=(-2, -1, 3))

# The level places the camera, looking at the tower from the south.
scene["kx_player"] = "none"
scene["kx_camera_position"] = [0.0, -9.0, 4.0]
scene["kx_camera_target"] = [0.0, 2.0, 1.0]
empty("Marker", (0, 0, 0))

export(out)
