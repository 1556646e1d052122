# Makes a level of a given size for the level-load benchmark, the way a game maker exports one
# from Blender: a terrain holding half the triangles, rocks of about 10k triangles each for the
# rest, normals and UVs on every vertex, and one material with a 1024 x 1024 colour texture
# packed into the file. Run headless:
#   blender -b --factory-startup -P bench/make_load_level.py -- out.glb TRIANGLES
# The files are large (about 50 bytes a triangle) and are made into the build folder, never
# committed (the benchmark's CMake target "bench_levels" makes the three sizes).
import math
import os
import sys

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_grid import grid_mesh  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:]
out, triangles = args[0], int(args[1])
bpy.ops.wm.read_factory_settings(use_empty=True)


def texture_material():
    """One material whose base colour is a 1024 x 1024 picture of stones and moss."""
    size = 1024
    image = bpy.data.images.new("Ground", size, size)
    y, x = np.mgrid[0:size, 0:size] / size
    stones = 0.5 + 0.5 * np.sin(x * 57.0 + np.sin(y * 23.0) * 3.0) * np.cos(y * 41.0 + np.sin(x * 19.0) * 2.0)
    grain = np.random.default_rng(7).random((size, size)) * 0.15
    r = 0.35 + 0.4 * stones + grain
    g = 0.40 + 0.3 * stones + grain
    b = 0.25 + 0.2 * stones + grain
    pixels = np.stack([r, g, b, np.ones_like(r)], axis=2).clip(0.0, 1.0).astype(np.float32)
    image.pixels.foreach_set(pixels.ravel())
    image.file_format = "PNG"
    image.pack()
    mat = bpy.data.materials.new("Ground")
    mat.use_nodes = True
    nodes = mat.node_tree.nodes
    tex = nodes.new("ShaderNodeTexImage")
    tex.image = image
    mat.node_tree.links.new(tex.outputs["Color"], nodes["Principled BSDF"].inputs["Base Color"])
    return mat


def add_object(name, mesh, mat, location):
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(name, mesh)
    obj.location = location
    bpy.context.scene.collection.objects.link(obj)
    return obj


mat = texture_material()

# The terrain: a square grid of half the triangles with rolling hills.
side = max(2, int(math.sqrt(triangles / 4)))
extent = 400.0


def hills(u, v):
    x, y = (u - 0.5) * extent, (v - 0.5) * extent
    z = 6.0 * np.sin(x * 0.03) * np.cos(y * 0.025) + 1.5 * np.sin(x * 0.2 + y * 0.13)
    return np.stack([x, y, z], axis=1)


add_object("Terrain", grid_mesh("Terrain", side, side, hills), mat, (0.0, 0.0, 0.0))

# Rocks: lumpy spheres of about 10k triangles each for the other half.
left = triangles - 2 * side * side
segments, rings = 100, 50
rng = np.random.default_rng(11)
count = 0
while left >= segments * rings:  # a rock is 2 x segments x rings triangles
    seed = rng.random(3) * 10.0

    def lumpy(u, v, seed=seed):
        theta, phi = u * 2.0 * math.pi, v * math.pi
        radius = 2.0 + 0.4 * np.sin(theta * 3.0 + seed[0]) * np.sin(phi * 4.0 + seed[1]) + 0.1 * np.cos(theta * 11.0 + seed[2])
        return np.stack([radius * np.sin(phi) * np.cos(theta), radius * np.sin(phi) * np.sin(theta), radius * np.cos(phi)], axis=1)

    place = ((rng.random() - 0.5) * extent * 0.9, (rng.random() - 0.5) * extent * 0.9, 6.0)
    add_object(f"Rock.{count:03d}", grid_mesh(f"Rock.{count:03d}", segments, rings, lumpy), mat, place)
    left -= 2 * segments * rings
    count += 1

bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", export_extras=True, export_apply=True, export_yup=True)
