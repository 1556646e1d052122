# Makes the effects level: a floor, a dark wall, "Shard" (a 0.2 m cube kept as a template) and "Thrower", an
# emitter in mesh mode 1.5 m above the floor that throws a burst of 30 shards, which bounce and
# come to rest; the storm preset from 8:30 (its first random strike comes 1.5 s in) with
# precipitation on, and "Watcher", whose script prints when lightning strikes. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_effects.py -- tests/data/level_effects.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

out = start("level_effects.glb")
scene = bpy.context.scene

floor(60, material("Ground", (0.35, 0.33, 0.3), roughness=0.9))
# A dark wall behind, for the pale rain streaks to show against.
box("Wall", (0, 12, 3), (20, 0.5, 6), material("Soot", (0.02, 0.02, 0.02), roughness=1.0))

shard = box("Shard", (20, 20, 5), (0.2, 0.2, 0.2), material("Slate", (0.2, 0.2, 0.25), roughness=0.7))
shard["kx_template"] = True

thrower = empty("Thrower", (0, 0, 1.5))
thrower["kx_particles"] = True
thrower["kx_p_render"] = "mesh"
thrower["kx_p_mesh"] = "Shard"
thrower["kx_p_burst"] = 30
thrower["kx_p_rate"] = 0.0
thrower["kx_p_max"] = 64
thrower["kx_p_life"] = 60.0
thrower["kx_p_life_rand"] = 0.0
thrower["kx_p_speed"] = 2.0
thrower["kx_p_speed_rand"] = 0.3
thrower["kx_p_spread"] = 45.0
thrower["kx_p_gravity"] = 1.0
thrower["kx_p_drag"] = 0.1
thrower["kx_p_collide"] = "bounce"
thrower["kx_p_bounce"] = 0.3
thrower["kx_p_friction"] = 0.4
# The pieces are drawn at the template's mesh size times this, which stays the same over a life.
thrower["kx_p_mesh_scale"] = 0.2
thrower["kx_p_size_start"] = 1.0
thrower["kx_p_size_end"] = 1.0

watcher = empty("Watcher", (0, -4, 0))
watcher["kx_script"] = "function on_lightning() print('level script: lightning') end"

scene["kx_weather"] = True
scene["kx_weather_preset"] = "storm"
scene["kx_time_hour"] = 8.5
scene["kx_precipitation"] = True
scene["kx_camera_position"] = [0.0, -8.0, 1.7]
scene["kx_camera_target"] = [0.0, 0.0, 1.5]
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.4))

export(out)
