# Makes the ray tracers' hierarchy benchmark scene the way a game maker exports one from Blender:
# about a million triangles in 40 meshes: a rolling ground of 200k triangles and 39 rocks and
# columns of about 20k triangles each, scattered over it. Run headless:
#   blender -b --factory-startup -P bench/make_bvh_level.py -- out.glb
import math
import os
import sys

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_grid import grid_mesh  # noqa: E402

out = sys.argv[sys.argv.index("--") + 1:][0]
bpy.ops.wm.read_factory_settings(use_empty=True)
rng = np.random.default_rng(9)


def place_object(mesh, location):
    obj = bpy.data.objects.new(mesh.name, mesh)
    obj.location = location
    bpy.context.scene.collection.objects.link(obj)


ground = grid_mesh("Ground", 316, 316, lambda u, v: np.stack(
    [(u - 0.5) * 200.0, (v - 0.5) * 200.0, np.sin(u * 17.0) * np.cos(v * 13.0) * 2.0], axis=1))
place_object(ground, (0.0, 0.0, 0.0))
for k in range(39):
    r = 1.0 + 3.0 * rng.random()
    bumps = rng.random() * 0.4
    def rock(u, v, r=r, bumps=bumps):
        theta, phi = u * 2.0 * math.pi, v * math.pi
        s = r * (1.0 + bumps * np.sin(theta * 5.0) * np.sin(phi * 7.0))
        return np.stack([s * np.sin(phi) * np.cos(theta), s * np.sin(phi) * np.sin(theta), s * np.cos(phi) * 2.0], axis=1)
    mesh = grid_mesh("Rock%d" % k, 100, 100, rock)
    place_object(mesh, (rng.uniform(-90, 90), rng.uniform(-90, 90), 2.0))

bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", export_apply=True)
