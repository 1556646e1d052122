# A level for the physics world, made the way a game maker exports one from Blender: a floor, a
# static block, three dynamic cubes that fall (through a trigger volume) onto the floor, onto each
# other and onto the block, and a mesh of two points that can't be a collider. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_physics.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, export, link, start  # noqa: E402

out = start("level_physics.glb")


def material(name, color):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = 0.8
    return m


def painted_cube(name, location, size, mat):
    obj = cube(name, location, size)
    obj.data.materials.append(mat)
    return obj


# The floor: a mesh without keys is a static mesh body.
bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
floor = bpy.context.active_object
floor.name = "Floor"
floor.data.materials.append(material("Concrete", (0.5, 0.5, 0.52)))

# A static block that one cube lands on.
painted_cube("Block", (3, 0, 0.5), 1.0, material("Stone", (0.35, 0.35, 0.4)))

# Dynamic cubes (convex hulls of their meshes): one lands on the floor, one on it, one on the block.
for name, location, color in (("Drop", (0, 0, 4.5), (0.8, 0.1, 0.1)),
                              ("Stack", (0.1, 0, 6.5), (0.1, 0.2, 0.8)),
                              ("Tumble", (3, 0, 3.5), (0.1, 0.7, 0.2))):
    body = painted_cube(name, location, 1.0, material(name + "Paint", color))
    body["kx_body"] = "dynamic"
    body["kx_mass"] = 2.0

# A trigger volume the falling cubes pass through (invisible by default).
gate = painted_cube("Gate", (0, 0, 2.5), 3.0, material("Glass", (0.9, 0.9, 0.2)))
gate["kx_body"] = "trigger"

# A mesh of two points: its one face has two corners in the same place, so no triangle of it
# has an area to collide with.
mesh = bpy.data.meshes.new("EmptyMesh")
mesh.from_pydata([(0, 0, 0), (1, 0, 0), (1, 0, 0)], [], [(0, 1, 2)])
link(bpy.data.objects.new("Empty", mesh))
bpy.data.objects["Empty"].location = (-3, 0, 1)

# A sun to see by.
sun_data = bpy.data.lights.new("SunData", type="SUN")
sun_data.energy = 3.0
sun = bpy.data.objects.new("Sun", sun_data)
sun.rotation_euler = (0.6, 0.2, 0.4)
link(sun)

export(out)
