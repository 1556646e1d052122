# Makes the levels of clustered meshes the Vulkan GPU culling is checked on, the way a game maker
# exports them from Blender: a grey floor under a sun with a row of five coloured spheres marked
# kx_virtual (virtual.glb), and for the frame benchmark 200 such spheres on a 20 x 10 grid, marked
# (virtual_200.glb) and not (plain_200.glb). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_virtual.py -- virtual.glb [virtual_200.glb plain_200.glb]
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, light, material, start  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else ["virtual.glb"]


def sphere(name, location, radius, mat, virtual):
    bpy.ops.mesh.primitive_uv_sphere_add(segments=48, ring_count=24, radius=radius, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.data.materials.append(mat)
    bpy.ops.object.shade_smooth()
    if virtual:
        obj["kx_virtual"] = True
    return obj


def ground(scene, size):
    floor(size, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
    light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))


start(args[0])
scene = bpy.context.scene
ground(scene, 24)
colours = [(0.8, 0.05, 0.05), (0.05, 0.7, 0.05), (0.05, 0.1, 0.8), (0.8, 0.7, 0.05), (0.7, 0.05, 0.7)]
for i, colour in enumerate(colours):
    sphere(f"Ball{i}", (-6 + 3 * i, 0, 1.2), 1.2, material(f"Colour{i}", colour), True)
scene["kx_camera_position"] = [0.0, -12.0, 4.0]
scene["kx_camera_target"] = [0.0, 0.0, 1.0]
export(args[0])

for out, virtual in ((args[1], True), (args[2], False)) if len(args) > 2 else ():
    start(out)
    scene = bpy.context.scene
    ground(scene, 80)
    mat = material("Balls", (0.6, 0.3, 0.2))
    for k in range(200):
        x, y = k % 20, k // 20
        sphere(f"Ball{k}", (-19 + 2 * x, -4 + 3 * y, 0.8), 0.8, mat, virtual)
    scene["kx_camera_position"] = [0.0, -22.0, 8.0]
    scene["kx_camera_target"] = [0.0, 6.0, 0.0]
    export(out)
