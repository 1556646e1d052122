# Levels for the water and the plants, made the way a game maker exports them from Blender, all
# written into the folder of the output path:
#   water_ocean.glb  an open ocean (waves 0.5) with a 150 kg crate 2 m above it;
#   water_dry.glb    the same crate with the ocean switched off;
#   water_river.glb  a 40 m river whose flow map runs along +x at 2 m/s, over a bed 2 m down,
#                    with a light log on it (water_flow.png beside it);
#   water_meadow.glb a meadow of grass on a floor and a crate a script rolls through it at 3 m/s;
#   water_swim.glb   the player on the flat top of a cone-shaped hill whose sides run down 4 m into
#                    an ocean 1 m below the top;
#   water_ford.glb   the player in a shallow river (0.4 m deep, 1.5 m/s along +x) on a floor
#                    (water_ford.png beside it);
#   water_pool.glb   the player in a pool 6 m square and 3 m deep whose deck stands 0.3 m above
#                    the still water, in a level that allows flight.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_water.py -- out/water_ocean.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start, write_png  # noqa: E402

out = start("water_ocean.glb")
folder = os.path.dirname(os.path.abspath(out))


def plane(name, location, size, mat, cuts=0):
    bpy.ops.mesh.primitive_plane_add(size=1.0, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = (size[0], size[1], 1.0)
    if cuts:
        bpy.ops.object.mode_set(mode="EDIT")
        bpy.ops.mesh.subdivide(number_cuts=cuts)
        bpy.ops.object.mode_set(mode="OBJECT")
    obj.data.materials.append(mat)
    return obj


def crate(name, location, size, mass, color):
    obj = box(name, location, size, material(name + "Paint", color, roughness=0.8))
    obj["kx_body"] = "dynamic"
    obj["kx_shape"] = "box"
    obj["kx_mass"] = mass
    return obj


def ocean_level(path, on):
    start(path)
    crate("Crate", (0, 0, 2), (1, 1, 1), 150.0, (0.8, 0.1, 0.1))
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    scene = bpy.context.scene
    scene["kx_ocean"] = on
    scene["kx_ocean_level"] = 0.0
    scene["kx_ocean_waves"] = 0.5
    scene["kx_ocean_color"] = (0.02, 0.1, 0.3)
    export(path)


def river_level(path):
    write_png(os.path.join(folder, "water_flow.png"), 16, 16, [255, 128, 0, 255] * 256)
    start(path)
    floor(80, material("Bed", (0.3, 0.28, 0.25), roughness=0.9)).location = (0, 0, -2)
    water = material("RiverWater", (0.1, 0.25, 0.35), roughness=0.1)
    water["kx_river"] = {"flow": "water_flow.png", "rect": [-20.0, -6.0, 20.0, 6.0], "max_speed": 2.0,
                         "depth": 1.5}
    plane("River", (0, 0, 0), (40, 12), water)["kx_body"] = "none"
    crate("Log", (-12, 0, 0.5), (2, 0.5, 0.5), 40.0, (0.4, 0.25, 0.1))
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    export(path)


def meadow_level(path):
    start(path)
    floor(60, material("Soil", (0.3, 0.25, 0.2), roughness=0.9))
    plane("Meadow", (0, 0, 0.01), (30, 30), material("Meadow_Grass", (0.2, 0.5, 0.1), roughness=0.9),
          cuts=20)["kx_body"] = "none"
    roller = crate("Roller", (-8, 0, 0.31), (0.6, 0.6, 0.6), 20.0, (0.8, 0.8, 0.1))
    roller["kx_friction"] = 0.0
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    export(path)


def swim_level(path):
    start(path)
    bpy.ops.mesh.primitive_cone_add(vertices=64, radius1=18.0, radius2=2.0, depth=4.0, location=(0, 0, -2))
    hill = bpy.context.active_object
    hill.name = "Hill"
    hill.data.materials.append(material("Sand", (0.7, 0.6, 0.4), roughness=0.9))
    empty("PlayerStart", (0, 0, 0.1))["kx_player_start"] = True
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    scene = bpy.context.scene
    scene["kx_ocean"] = True
    scene["kx_ocean_level"] = -1.0
    scene["kx_ocean_waves"] = 0.2
    export(path)


def ford_level(path):
    write_png(os.path.join(folder, "water_ford.png"), 8, 8, [255, 128, 0, 102] * 64)
    start(path)
    box("Shore", (10, 0, -0.5), (40, 40, 1), material("Grass", (0.2, 0.5, 0.1), roughness=0.9))
    shallow = material("Ford", (0.1, 0.25, 0.35), roughness=0.1)
    shallow["kx_river"] = {"flow": "water_ford.png", "rect": [0.0, -10.0, 20.0, 10.0], "max_speed": 1.5,
                           "depth": 1.0}
    plane("Ford", (10, 0, 0.4), (20, 20), shallow)["kx_body"] = "none"
    empty("PlayerStart", (4, 0, 0.1))["kx_player_start"] = True
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    export(path)


def pool_level(path):
    start(path)
    tiles = material("Tiles", (0.6, 0.7, 0.75), roughness=0.4)
    box("PoolFloor", (0, 0, -3.1), (20, 20, 0.2), tiles)
    # The deck: four slabs round the 6 x 6 m pool, their tops 0.3 m above the water at 0.
    for name, at, size in [("DeckNorth", (0, 6.5, -1.35), (20, 7, 3.3)), ("DeckSouth", (0, -6.5, -1.35), (20, 7, 3.3)),
                           ("DeckEast", (6.5, 0, -1.35), (7, 6, 3.3)), ("DeckWest", (-6.5, 0, -1.35), (7, 6, 3.3))]:
        box(name, at, size, tiles)
    empty("PlayerStart", (0, 0, -1.5))["kx_player_start"] = True
    light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
    scene = bpy.context.scene
    scene["kx_ocean"] = True
    scene["kx_ocean_level"] = 0.0
    scene["kx_ocean_waves"] = 0.0
    scene["kx_player_flight"] = {"speed": 10.0}
    export(path)


ocean_level(os.path.join(folder, "water_ocean.glb"), True)
ocean_level(os.path.join(folder, "water_dry.glb"), False)
river_level(os.path.join(folder, "water_river.glb"))
meadow_level(os.path.join(folder, "water_meadow.glb"))
swim_level(os.path.join(folder, "water_swim.glb"))
ford_level(os.path.join(folder, "water_ford.glb"))
pool_level(os.path.join(folder, "water_pool.glb"))
