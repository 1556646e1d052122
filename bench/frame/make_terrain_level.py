# Makes the blended-terrain benchmark's two levels, the way a game maker exports them from Blender:
#   blender -b --factory-startup -P bench/frame/make_terrain_level.py -- splat.glb plain.glb
# splat.glb: a 200 m terrain whose four layers (64 x 64 splat map of soft patches, one or two
# layers in most places; 64-texel layer pictures) blend by height, with 64 decals of 4 m on a grid over it, under a sun.
# plain.glb: the same ground and decals with a plain material.
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import export, light, material, start, write_png  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:]
splat_out, plain_out = args[0], args[1]
here = os.path.dirname(os.path.abspath(splat_out))

splat = []
for y in range(64):
    for x in range(64):
        # Painted as game makers paint them: one or two layers in most places, soft borders.
        w = [max(0.0, math.sin(x * 0.31 + k * 1.7) * math.cos(y * 0.27 + k * 0.9) - 0.25) for k in range(4)]
        if sum(w) <= 0.0:
            w[0] = 1.0
        s = sum(w)
        splat += [int(255 * v / s) for v in w]
write_png(os.path.join(here, "bench_splat.png"), 64, 64, splat)
for k, rgb in enumerate(((90, 120, 60), (120, 100, 80), (150, 150, 150), (200, 190, 150))):
    px = []
    for y in range(64):
        for x in range(64):
            n = (x * 7 + y * 13 + k * 5) % 17
            px += [min(255, c + n * 3) for c in rgb] + [255]
    write_png(os.path.join(here, f"bench_layer{k}.png"), 64, 64, px)
write_png(os.path.join(here, "bench_decal.png"), 4, 4, [200, 40, 30, 255] * 16)


def level(out, make_material):
    start(out)
    terrain_material = make_material()
    bpy.ops.mesh.primitive_plane_add(size=200.0, location=(0.0, 0.0, 0.0))
    ground = bpy.context.active_object
    ground.name = "Terrain"
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.subdivide(number_cuts=63)
    bpy.ops.object.mode_set(mode="OBJECT")
    ground.data.materials.append(terrain_material)
    decal = material("DecalPaint", (0.8, 0.1, 0.1), roughness=0.5)
    for i in range(64):
        bpy.ops.mesh.primitive_cube_add(size=2.0, location=(-70.0 + 20.0 * (i % 8), -40.0 + 12.0 * (i // 8), 0.0))
        d = bpy.context.active_object
        d.name = f"Decal{i}"
        d.scale = (2.0, 2.0, 1.0)
        d.data.materials.append(decal)
        d["kx_decal"] = True
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    bpy.context.scene["kx_wind_strength"] = 0.0
    export(out)


def splat_material():
    terrain = material("Terrain", (1.0, 1.0, 1.0), roughness=0.9)
    terrain["kx_splat"] = "bench_splat.png"
    terrain["kx_splat_colors"] = [f"bench_layer{k}.png" for k in range(4)]
    terrain["kx_splat_scales"] = [4.0, 6.0, 3.0, 5.0]
    terrain["kx_splat_rect"] = [-100.0, -100.0, 200.0]
    terrain["kx_splat_macro"] = [0.5, 60.0]
    return terrain


level(splat_out, splat_material)
level(plain_out, lambda: material("PlainGround", (0.45, 0.42, 0.35), roughness=0.9))
