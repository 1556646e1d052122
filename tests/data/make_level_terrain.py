# Makes the levels the environment's surface layers are checked on, the way a game maker exports
# them from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_terrain.py -- terrain.glb
# terrain.glb: an 8 m splat terrain (terrain_splat.png, 4 x 1: each of four one-colour layers, red,
# green, blue and yellow, gets a band along x) and, beside it, a grey slab under a 1.6 m decal
# (kx_decal) of a red material.
# wind.glb and calm.glb (written next to it): a 4 m tree with a kx_wind material on a grey floor,
# under a level wind of strength 1 and of strength 0.
# river.glb (written next to it): a 12 m kx_river plane whose flow map (river_flow.png) runs along
# +x, without foam on its left half and full of foam on its right half.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, light, material, start, write_png  # noqa: E402

out = start("terrain.glb")
here = os.path.dirname(os.path.abspath(out))


def solid_png(name, rgb):
    write_png(os.path.join(here, name), 4, 4, [*rgb, 255] * 16)


def plane(name, location, size, mat):
    bpy.ops.mesh.primitive_plane_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    # Enough vertices for the swaying and rippling layers to show their shape.
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.subdivide(number_cuts=15)
    bpy.ops.object.mode_set(mode="OBJECT")
    obj.data.materials.append(mat)
    return obj


# The terrain: weights r, g, b, a in four texels along x.
write_png(os.path.join(here, "terrain_splat.png"), 4, 1,
          [255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255])
for name, rgb in (("red", (230, 20, 20)), ("green", (20, 230, 20)), ("blue", (20, 20, 230)),
                  ("yellow", (230, 230, 20))):
    solid_png(f"terrain_{name}.png", rgb)
terrain = material("Terrain", (1.0, 1.0, 1.0), roughness=0.9)
terrain["kx_splat"] = "terrain_splat.png"
terrain["kx_splat_colors"] = ["terrain_red.png", "terrain_green.png", "terrain_blue.png", "terrain_yellow.png"]
terrain["kx_splat_scales"] = [2.0, 2.0, 2.0, 2.0]
terrain["kx_splat_rect"] = [-9.0, -4.0, 8.0]
plane("Terrain", (-5.0, 0.0, 0.0), 8.0, terrain)

bpy.ops.mesh.primitive_cube_add(size=1.0, location=(4.0, 0.0, 0.1))
slab = bpy.context.active_object
slab.name = "Slab"
slab.scale = (3.0, 3.0, 0.2)
slab.data.materials.append(material("Grey", (0.4, 0.4, 0.4), roughness=0.8))
bpy.ops.mesh.primitive_cube_add(size=2.0, location=(4.0, 0.0, 0.2))
decal = bpy.context.active_object
decal.name = "RedDecal"
decal.scale = (0.8, 0.8, 0.8)
decal.data.materials.append(material("DecalRed", (0.9, 0.02, 0.02), roughness=0.6))
decal["kx_decal"] = True
light("Sun", "SUN", 3.0, rotation=(0.5, 0.2, 0.3))
scene = bpy.context.scene
scene["kx_wind_strength"] = 0.0
export(out)


def tree_level(path, strength):
    start(path)
    floor(20, material("Ground", (0.35, 0.35, 0.35), roughness=0.9))
    leaves = material("Leaves", (0.1, 0.45, 0.08), roughness=0.8)
    leaves["kx_wind"] = [2.0, 1.0, 0.5]
    bpy.ops.mesh.primitive_cone_add(vertices=32, radius1=1.4, depth=4.0, location=(0.0, 0.0, 0.0))
    tree = bpy.context.active_object
    tree.name = "Tree"
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.subdivide(number_cuts=8)
    bpy.ops.transform.translate(value=(0.0, 0.0, 2.0))
    bpy.ops.object.mode_set(mode="OBJECT")
    tree.data.materials.append(leaves)
    light("Sun", "SUN", 3.0, rotation=(0.5, 0.2, 0.3))
    bpy.context.scene["kx_wind_strength"] = strength
    bpy.context.scene["kx_wind_direction"] = 0.0
    export(path)


tree_level(os.path.join(here, "wind.glb"), 1.0)
tree_level(os.path.join(here, "calm.glb"), 0.0)

# The river: current along +x (r 0.75, g 0.5) at full depth, foam (b) only on the right half.
flow = []
for y in range(16):
    for x in range(16):
        flow += [191, 128, 255 if x >= 8 else 0, 255]
write_png(os.path.join(here, "river_flow.png"), 16, 16, flow)
start(os.path.join(here, "river.glb"))
floor(30, material("Bed", (0.3, 0.28, 0.25), roughness=0.9))
water = material("Water", (0.2, 0.35, 0.4), roughness=0.1)
water["kx_river"] = {"flow": "river_flow.png", "rect": [-6.0, -6.0, 6.0, 6.0], "max_speed": 2.0, "foam": 1.0,
                     "depth": 1.0}
plane("River", (0.0, 0.0, 0.05), 12.0, water)
light("Sun", "SUN", 3.0, rotation=(0.5, 0.2, 0.3))
bpy.context.scene["kx_wind_strength"] = 0.0
export(os.path.join(here, "river.glb"))
