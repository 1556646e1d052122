# A level with hair, made the way a game maker exports one from Blender: a red ball "Head" of
# 0.5 m radius, 1.5 m up and 4 m ahead, with a hair particle system of 200 green strands of 8
# points grown from its equator, sticking straight out sideways; its strands are baked into the ball's kx_hair
# keys as the add-on writes them (base64 of little-endian float32 x, y, z in the mesh's space,
# and the points of each strand). Beside it, a "Stub" whose strands have one point each and a
# "Boned" cube whose kx_hair_bone no skin has. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_hair.py -- out.glb
import base64
import os
import struct
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import bake_hair, box, export, floor, light, material, start  # noqa: E402

out = start("level_hair.glb")



floor(20, material("Concrete", (0.5, 0.5, 0.52)))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.0))

bpy.ops.mesh.primitive_uv_sphere_add(segments=40, ring_count=16, radius=0.5, location=(0, 4, 1.5))
head = bpy.context.active_object
head.name = "Head"
head.data.materials.append(material("Red", (0.9, 0.05, 0.05), roughness=0.8))
head["kx_body"] = "static"
head["kx_shape"] = "sphere"
equator = head.vertex_groups.new(name="Equator")
equator.add([v.index for v in head.data.vertices if abs(v.co.z) < 1e-4], 1.0, "REPLACE")
head.modifiers.new("Groom", "PARTICLE_SYSTEM")
hair = head.particle_systems[0]
hair.vertex_group_density = "Equator"
settings = hair.settings
settings.type = "HAIR"
settings.count = 200
settings.hair_length = 0.35
settings.hair_step = 7
settings.emit_from = "VERT"
settings.use_emit_random = False
bake_hair(head)
head["kx_hair_color"] = [0.05, 0.8, 0.1]
head["kx_hair_width"] = 0.03
head["kx_hair_tip"] = 0.8
head["kx_hair_stiffness"] = 0.05

# One-point strands: nothing to grow.
stub = box("Stub", (3, 0, 0.5), (0.4, 0.4, 0.4), material("Grey", (0.4, 0.4, 0.4)))
stub["kx_hair"] = True
stub["kx_hair_points"] = base64.b64encode(struct.pack("<6f", 0, 0, 0.5, 0.1, 0, 0.5)).decode("ascii")
stub["kx_hair_counts"] = [1, 1]

# Hair asked to hang on a bone the cube has none of: it follows the cube.
boned = box("Boned", (-3, 0, 0.5), (0.4, 0.4, 0.4), material("Blue", (0.1, 0.1, 0.9)))
boned["kx_hair"] = True
boned["kx_hair_points"] = base64.b64encode(
    struct.pack("<18f", 0, 0, 0.5, 0, 0, 0.6, 0, 0, 0.7, 0.1, 0, 0.5, 0.1, 0, 0.6, 0.1, 0, 0.7)).decode("ascii")
boned["kx_hair_counts"] = [3, 3]
boned["kx_hair_bone"] = "Ponytail"

export(out)
