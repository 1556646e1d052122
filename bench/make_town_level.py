# Makes the level-start benchmark's town the way a game maker exports one from Blender: 300
# meshes, each its own mesh data: a ground of 20k triangles, 249 buildings and walls of about
# 2,000 triangles (static bodies, Bullet mesh trees) and 50 barrels (dynamic bodies,
# convex hulls), flat-shaded, normals and UVs on every vertex, one material with a 512 x 512 texture. Run
# headless:
#   blender -b --factory-startup -P bench/make_town_level.py -- out.glb [sun]
# "sun" adds a sun (the small test level's: strength 3, 40 degrees from straight down), for the
# frame benchmark, whose pictures have sun shadows on both sides.
import math
import os
import sys

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_grid import grid_mesh  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:]
out = args[0]
with_sun = "sun" in args[1:]
bpy.ops.wm.read_factory_settings(use_empty=True)
rng = np.random.default_rng(5)


def material():
    size = 512
    image = bpy.data.images.new("Town", size, size)
    y, x = np.mgrid[0:size, 0:size] / size
    bricks = 0.5 + 0.5 * np.sign(np.sin(x * 80.0) * np.sin(y * 40.0))
    r, g, b = 0.5 + 0.3 * bricks, 0.35 + 0.2 * bricks, 0.3 + 0.1 * bricks
    image.pixels.foreach_set(np.stack([r, g, b, np.ones_like(r)], axis=2).astype(np.float32).ravel())
    image.file_format = "PNG"
    image.pack()
    mat = bpy.data.materials.new("Town")
    mat.use_nodes = True
    tex = mat.node_tree.nodes.new("ShaderNodeTexImage")
    tex.image = image
    mat.node_tree.links.new(tex.outputs["Color"], mat.node_tree.nodes["Principled BSDF"].inputs["Base Color"])
    return mat


mat = material()


def add(name, mesh, location, extras=None):
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(name, mesh)
    obj.location = location
    for k, v in (extras or {}).items():
        obj[k] = v
    bpy.context.scene.collection.objects.link(obj)


def ground(u, v):
    x, y = (u - 0.5) * 300.0, (v - 0.5) * 300.0
    return np.stack([x, y, 0.5 * np.sin(x * 0.05) * np.cos(y * 0.04)], axis=1)


add("Ground", grid_mesh("Ground", 100, 100, ground, smooth=False), (0.0, 0.0, 0.0))

# Buildings: wavy-walled towers of 32 x 31 quads (about 2,000 triangles), each of its own shape.
for i in range(249):
    w, d, h, s = 3.0 + rng.random() * 5.0, 3.0 + rng.random() * 5.0, 4.0 + rng.random() * 12.0, rng.random() * 6.0

    def tower(u, v, w=w, d=d, h=h, s=s):
        a = u * 2.0 * math.pi
        r = 1.0 + 0.05 * np.sin(a * 8.0 + s) * np.cos(v * 9.0)
        return np.stack([w * r * np.cos(a), d * r * np.sin(a), h * v], axis=1)

    add(f"Building.{i:03d}", grid_mesh(f"Building.{i:03d}", 32, 31, tower, smooth=False),
        ((i % 16 - 7.5) * 17.0, (i // 16 - 7.5) * 17.0, 0.0))

# Barrels: dynamic bodies whose convex hulls are built at level start.
for i in range(50):
    def barrel(u, v, k=rng.random()):
        a = u * 2.0 * math.pi
        r = 0.4 + 0.05 * np.sin(v * math.pi) + 0.02 * k
        return np.stack([r * np.cos(a), r * np.sin(a), 1.0 * v], axis=1)

    add(f"Barrel.{i:03d}", grid_mesh(f"Barrel.{i:03d}", 16, 8, barrel, smooth=False),
        ((i % 10 - 4.5) * 3.0 + 8.5, (i // 10 - 2.5) * 3.0 + 8.5, 0.5), {"kx_body": "dynamic"})

if with_sun:
    sun = bpy.data.objects.new("Sun", bpy.data.lights.new("SunData", type="SUN"))
    sun.data.energy = 3.0
    sun.rotation_euler = (math.radians(40), 0.0, math.radians(30))
    bpy.context.scene.collection.objects.link(sun)

bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", export_extras=True, export_apply=True, export_yup=True,
                          export_lights=with_sun, convert_lighting_mode="RAW")
