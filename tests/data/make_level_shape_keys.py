# Makes a level whose red box stands three units tall only through a shape key at full weight
# (its mesh is a unit cube; the key lifts the top face by 2), on a grey floor under a sun. Run
# headless:
#   blender -b --factory-startup -P tests/data/make_level_shape_keys.py -- tests/data/shape_keys.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, light, material, start  # noqa: E402

out = start("shape_keys.glb")
floor(20, material("Floor", (0.5, 0.5, 0.5)))
bpy.ops.mesh.primitive_cube_add(size=1.0, location=(0, 0.5, 0))
box = bpy.context.active_object
box.name = "Stretched"
box.data.materials.append(material("Red", (0.8, 0.05, 0.05)))
box.shape_key_add(name="Basis")
tall = box.shape_key_add(name="Tall")
for v in tall.data:
    if v.co.z > 0:
        v.co.z += 2.0
tall.value = 1.0
light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))
export(out)
