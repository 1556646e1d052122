# Makes the level the contact shadows are pictured on, the way a game maker exports one from
# Blender: a white floor with a 0.3 m grey box on it 2.5 m before the camera, and a low sun
# shining from behind the box towards the camera, so the box's short shadow falls on the floor in
# front of it, within the contact shadows' reach. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_contact.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, export, link, material, start  # noqa: E402

out = start("contact.glb")
scene = bpy.context.scene

bpy.ops.mesh.primitive_plane_add(size=12, location=(0, 0, 0))
floor = bpy.context.active_object
floor.name = "Floor"
floor.data.materials.append(material("White", (0.8, 0.8, 0.8), roughness=0.9))

box = cube("Box", (0, 0, 0.15), size=0.3)
box.data.materials.append(material("Grey", (0.5, 0.5, 0.5), roughness=0.9))

# Blender's sun shines along its local -Z: tilted back about X it travels towards -Y (the camera)
# and down, at about 27 degrees above the horizon.
sun_data = bpy.data.lights.new("SunData", type="SUN")
sun_data.energy = 3.0
sun = bpy.data.objects.new("Sun", sun_data)
sun.location = (0, 3, 5)
sun.rotation_euler = (-1.107, 0.0, 0.0)
link(sun)

# No player: the camera alone looks at the box.
scene["kx_player"] = "none"
scene["kx_camera_position"] = [0.0, -2.0, 1.6]
scene["kx_camera_target"] = [0.0, 0.0, 0.0]

export(out)
