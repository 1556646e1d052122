# Makes the planar-mirror level the renderers' mirror passes are checked on, the way a game maker
# exports it from Blender: a grey floor, a 4 x 3 m quad lying on it marked kx_mirror (a polished
# metal surface a hair above the floor), a red cube standing just beyond the quad, a sun and a
# point lamp; the camera looks at the cube over the mirror, and no player stands in the way. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_mirror.py -- mirror.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, light, material, start  # noqa: E402

out = start("mirror.glb")
scene = bpy.context.scene
floor(20, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
bpy.ops.mesh.primitive_plane_add(size=1.0, location=(0, 0, 0.01))
quad = bpy.context.active_object
quad.name = "Mirror"
quad.scale = (4.0, 3.0, 1.0)
quad.data.materials.append(material("MirrorMetal", (0.9, 0.9, 0.9), roughness=0.05, metallic=1.0))
quad["kx_mirror"] = True
box("RedCube", (0, 2.2, 0.6), (1.2, 1.2, 1.2), material("Red", (0.8, 0.05, 0.05)))
light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))
light("Lamp", "POINT", 300.0, location=(-2, -3, 2.5))
scene["kx_player"] = "none"
scene["kx_camera_position"] = [0.0, -6.0, 2.0]
scene["kx_camera_target"] = [0.0, 1.0, 0.4]
export(out)
