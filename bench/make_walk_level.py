# Makes a streamed world for the streamed-walk benchmark the way a game maker exports one from
# Blender, into the folder given after "--": level.glb holds a start ground and the scene's
# kx_stream, a row of CELLS cells of 64 m along X (load distance 70 m, fade 0.3 s); each
# cell_I_0.glb holds a 64 m terrain of about 20,000 triangles with a 1024 x 1024 texture of its
# own packed into the file, and twelve rocks of about 2,000 triangles each, every one with a
# mesh collider. Run headless:
#   blender -b --factory-startup -P bench/make_walk_level.py -- out_folder [CELLS]
# The files are made into the build folder, never committed.
import math
import os
import sys

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_grid import grid_mesh  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:]
folder = args[0]
cells = int(args[1]) if len(args) > 1 else 8
size = 64.0
os.makedirs(folder, exist_ok=True)


def fresh():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def texture_material(name, seed):
    """A material whose base colour is a 1024 x 1024 picture of its own (no two cells share one)."""
    side = 1024
    image = bpy.data.images.new(name, side, side)
    y, x = np.mgrid[0:side, 0:side] / side
    stones = 0.5 + 0.5 * np.sin(x * (57.0 + seed) + np.sin(y * 23.0) * 3.0) * np.cos(y * 41.0 + seed)
    grain = np.random.default_rng(seed).random((side, side)) * 0.15
    pixels = np.stack([0.35 + 0.4 * stones + grain, 0.40 + 0.3 * stones + grain, 0.25 + 0.2 * stones + grain,
                       np.ones_like(stones)], axis=2).clip(0.0, 1.0).astype(np.float32)
    image.pixels.foreach_set(pixels.ravel())
    image.file_format = "PNG"
    image.pack()
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    tex = mat.node_tree.nodes.new("ShaderNodeTexImage")
    tex.image = image
    mat.node_tree.links.new(tex.outputs["Color"], mat.node_tree.nodes["Principled BSDF"].inputs["Base Color"])
    return mat


def add(name, mesh, mat, location, body=None):
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(name, mesh)
    obj.location = location
    if body:
        obj["kx_body"] = body
    bpy.context.scene.collection.objects.link(obj)
    return obj


def write(name):
    bpy.ops.export_scene.gltf(filepath=os.path.join(folder, name), export_format="GLB", export_extras=True,
                              export_apply=True, export_yup=True)


# The level: a start ground and the cell list.
fresh()
bpy.ops.mesh.primitive_plane_add(size=8.0, location=(4.0, 32.0, -0.5))
bpy.context.active_object.name = "Start ground"
entries = [{"file": "cell_%d_0.glb" % i, "min": [i * size, -1.0, -size], "max": [(i + 1) * size, 8.0, 0.0]}
           for i in range(cells)]
bpy.context.scene["kx_stream"] = {"distance": 70.0, "cell": size, "fade": 0.3, "cells": entries}
write("level.glb")

# The cells.
for i in range(cells):
    fresh()
    mat = texture_material("Ground %d" % i, i + 1)

    def hills(u, v, i=i):
        x, y = i * size + u * size, v * size
        z = 1.5 * np.sin(x * 0.11) * np.cos(y * 0.09)
        return np.stack([x, y, z], axis=1)

    add("Terrain %d" % i, grid_mesh("Terrain %d" % i, 100, 100, hills), mat, (0.0, 0.0, 0.0), "static")
    rng = np.random.default_rng(100 + i)
    for r in range(12):
        seed = rng.random(3) * 10.0

        def lumpy(u, v, seed=seed):
            theta, phi = u * 2.0 * math.pi, v * math.pi
            radius = 1.0 + 0.2 * np.sin(theta * 3.0 + seed[0]) * np.sin(phi * 4.0 + seed[1])
            return np.stack([radius * np.sin(phi) * np.cos(theta), radius * np.sin(phi) * np.sin(theta),
                             radius * np.cos(phi)], axis=1)

        place = (i * size + 4.0 + rng.random() * (size - 8.0), 4.0 + rng.random() * (size - 8.0), 1.0)
        add("Rock %d.%d" % (i, r), grid_mesh("Rock %d.%d" % (i, r), 40, 25, lumpy), mat, place, "static")
    write("cell_%d_0.glb" % i)
