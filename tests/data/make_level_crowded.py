# Makes a crowded level the way a game maker exports a bigger scene from Blender: 300 objects
# (cubes, spheres, cylinders and cones in six materials, some of them glass and some
# semi-transparent), a sun with shadows, eight lamps (two of them shadowed spots) and a spinning
# block. Objects sharing a shape and a material share one mesh, as Blender's linked duplicates
# export. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_crowded.py -- out.glb
import math
import os
import random
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, light, link, material, start  # noqa: E402

out = start("level_crowded.glb")
scene = bpy.context.scene
rng = random.Random(20240613)

materials = [
    material("Red", (0.8, 0.1, 0.08)),
    material("Green", (0.1, 0.6, 0.15), roughness=0.8),
    material("Blue", (0.1, 0.2, 0.8), roughness=0.3),
    material("Steel", (0.85, 0.85, 0.85), roughness=0.25, metallic=1.0),
    material("Glass", (1.0, 1.0, 1.0), roughness=0.0, transmission=1.0),
    material("Smoke", (0.3, 0.3, 0.35), alpha=0.5),
]


def shape_mesh(kind, mat):
    """One mesh per shape and material; the objects below link it."""
    if kind == "cube":
        bpy.ops.mesh.primitive_cube_add(size=0.8)
    elif kind == "sphere":
        bpy.ops.mesh.primitive_uv_sphere_add(radius=0.45, segments=16, ring_count=8)
    elif kind == "cylinder":
        bpy.ops.mesh.primitive_cylinder_add(radius=0.35, depth=1.0, vertices=16)
    else:
        bpy.ops.mesh.primitive_cone_add(radius1=0.45, depth=1.0, vertices=16)
    obj = bpy.context.active_object
    mesh = obj.data
    mesh.name = f"{kind}_{mat.name}"
    mesh.materials.append(mat)
    bpy.data.objects.remove(obj)
    return mesh

shapes = ["cube", "sphere", "cylinder", "cone"]
meshes = {(k, m.name): shape_mesh(k, m) for k in shapes for m in materials}

# The floor.
floor(60, material("Concrete", (0.5, 0.5, 0.52), roughness=0.9))

# 300 objects on a jittered 20 x 15 grid, some stacked, some tilted.
count = 0
for gy in range(15):
    for gx in range(20):
        kind = shapes[rng.randrange(len(shapes))]
        mat = materials[rng.choices(range(len(materials)), weights=[5, 5, 5, 3, 1, 1])[0]]
        obj = bpy.data.objects.new(f"Thing{count:03d}", meshes[(kind, mat.name)])
        obj.location = (gx * 1.6 - 15.2 + rng.uniform(-0.3, 0.3), gy * 1.6 - 11.2 + rng.uniform(-0.3, 0.3),
                        0.5 + (1.0 if rng.random() < 0.15 else 0.0))
        obj.rotation_euler = (0.0, 0.0, rng.uniform(0.0, math.pi))
        if rng.random() < 0.1:
            obj.rotation_euler[0] = rng.uniform(-0.4, 0.4)
        scale = rng.uniform(0.7, 1.3)
        obj.scale = (scale, scale, scale)
        link(obj)
        count += 1

# One of them spins (looping, started by kx_autoplay).
spinner = bpy.data.objects["Thing150"]
spinner.animation_data_create()
spinner.animation_data.action = bpy.data.actions.new("Spin")
for frame, angle in ((1, 0.0), (49, math.pi)):
    spinner.rotation_euler = (0.0, 0.0, angle)
    spinner.keyframe_insert(data_path="rotation_euler", frame=frame)
scene["kx_autoplay"] = True

# The sun, and lamps between the rows.
light("Sun", "SUN", 3.0, rotation=(math.radians(40), math.radians(10), math.radians(30)))
for i in range(8):
    kind = "SPOT" if i < 2 else "POINT"
    lamp = light(f"Lamp{i}", kind, 300.0, location=(-12 + i * 3.4, (-1) ** i * 4.0, 3.0))
    lamp.data.color = (1.0, 0.85 - 0.05 * i, 0.6 + 0.05 * i)
    if kind == "SPOT":
        lamp.data.spot_size = math.radians(60)
        lamp.rotation_euler = (math.radians(20), 0.0, 0.0)
    lamp["kx_cast_shadows"] = 1 if kind == "SPOT" else 0

export(out)
