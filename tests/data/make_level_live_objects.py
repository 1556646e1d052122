# Makes the level and the two re-exports of the live link's objects run, the way a game maker
# exports them from Blender. The level: a dark room (a floor named Room, no sun, little ambient
# light), a dynamic crate (material "Wood") whose script counts its frames, and an empty named
# Marker. The re-exports: the crate as a sphere, and a new point lamp Lamp2. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_live_objects.py -- FOLDER
# writes FOLDER/live_objects.glb, FOLDER/live_crate_sphere.glb and FOLDER/live_lamp2.glb.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

CRATE_SCRIPT = "function on_update(self, dt) game.crate_ticks = (game.crate_ticks or 0) + 1 end"


def crate_keys(obj):
    obj["kx_body"] = "dynamic"
    obj["kx_mass"] = 5.0
    obj["kx_script"] = CRATE_SCRIPT
    return obj


folder = start(".")
scene = bpy.context.scene
floor(20, material("Floor", (0.6, 0.6, 0.6), roughness=0.9)).name = "Room"
crate_keys(box("Crate", (-2, 0, 0.5), (1, 1, 1), material("Wood", (0.6, 0.4, 0.2))))
empty("Marker", (0, 5, 0))
scene["kx_player"] = "none"
scene["kx_ambient"] = 0.02
scene["kx_sky_zenith"] = [0.01, 0.01, 0.01]
scene["kx_sky_horizon"] = [0.01, 0.01, 0.01]
scene["kx_ground"] = [0.01, 0.01, 0.01]
scene["kx_camera_position"] = [0.0, -10.0, 6.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.0]
export(os.path.join(folder, "live_objects.glb"))

# The crate re-exported as a sphere, in the same material, keys and script.
start(".")
wood = material("Wood", (0.6, 0.4, 0.2))
bpy.ops.mesh.primitive_uv_sphere_add(radius=0.5, segments=16, ring_count=8, location=(-2, 0, 0.5))
sphere = bpy.context.active_object
sphere.name = "Crate"
sphere.data.materials.append(wood)
sphere["kx_shape"] = "sphere"
crate_keys(sphere)
export(os.path.join(folder, "live_crate_sphere.glb"))

# A new lamp over the room's right half.
start(".")
light("Lamp2", "POINT", 800.0, location=(3, 0, 2))
export(os.path.join(folder, "live_lamp2.glb"))
