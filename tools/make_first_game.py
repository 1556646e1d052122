# Makes the level of the sample game in examples/first-game the way a game maker would in
# Blender: a floor, a door that opens when the player comes near, three crates that fall, a lamp
# and a sun, a humming sound and the player's start, with the engine's custom properties (the
# "kx_" keys of docs/MAKING_GAMES.md) on them, exported as a glTF binary with the settings the
# engine reads. Also writes the hum as a short WAV file. Run headless:
#   blender -b --factory-startup -P tools/make_first_game.py -- examples/first-game
# then play it from that folder:
#   cd examples/first-game && ../../build/bin/quillmoor
import math
import os
import struct
import sys
import wave

import bpy

game = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else os.path.join("examples", "first-game")
game = os.path.abspath(game)
os.makedirs(os.path.join(game, "levels"), exist_ok=True)
os.makedirs(os.path.join(game, "sounds"), exist_ok=True)

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene


def material(name, color, roughness=0.6):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = roughness
    return m


def box(name, location, size, mat):
    """A cube of that name scaled to size (x, y, z), in the material."""
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = size
    obj.data.materials.append(mat)
    return obj


def lamp(name, kind, energy, location, rotation=(0.0, 0.0, 0.0), color=(1.0, 1.0, 1.0)):
    data = bpy.data.lights.new(name + "Data", type=kind)
    data.energy = energy
    data.color = color
    obj = bpy.data.objects.new(name, data)
    obj.location = location
    obj.rotation_euler = rotation
    scene.collection.objects.link(obj)
    return obj


def empty(name, location):
    obj = bpy.data.objects.new(name, None)
    obj.location = location
    scene.collection.objects.link(obj)
    return obj


# The floor: a mesh is a static body by default; a box collider (kx_shape "box") carries the
# player's character better than the mesh's own triangles.
floor = box("Floor", (0, 0, -0.1), (16, 16, 0.2), material("Concrete", (0.18, 0.18, 0.2), roughness=0.9))
floor["kx_shape"] = "box"

# A wall with a doorway, and the door in it. The door is kinematic: its script moves it and the
# physics world follows. Its script's text goes into kx_script (the engine runs that text, as
# the Blender add-on exports it); kx_script_name "Door (door.lua)" links the file it came from,
# which a developer's run then runs when it has changed since.
stone = material("Stone", (0.3, 0.26, 0.22), roughness=0.8)
for name, location, size in (("WallLeft", (-3.5, 4, 1.5), (5, 0.4, 3)), ("WallRight", (3.5, 4, 1.5), (5, 0.4, 3)),
                             ("Lintel", (0, 4, 2.75), (2, 0.4, 0.5))):
    box(name, location, size, stone)["kx_shape"] = "box"
door = box("Door", (0, 4, 1.25), (1.9, 0.2, 2.5), material("Wood", (0.2, 0.07, 0.03)))
door["kx_body"] = "kinematic"
door["kx_shape"] = "box"
with open(os.path.join(game, "scripts", "door.lua"), encoding="utf-8") as script:
    door["kx_script"] = script.read()
door["kx_script_name"] = "Door (door.lua)"

# Three crates that drop onto the floor and onto each other.
for i, location in enumerate(((-2.0, 0.0, 2.0), (-1.8, 0.1, 3.6), (2.0, -1.0, 1.5))):
    crate = box("Crate%d" % (i + 1), location, (0.8, 0.8, 0.8), material("CrateWood%d" % (i + 1), (0.5, 0.28, 0.08)))
    crate["kx_body"] = "dynamic"
    crate["kx_shape"] = "box"
    crate["kx_mass"] = 15.0

# A warm lamp over the crates and a low sun. Their strengths are Blender's own: the export
# below keeps them ("Raw" lighting mode), as the engine reads them.
lamp("Lamp", "POINT", 250.0, (0.0, 0.0, 3.5), color=(1.0, 0.85, 0.6))["kx_cast_shadows"] = True
lamp("Sun", "SUN", 3.0, (0, 0, 10), rotation=(math.radians(50), 0.0, math.radians(30)))

# A humming machine: an empty that plays a looping sound from its place.
hum = empty("Hum", (2.5, -2.0, 0.5))
hum["kx_sound"] = "../sounds/hum.wav"
hum["kx_sound_loop"] = True
hum["kx_sound_autoplay"] = True
hum["kx_sound_radius"] = 8.0

# The player starts facing the door, out of its reach.
empty("PlayerStart", (0.0, -5.0, 0.0))["kx_player_start"] = True

# Scene keys (Scene Properties > Custom Properties) hold the level's settings.
scene["kx_ambient"] = 0.1
scene["kx_sky_zenith"] = (0.25, 0.4, 0.7)
scene["kx_sky_horizon"] = (0.7, 0.75, 0.8)

# The hum: one second of a 110 Hz tone with its octave, 16-bit mono.
rate = 22050
with wave.open(os.path.join(game, "sounds", "hum.wav"), "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(rate)
    samples = (0.25 * math.sin(2 * math.pi * 110 * t / rate) + 0.1 * math.sin(2 * math.pi * 220 * t / rate)
               for t in range(rate))
    out.writeframes(b"".join(struct.pack("<h", int(s * 32767)) for s in samples))

# The export settings the engine reads: custom properties (Include > Data > Custom Properties),
# lamps (Punctual Lights), Y up, modifiers applied, and lamp strengths as Blender shows them
# (Data > Lighting > Lighting Mode "Raw (Deprecated)"; "Standard" writes physical units).
bpy.ops.export_scene.gltf(
    filepath=os.path.join(game, "levels", "first.glb"),
    export_format="GLB",
    export_extras=True,
    export_lights=True,
    convert_lighting_mode="RAW",
    export_yup=True,
    export_apply=True,
)
