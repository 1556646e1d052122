# A level for shattering, dents and detachable parts, made the way a game maker exports one from
# Blender: a floor, a wooden crate, and a 1,000 kg car marked damageable whose door on its +x
# side is detachable with a hinge.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_damage.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, floor, material, start  # noqa: E402


def applied(obj):
    """The object with its scale applied to its mesh, so that its children keep their size."""
    bpy.ops.object.select_all(action="DESELECT")
    obj.select_set(True)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    return obj


out = start("level_damage.glb")

floor(30, material("Stone", (0.45, 0.45, 0.47)))
box("Crate", (-4, 0, 0.5), (1.0, 1.0, 1.0), material("Wood", (0.55, 0.35, 0.2), roughness=0.8))
paint = material("Paint", (0.7, 0.1, 0.1), roughness=0.3, metallic=0.6)
car = applied(box("Car", (4, 0, 0.6), (2.0, 4.0, 1.2), paint))
car["kx_body"] = "dynamic"
car["kx_shape"] = "box"
car["kx_mass"] = 1000.0
car["damageable"] = 1
door = applied(box("Door", (5.05, 0, 0.6), (0.1, 1.2, 1.0), paint))
door.parent = car
door.location = (1.05, 0, 0)
door["detachable"] = 400
door["detach_hinge"] = 250

export(out)
