# A level for the physics world, made the way a game maker exports one from Blender: a floor, a
# static block, three dynamic cubes that fall (through a trigger volume) onto the floor, onto each
# other and onto the block, a mesh of two points that can't be a collider, and the player's start
# away from them. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_physics.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, link, material, start  # noqa: E402

out = start("level_physics.glb")


def painted_cube(name, location, size, mat):
    obj = cube(name, location, size)
    obj.data.materials.append(mat)
    return obj


# The floor: a mesh without keys is a static mesh body.
floor(20, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))

# A static block that one cube lands on.
painted_cube("Block", (3, 0, 0.5), 1.0, material("Stone", (0.35, 0.35, 0.4), roughness=0.8))

# Dynamic cubes (convex hulls of their meshes): one lands on the floor, one on it, one on the block.
for name, location, color in (("Drop", (0, 0, 4.5), (0.8, 0.1, 0.1)),
                              ("Stack", (0.1, 0, 6.5), (0.1, 0.2, 0.8)),
                              ("Tumble", (3, 0, 3.5), (0.1, 0.7, 0.2))):
    body = painted_cube(name, location, 1.0, material(name + "Paint", color, roughness=0.8))
    body["kx_body"] = "dynamic"
    body["kx_mass"] = 2.0

# A trigger volume the falling cubes pass through (invisible by default).
gate = painted_cube("Gate", (0, 0, 2.5), 3.0, material("Glass", (0.9, 0.9, 0.2), roughness=0.8))
gate["kx_body"] = "trigger"

# A mesh of two points: its one face has two corners in the same place, so no triangle of it
# has an area to collide with.
mesh = bpy.data.meshes.new("EmptyMesh")
mesh.from_pydata([(0, 0, 0), (1, 0, 0), (1, 0, 0)], [], [(0, 1, 2)])
link(bpy.data.objects.new("Empty", mesh))
bpy.data.objects["Empty"].location = (-3, 0, 1)

# The player starts out of the cubes' way.
empty("PlayerStart", (-6, 4, 0))["kx_player_start"] = True

# A sun to see by.
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
