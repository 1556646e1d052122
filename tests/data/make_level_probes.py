# Makes the baked light-probe level the way a game maker exports it from Blender: a grey floor and a
# white block under a dim sun, the scene naming probes.kxlp, a 3 x 2 x 3 grid 4 m apart whose
# probes grow redder to the east, greener upwards and bluer to the south, so that the light
# between them tells where it was read. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_probes.py -- tests/data/probes
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpy

from blender_level import box, export, floor, light, material, start  # noqa: E402

folder = start("probes")
os.makedirs(folder, exist_ok=True)

# The probe file, in the engine's axes (Y up): "KXLP", version 1, the counts, the corner, the
# spacing, then nine RGB coefficients a probe, x fastest, then y, then z.
dims, corner, spacing = (3, 2, 3), (-4.0, 0.0, -4.0), 4.0
with open(os.path.join(folder, "probes.kxlp"), "wb") as f:
    f.write(b"KXLP" + struct.pack("<I3i3ff", 1, *dims, *corner, spacing))
    for k in range(dims[2]):
        for j in range(dims[1]):
            for i in range(dims[0]):
                f.write(struct.pack("<3f", 0.5 + i, 0.25 + 2.0 * j, 0.75 + k))
                f.write(struct.pack("<24f", *([0.0] * 24)))

floor(20, material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
box("Block", (0, 0, 0.5), (1, 1, 1), material("White", (0.8, 0.8, 0.8)))
light("Sun", "SUN", 0.5, rotation=(0.6, 0.2, 0.8))

scene = bpy.context.scene
scene["kx_light_probes"] = "probes.kxlp"
scene["kx_camera_position"] = [0.0, -8.0, 4.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.0]
export(os.path.join(folder, "probed.glb"))
