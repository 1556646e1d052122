# Makes the frame-time benchmark's large level the way a game maker exports a busy scene from
# Blender: a floor, 300 objects on a grid (UV spheres and cubes in four materials, linked
# duplicates sharing their meshes), about 98k triangles, a sun and sixteen shadowed point lamps.
# The benchmark places the camera itself, so the level asks for no player. Run headless:
#   blender -b --factory-startup -P bench/frame/make_frame_level.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import export, floor, light, link, material, start  # noqa: E402

out = start("level_frame_large.glb")
scene = bpy.context.scene
scene["kx_player"] = "none"


def checker_material():
    """A white material whose base colour is a 256-pixel checker of light and dark grey squares
    (32 of them across the floor), packed into the .glb."""
    size = 256
    image = bpy.data.images.new("Checker", size, size)
    pixels = []
    for y in range(size):
        for x in range(size):
            v = 0.8 if ((x // 8) + (y // 8)) % 2 == 0 else 0.1
            pixels += [v, v, v, 1.0]
    image.pixels = pixels
    image.pack()
    mat = bpy.data.materials.new("Checker")
    mat.use_nodes = True
    bsdf = mat.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Roughness"].default_value = 0.9
    tex = mat.node_tree.nodes.new("ShaderNodeTexImage")
    tex.image = image
    mat.node_tree.links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])
    return mat


# "-- out.glb checker": the floor is checker-textured.
extra = sys.argv[sys.argv.index("--") + 2:] if "--" in sys.argv else []
if "checker" in extra:
    floor(60, checker_material())
else:
    floor(60, material("Concrete", (0.5, 0.5, 0.52), roughness=0.9))
materials = [
    material("Red", (0.8, 0.1, 0.08)),
    material("Green", (0.1, 0.6, 0.15), roughness=0.8),
    material("Blue", (0.1, 0.2, 0.8), roughness=0.3),
    material("Steel", (0.85, 0.85, 0.85), roughness=0.25, metallic=1.0),
]


def shared_mesh(kind, mat):
    if kind == "sphere":
        bpy.ops.mesh.primitive_uv_sphere_add(radius=0.6, segments=24, ring_count=12)  # 528 triangles
    else:
        bpy.ops.mesh.primitive_cube_add(size=1.0)
    obj = bpy.context.active_object
    obj.data.materials.append(mat)
    mesh = obj.data
    bpy.data.objects.remove(obj)
    return mesh


meshes = {(kind, i): shared_mesh(kind, m) for kind in ("sphere", "cube") for i, m in enumerate(materials)}

# 20 x 15 objects 2 m apart; five of every eight are spheres.
for row in range(15):
    for col in range(20):
        n = row * 20 + col
        kind = "sphere" if n % 8 < 5 else "cube"
        obj = bpy.data.objects.new(f"{kind.title()}.{n:03d}", meshes[(kind, n % 4)])
        obj.location = (-19.0 + 2.0 * col, -14.0 + 2.0 * row, 0.6)
        link(obj)

light("Sun", "SUN", 3.0, rotation=(math.radians(40), 0.0, math.radians(30)))
for i in range(16):
    lamp = light(f"Lamp.{i:02d}", "POINT", 150.0, location=(-15.0 + 10.0 * (i % 4), -10.5 + 7.0 * (i // 4), 2.5))
    lamp.data.use_shadow = True

export(out)
