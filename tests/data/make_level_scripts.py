# Makes a level with scripted objects, the way a game maker exports one from Blender with the
# engine's custom properties. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_scripts.py -- out.glb
# The door carries the text it had at export time; its file scripts/door.lua beside the level
# was edited afterwards, so a developer's run runs the file.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, export, start  # noqa: E402

out = start("level_scripts.glb")


bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
bpy.context.active_object.name = "Ground"

# Objects that say hello from on_start, with self bound to their Entity.
for name, x in (("Crate", 2.0), ("Barrel", 4.0)):
    obj = cube(name, (x, 0, 0.5))
    obj["kx_script"] = "function on_start(self)\n    print('hello from ' .. tostring(self))\nend\n"

# The door as exported: its file was edited since.
door = cube("Door", (-3, 0, 1), size=2)
door["kx_script"] = "function on_start(self)\n    print('door, the copy inside the level')\nend\n"
door["kx_script_name"] = "Door (door.lua)"

# A script that doesn't compile: reported, and the others still run.
broken = cube("Broken", (0, 3, 0.5))
broken["kx_script"] = "function on_start(self\n    print('never')\nend\n"

# A template's script starts only with a copy of it.
spare = cube("Spare", (0, -3, 0.5))
spare["kx_template"] = True
spare["kx_script"] = "print('a template never runs')\n"

bpy.context.scene["kx_scene_script"] = "print('the level begins')\n"
bpy.context.scene["kx_scene_script_name"] = "level_scene.lua"

export(out)
