# Makes the level of the lamps, sounds, sprites and particles scripts reach, into the .glb named
# after "--" (its folder also gets hum.wav and sheet.png). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_lamps.py -- tests/data/level_lamps/level_lamps.glb
#
# "Floor", a grey 30 m plane at z = 0 under a black sky without ambient light; "Spot", a spot lamp 6 m above the
# origin looking straight down (cone 40 degrees); "Lamp", a point lamp at (10, 10, 3); "Sun", a
# sun lamp; "Speaker", a cube at (-6, 6, 1) that loops hum.wav from the start; "Sheet", a sprite
# cut 4 x 2 from sheet.png; "Smoke", a particle emitter; "Crate", a plain cube at (6, -6, 1).
import math
import os
import struct
import sys
import wave
from math import radians

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, link, material, start, write_png  # noqa: E402


def write_hum(path):
    """A quarter of a second of a quiet 220 Hz hum, 16-bit mono at 48 kHz."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 220 * i / 48000)))
                               for i in range(12000)))


def lamp(name, kind, location, rotation=(0, 0, 0), energy=1000.0):
    data = bpy.data.lights.new(name, kind)
    data.energy = energy
    obj = bpy.data.objects.new(name, data)
    obj.location = location
    obj.rotation_euler = rotation
    return link(obj), data


out = start("level_lamps/level_lamps.glb")
folder = os.path.dirname(os.path.abspath(out))
os.makedirs(folder, exist_ok=True)
write_hum(os.path.join(folder, "hum.wav"))
# Eight frames, 2 x 2 pixels each, in a 4 x 2 grid.
write_png(os.path.join(folder, "sheet.png"), 8, 4,
          [v for y in range(4) for x in range(8) for v in (30 * (x // 2 + 4 * (y // 2)), 128, 64, 255)])

world = bpy.data.worlds.new("Black")
world.use_nodes = True
world.node_tree.nodes["Background"].inputs["Color"].default_value = (0, 0, 0, 1)
world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0
bpy.context.scene.world = world
# No sky light or ambient: only the lamps light the floor.
scene = bpy.context.scene
scene["kx_ambient"] = 0.0
for key in ("kx_sky_zenith", "kx_sky_horizon", "kx_ground"):
    scene[key] = [0.0, 0.0, 0.0]

bpy.ops.mesh.primitive_plane_add(size=30, location=(0, 0, 0))
floor = bpy.context.active_object
floor.name = "Floor"
floor.data.materials.append(material("Grey", (0.5, 0.5, 0.5), roughness=0.9))

_, spot = lamp("Spot", "SPOT", (0, 0, 6))
spot.spot_size = radians(40)
spot.spot_blend = 0.1
lamp("Lamp", "POINT", (10, 10, 3), energy=100.0)
_, sun = lamp("Sun", "SUN", (0, 0, 20), energy=1.0)

speaker = cube("Speaker", (-6, 6, 1))
speaker["kx_sound"] = "hum.wav"
speaker["kx_sound_loop"] = True
speaker["kx_sound_autoplay"] = True

sheet = empty("Sheet", (0, 8, 2))
sheet["kx_sprite"] = True
sheet["kx_sprite_image"] = "sheet.png"
sheet["kx_sprite_grid"] = [4, 2]

smoke = empty("Smoke", (-8, -8, 1))
smoke["kx_particles"] = True
smoke["kx_p_max"] = 100

cube("Crate", (6, -6, 1))

export(out)
