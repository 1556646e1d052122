# Makes a level for the scripts' world functions: a template crate with a child and a script, a
# scenario point and a template one, and a barrel model written beside the level. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_world.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, start  # noqa: E402

out = start("level_world.glb")

# The template: kept as data, copied by spawn(); its copy says where it started.
crate = cube("Crate", (0, 10, 0.5))
crate["kx_template"] = True
crate["kx_script"] = "function on_start(self) print('crate started at ' .. tostring(self.position)) end\n"
cube("Lid", (0, 0, 0.6), size=0.5, parent=crate)

# A bench people sit on, and a bench prefab that only copies place.
bench = empty("Bench", (3, 4, 0))
bench["kx_scenario"] = "sit"
bench["kx_scenario_radius"] = 0.8
prefab = empty("BenchPrefab", (-3, 4, 0))
prefab["kx_scenario"] = "sit"
prefab["kx_template"] = True

bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
bpy.context.active_object.name = "Ground"
export(out)

# The barrel model beside the level.
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.mesh.primitive_cylinder_add(radius=0.3, depth=1.0, location=(0, 0, 0.5))
bpy.context.active_object.name = "Barrel"
export(os.path.join(os.path.dirname(out), "barrel.glb"))
