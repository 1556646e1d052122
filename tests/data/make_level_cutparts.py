# A level for the convex parts of cut pieces and the surface-depth query, made the way a game
# maker exports one from Blender: a floor, a static unit cube ("Cube") standing on it, a 60 kg
# U-shaped prism ("Trough", 3 m wide and 2 m high, its base 0.3 m thick and its arms 0.4 m, the
# opening facing up) and a 0.1 m marble ("Marble") resting out of the way. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_cutparts.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, link, material, start  # noqa: E402


def u_prism(name, mat):
    """The U's outline in x–z (counter-clockwise seen from −y), extruded 1 m along y."""
    outline = [(0, 0), (3, 0), (3, 2), (2.6, 2), (2.6, 0.3), (0.4, 0.3), (0.4, 2), (0, 2)]
    verts = [(x - 1.5, -0.5, z) for x, z in outline] + [(x - 1.5, 0.5, z) for x, z in outline]
    n = len(outline)
    caps = [(0, 1, 4), (0, 4, 5), (1, 2, 3), (1, 3, 4), (0, 5, 6), (0, 6, 7)]
    faces = [c for c in caps] + [(a + n, c + n, b + n) for a, b, c in caps]
    faces += [(i, i + n, (i + 1) % n + n, (i + 1) % n) for i in range(n)]
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(verts, [], faces)
    mesh.validate()
    obj = bpy.data.objects.new(name, mesh)
    obj.data.materials.append(mat)
    return link(obj)


out = start("level_cutparts.glb")

floor(30, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))
paint = material("Paint", (0.75, 0.75, 0.72), roughness=0.7)

box = cube("Cube", (-6, 0, 0.5), 1.0)
box.data.materials.append(paint)

trough = u_prism("Trough", paint)
trough["kx_body"] = "dynamic"
trough["kx_mass"] = 60.0

bpy.ops.mesh.primitive_uv_sphere_add(radius=0.1, location=(6, 6, 0.1))
marble = bpy.context.active_object
marble.name = "Marble"
marble.data.materials.append(material("Glass", (0.2, 0.4, 0.9), roughness=0.1))
marble["kx_body"] = "dynamic"
marble["kx_shape"] = "sphere"
marble["kx_mass"] = 0.2

empty("PlayerStart", (-6, -6, 0))["kx_player_start"] = True
light("Sun", "SUN", 3.0, rotation=(0.7, 0.3, 0.5))

export(out)
