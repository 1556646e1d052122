# A level for holding things still, made the way a game maker exports one from Blender: two red
# cars parked facing down a 10 degree ramp, "Braked" and "HandBraked" (the test's script sets
# their brakes), and on the flat floor beside it the player's start with a crate to carry. Run
# headless:
#   blender -b --factory-startup -P tests/data/make_level_slope.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_slope.glb")

floor(60, material("Concrete", (0.5, 0.5, 0.52), roughness=0.8))

# The ramp falls toward +Y by 10 degrees; its top face's normal leans toward +Y.
tilt = math.radians(-10.0)
normal = (0.0, -math.sin(tilt), math.cos(tilt))
ramp_centre = (0.0, 14.0, 3.0)
ramp = box("Ramp", ramp_centre, (16.0, 16.0, 0.4), material("Asphalt", (0.2, 0.2, 0.22), roughness=0.9))
ramp.rotation_euler = (tilt, 0.0, 0.0)
ramp["kx_body"] = "static"
ramp["kx_shape"] = "box"

paint = material("CarPaint", (0.8, 0.08, 0.08))
rubber = material("Rubber", (0.03, 0.03, 0.03), roughness=0.9)


def car(name, across):
    """A 1,000 kg car of 1.8 m by 4 m on the ramp, its front (+Y) downhill, its four wheel
    children 0.35 m below its middle; it starts just clear of the ramp and settles on its springs."""
    lift = 0.2 + 0.9
    at = tuple(c + n * lift for c, n in zip(ramp_centre, normal))
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=(at[0] + across, at[1], at[2]))
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = (1.8, 4.0, 0.6)
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    obj.rotation_euler = (tilt, 0.0, 0.0)
    obj.data.materials.append(paint)
    obj["kx_body"] = "dynamic"
    obj["kx_shape"] = "box"
    obj["kx_mass"] = 1000.0
    obj["kx_vehicle"] = True
    obj["kx_vehicle_kind"] = "car"
    for i, (x, y) in enumerate(((-0.9, 1.4), (0.9, 1.4), (-0.9, -1.4), (0.9, -1.4))):
        bpy.ops.mesh.primitive_cylinder_add(radius=0.35, depth=0.25, location=(0, 0, 0), rotation=(0, math.pi / 2, 0))
        wheel = bpy.context.active_object
        wheel.name = f"{name}Wheel{i}"
        bpy.ops.object.transform_apply(location=False, rotation=True, scale=False)
        wheel.data.materials.append(rubber)
        wheel.parent = obj
        wheel.location = (x, y, -0.35)
        wheel["kx_wheel"] = True


car("Braked", -4.0)
car("HandBraked", 4.0)

# The player starts on the flat floor, a 10 kg crate in front of it.
empty("PlayerStart", (-12.0, -12.0, 0.0))["kx_player_start"] = True
crate = box("Crate", (-12.0, -9.5, 0.3), (0.6, 0.6, 0.6), material("Wood", (0.55, 0.35, 0.15), roughness=0.7))
crate["kx_body"] = "dynamic"
crate["kx_shape"] = "box"
crate["kx_mass"] = 10.0

light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
