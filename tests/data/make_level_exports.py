# Makes one small level and exports it four times, into the folder named after "--", as a game
# maker might with the export settings the docs warn about:
#   blender -b --factory-startup -P tests/data/make_level_exports.py -- OUT_FOLDER
#
# "Floor", a 10 m plane at z = 0; "Crate", a dynamic cube at (0, 0, 2); "Start", the player's
# start at (0, -3, 0); "Lamp", a 200 W point
# lamp at (2, 2, 3); "Spot", a 150 W spot lamp at (-2, 2, 3); "Sun", a sun of strength 3.
#   raw.glb       the settings the docs give (Lighting Mode "Raw", +Y Up, Custom Properties);
#   standard.glb  Lighting Mode "Standard" (Blender's default): the lamps in candela;
#   zup.glb       +Y Up off: Blender's Z-up axes as they are;
#   noprops.glb   Custom Properties off: no kx_ key travels.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, link, material, start, floor  # noqa: E402

folder = start("level_exports")
os.makedirs(folder, exist_ok=True)

grey = material("Grey", (0.5, 0.5, 0.5))
floor(10.0, grey)["kx_shape"] = "box"
crate = cube("Crate", (0.0, 0.0, 2.0))
crate["kx_body"] = "dynamic"
crate["kx_mass"] = 5.0
start = bpy.data.objects.new("Start", None)
start.location = (0.0, -3.0, 0.0)
start["kx_player_start"] = True
link(start)

for name, kind, energy, location in (("Lamp", "POINT", 200.0, (2, 2, 3)), ("Spot", "SPOT", 150.0, (-2, 2, 3)),
                                     ("Sun", "SUN", 3.0, (0, 0, 10))):
    data = bpy.data.lights.new(name, kind)
    data.energy = energy
    lamp = bpy.data.objects.new(name, data)
    lamp.location = location
    link(lamp)

for file, lighting, yup, extras in (("raw.glb", "RAW", True, True), ("standard.glb", "SPEC", True, True),
                                    ("zup.glb", "RAW", False, True), ("noprops.glb", "RAW", True, False)):
    bpy.ops.export_scene.gltf(filepath=os.path.join(folder, file), export_format="GLB", export_extras=extras,
                              export_lights=True, convert_lighting_mode=lighting, export_apply=True,
                              export_yup=yup)
