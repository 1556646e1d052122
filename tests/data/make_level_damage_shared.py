# A level for damage shared over the network, made the way a game maker exports one from
# Blender: a floor and a replicated stone wall (a static body) marked damageable with strength
# 50, with a detachable hatch on its -y face that comes off whole.
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_damage_shared.py -- out.glb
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


out = start("level_damage_shared.glb")

stone = material("Stone", (0.45, 0.45, 0.47))
floor(30, stone)
wall = applied(box("Wall", (0, 3, 1), (4.0, 0.3, 2.0), stone))
wall["kx_body"] = "static"
wall["kx_shape"] = "box"
wall["kx_replicate"] = True
wall["damageable"] = 50
hatch = applied(box("Hatch", (1.5, 2.8, 1), (0.6, 0.1, 0.6), material("Iron", (0.3, 0.3, 0.35), metallic=0.8)))
hatch.parent = wall
hatch.location = (1.5, -0.2, 0)
hatch["detachable"] = 300

export(out)
