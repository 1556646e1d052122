# Two rooms of a house, made the way a game maker marks them in Blender: room A (y from -4 to 4)
# and room B (y from -12 to -4), 3 m high, under one floor and one roof that span both, walled in
# green, with the wall between them one mesh with a doorway cut in it. The doorway's portal is an
# empty turned upright (90 degrees about X) and scaled to the opening; a red panel stands in B.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_rooms.py -- out.glb
import math
import os
import sys

import bmesh
import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, link, material, start  # noqa: E402

out = start("level_rooms.glb")

green = material("Wall", (0.1, 0.6, 0.15))
grey = material("Stone", (0.5, 0.5, 0.5))
red = material("Red", (1.0, 0.0, 0.0))

box("Floor", (0, -4, -0.05), (8, 16, 0.1), grey)
box("Roof", (0, -4, 3.05), (8, 16, 0.1), grey)
box("WallEast", (4.1, -4, 1.5), (0.2, 16, 3), green)
box("WallWest", (-4.1, -4, 1.5), (0.2, 16, 3), green)
box("WallSouth", (0, 4.1, 1.5), (8, 0.2, 3), green)
box("WallNorth", (0, -12.1, 1.5), (8, 0.2, 3), green)
box("Panel", (0, -10, 1.5), (2, 0.1, 2), red)

# The wall between the rooms: one mesh, the doorway (1.2 x 2.2 m) cut out of it.
mesh = bpy.data.meshes.new("DoorWallMesh")
bm = bmesh.new()
for lo, hi in [((-4, -0.1, 0), (-0.6, 0.1, 3)), ((0.6, -0.1, 0), (4, 0.1, 3)), ((-0.6, -0.1, 2.2), (0.6, 0.1, 3))]:
    verts = [bm.verts.new((hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]))
             for i in range(8)]
    for f in [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]:
        bm.faces.new([verts[i] for i in f])
bm.to_mesh(mesh)
bm.free()
mesh.materials.append(green)
wall = link(bpy.data.objects.new("DoorWall", mesh))
wall.location = (0, -4, 0)

for name, y in [("Room A", 0), ("Room B", -8)]:
    marker = empty(name, (0, y, 1.5))
    marker.empty_display_type = "CUBE"
    marker.scale = (4, 4, 1.5)
    marker["room"] = name[-1]

door = empty("Door", (0, -4, 1.1))
door.empty_display_type = "PLAIN_AXES"
door.rotation_euler = (math.radians(90), 0, 0)
door.scale = (0.6, 1.1, 1)
door["portal"] = True

bpy.context.scene.world = bpy.data.worlds.new("World")
export(out)
