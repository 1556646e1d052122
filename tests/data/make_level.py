# Makes a small level the way a game maker exports one from Blender, with the engine's custom
# properties. Run headless:
#   blender -b --factory-startup -P tests/data/make_level.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import empty, export, link, start  # noqa: E402

# An empty scene.
out = start("level.glb")
scene = bpy.context.scene


def material(name, color, roughness=0.5, metallic=0.0):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    return m


def mesh_object(name, kind, location, size=1.0, mat=None, parent=None):
    if kind == "cube":
        bpy.ops.mesh.primitive_cube_add(size=size, location=location)
    elif kind == "sphere":
        bpy.ops.mesh.primitive_uv_sphere_add(radius=size * 0.5, segments=16, ring_count=8, location=location)
    else:
        bpy.ops.mesh.primitive_plane_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    if mat is not None:
        obj.data.materials.append(mat)
    if parent is not None:
        obj.parent = parent
    return obj


grey = material("Concrete", (0.5, 0.5, 0.52), roughness=0.9)
wood = material("Wood", (0.6, 0.4, 0.2), roughness=0.7)
steel = material("Steel", (0.9, 0.9, 0.9), roughness=0.3, metallic=1.0)

# Ground: a mesh with no keys is a static mesh body.
mesh_object("Ground", "plane", (0, 0, 0), size=20, mat=grey)

# A dynamic crate with a box shape and a script-visible property, and a child decoration.
crate = mesh_object("Crate", "cube", (2, 3, 0.5), mat=wood)
crate["kx_body"] = "dynamic"
crate["kx_shape"] = "box"
crate["kx_mass"] = 20.0
crate["door"] = 2
crate["kx_script"] = "function on_start() end"
lid = mesh_object("Crate_Lid", "cube", (0, 0, 0.6), size=0.2, mat=wood, parent=crate)
lid["kx_cast_shadows"] = False
lid["kx_body"] = "none"

# A bouncing ball: flags given as numbers, as Blender's integer properties are.
ball = mesh_object("Ball", "sphere", (-2, 1, 2), mat=steel)
ball["kx_body"] = "dynamic"
ball["kx_shape"] = "sphere"
ball["kx_restitution"] = 0.5
ball["kx_grabbable"] = 0
# It bobs: one animation.
ball.keyframe_insert(data_path="location", frame=1)
ball.location.z = 3.0
ball.keyframe_insert(data_path="location", frame=30)
ball.location.z = 2.0

# A trigger volume: invisible and shadowless unless it says otherwise.
trigger = mesh_object("Trigger", "cube", (0, -4, 1), size=2)
trigger["kx_body"] = "trigger"

# A point lamp and a sun.
lamp_data = bpy.data.lights.new("LampData", type="POINT")
lamp_data.energy = 500.0
lamp_data.color = (1.0, 0.8, 0.6)
lamp = bpy.data.objects.new("Lamp", lamp_data)
lamp.location = (0, 0, 3)
lamp["kx_cast_shadows"] = 0
link(lamp)

sun_data = bpy.data.lights.new("SunData", type="SUN")
sun_data.energy = 3.0
sun = bpy.data.objects.new("Sun", sun_data)
sun.location = (0, 0, 10)
sun["kx_sun_angle"] = 0.5
link(sun)

# An area light made from keys on an empty.
panel = empty("Panel", (4, 0, 2))
panel["kx_area_power"] = 25.0
panel["kx_area_size"] = [2.0, 1.0]
panel["kx_area_shape"] = "disk"
panel["kx_area_range"] = -5.0

# The player start, given as a number.
start = empty("PlayerStart", (0, -8, 0))
start["kx_player_start"] = 1

# A template whose child doesn't say so.
template = empty("Spawner", (6, 6, 0))
template["kx_template"] = True
mesh_object("Spawner_Box", "cube", (0, 0, 0.5), parent=template)

# A data layer marking a subtree.
room = empty("Room", (-6, 6, 0))
room["kx_layer"] = "Props"
mesh_object("Room_Chair", "cube", (0, 0, 0.5), size=0.5, mat=wood, parent=room)

export(out)
