# A level for the grapple and a car's own parts, made the way a game maker exports them from
# Blender. The player starts at the origin facing Blender's +Y, where a static wall "Wall" 8 m wide
# and 4 m high stands with its near face 9.8 m away; the sky above the start is open. 20 m to the
# side stands a red car "Car" on four wheels (its front Blender's +Y) whose children are the lamps
# "Head_Light.L" (a spot of 40 W), "TailLight" (a point lamp of 12 W that casts no shadows) and "Brake-Light" (a point lamp of 8 W), the lamp "Front Headlight" (no
# lamp: its name doesn't start with the word) and "SteeringWheel", a flat ring of 19 cm radius with
# a 1.5 cm tube (the rim 20.5 cm out, its inside 17.5 cm). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_grapple.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_grapple.glb")

floor(80, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))
empty("PlayerStart", (0, 0, 0))["kx_player_start"] = True

wall = box("Wall", (0, 10, 2), (8, 0.4, 4), material("Brick", (0.6, 0.3, 0.2)))
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
wall["kx_body"] = "static"
wall["kx_shape"] = "box"

rubber = material("Rubber", (0.03, 0.03, 0.03), roughness=0.9)
bpy.ops.mesh.primitive_cube_add(size=1.0, location=(20, 0, 1.0))
car = bpy.context.active_object
car.name = "Car"
car.scale = (1.8, 4.0, 0.6)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
car.data.materials.append(material("CarPaint", (0.8, 0.08, 0.08)))
car["kx_body"] = "dynamic"
car["kx_shape"] = "box"
car["kx_mass"] = 1000.0
car["kx_vehicle"] = True
car["kx_vehicle_kind"] = "car"

for i, (x, y) in enumerate(((-0.9, 1.4), (0.9, 1.4), (-0.9, -1.4), (0.9, -1.4))):
    bpy.ops.mesh.primitive_cylinder_add(radius=0.35, depth=0.25, location=(0, 0, 0), rotation=(0, math.pi / 2, 0))
    w = bpy.context.active_object
    w.name = f"CarWheel{i}"
    bpy.ops.object.transform_apply(location=False, rotation=True, scale=False)
    w.data.materials.append(rubber)
    w.parent = car
    w.location = (x, y, -0.35)
    w["kx_wheel"] = True


def lamp(name, kind, energy, offset, shadows=True):
    obj = light(name, kind, energy, rotation=(math.pi / 2, 0, 0))
    obj.parent = car
    obj.location = offset
    obj["kx_cast_shadows"] = shadows
    return obj


lamp("Head_Light.L", "SPOT", 40.0, (-0.6, 2.0, 0.1))
lamp("TailLight", "POINT", 12.0, (0.6, -2.0, 0.1), shadows=False)
lamp("Brake-Light", "POINT", 8.0, (-0.6, -2.0, 0.1))
lamp("Front Headlight", "POINT", 5.0, (0.6, 2.0, 0.1))

bpy.ops.mesh.primitive_torus_add(major_radius=0.19, minor_radius=0.015, major_segments=48, minor_segments=12,
                                 location=(0, 0, 0))
steering = bpy.context.active_object
steering.name = "SteeringWheel"
steering.data.materials.append(rubber)
steering.parent = car
steering.location = (-0.4, 0.6, 0.5)
steering.rotation_euler = (0.35, 0, 0)

export(out)
