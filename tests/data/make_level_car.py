# A level of vehicles, made the way a game maker exports one from Blender: a red four-wheeled car
# and a blue cart with a single wheel side by side on the floor, a statue marked as a vehicle on a
# static body, a motorbike given three wheels and a tank with wheels on its left side only. The
# car's front is Blender's +Y (the engine's forward). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_car.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import empty, export, floor, light, material, start  # noqa: E402

out = start("car.glb")

floor(60, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))
rubber = material("Rubber", (0.03, 0.03, 0.03), roughness=0.9)


def chassis(name, location, size, mat, kind="car", body="dynamic", mass=1000.0):
    """A box of that size (its mesh carries the size, so its wheel children aren't scaled) with
    the vehicle keys."""
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = size
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    obj.data.materials.append(mat)
    obj["kx_body"] = body
    obj["kx_shape"] = "box"
    obj["kx_mass"] = mass
    obj["kx_vehicle"] = True
    obj["kx_vehicle_kind"] = kind
    return obj


def wheel(name, parent, offset, radius=0.35, width=0.25):
    """A wheel child: a cylinder whose axle is the object's X, placed in the parent's space."""
    bpy.ops.mesh.primitive_cylinder_add(radius=radius, depth=width, location=(0, 0, 0), rotation=(0, math.pi / 2, 0))
    obj = bpy.context.active_object
    obj.name = name
    bpy.ops.object.transform_apply(location=False, rotation=True, scale=False)
    obj.data.materials.append(rubber)
    obj.parent = parent
    obj.location = offset
    obj["kx_wheel"] = True
    return obj


# The car, 1.8 m by 4 m, its wheels' centres 0.35 m below its middle (it starts with them just
# clear of the floor and settles onto its springs).
car = chassis("Car", (0, 0, 1.0), (1.8, 4.0, 0.6), material("CarPaint", (0.8, 0.08, 0.08)))
for i, (x, y) in enumerate(((-0.9, 1.4), (0.9, 1.4), (-0.9, -1.4), (0.9, -1.4))):
    wheel(f"CarWheel{i}", car, (x, y, -0.35))

# The cart beside it has one wheel: it stays a plain box and lies on the floor.
cart = chassis("Cart", (3.5, 0, 1.0), (1.8, 4.0, 0.6), material("CartPaint", (0.1, 0.2, 0.85)))
wheel("CartWheel", cart, (0.9, 1.4, -0.35))

# A statue marked as a vehicle on a static body.
chassis("Statue", (-8, 12, 1.0), (1.0, 1.0, 2.0), material("Stone", (0.4, 0.4, 0.4)), body="static")

# A motorbike given three wheels rides on its front and back ones.
bike = chassis("Bike", (-8, 0, 1.0), (0.4, 2.0, 0.5), material("BikePaint", (0.3, 0.3, 0.3)), kind="motorbike",
               mass=200.0)
for i, y in enumerate((0.8, 0.0, -0.8)):
    wheel(f"BikeWheel{i}", bike, (0, y, -0.35), radius=0.3, width=0.12)

# A tank with wheels on its left side only.
tank = chassis("Tank", (-8, -8, 1.0), (2.4, 5.0, 1.0), material("TankPaint", (0.3, 0.32, 0.28)), kind="tracked",
               mass=3000.0)
for i, y in enumerate((1.8, 0.0, -1.8)):
    wheel(f"TankWheel{i}", tank, (-1.2, y, -0.5))

empty("PlayerStart", (-14, 14, 0))["kx_player_start"] = True
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
