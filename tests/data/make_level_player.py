# The player's walking level, into the folder given after "--". Run headless:
#   blender -b --factory-startup -P tests/data/make_level_player.py -- tests/data/player
#
# level.glb: a 60 m grey floor (a slab 0.5 m thick with a box collider), a sun, the player start at the origin (upright, so the player
# faces the modelling tool's +Y) and a red pillar 1 m wide and 3 m tall 14 m ahead of it.
# level_third.glb: the same with kx_player_view "third".
# level_orbit.glb: the walking level with an empty "Director" carrying kx_vcam "orbit" and no follow
# name (it follows the player); level_orbit_driving.glb: the same camera tied to the "driving" state.
# idle_run.glb: a body whose only clips are "Idle" and "Run" (a box that bobs and leans).
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, light, material, start  # noqa: E402

folder = start("player")
os.makedirs(folder, exist_ok=True)


def level():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    # A slab with a box collider: the character stands on its top face.
    slab = box("Floor", (0, 0, -0.25), (60, 60, 0.5), material("Concrete", (0.45, 0.45, 0.47), roughness=0.9))
    slab["kx_shape"] = "box"
    box("Pillar", (0, 14, 1.5), (1.0, 1.0, 3.0), material("Red", (0.85, 0.04, 0.03), roughness=0.8))
    start_point = empty("PlayerStart", (0, 0, 0))
    start_point["kx_player_start"] = True
    light("Sun", "SUN", 3.0, rotation=(0.7, 0.1, 0.5))


level()
export(os.path.join(folder, "level.glb"))
bpy.context.scene["kx_player_view"] = "third"
export(os.path.join(folder, "level_third.glb"))
del bpy.context.scene["kx_player_view"]
director = empty("Director", (0, -4, 2))
director["kx_vcam"] = "orbit"
export(os.path.join(folder, "level_orbit.glb"))
director["kx_vcam_state"] = "driving"
export(os.path.join(folder, "level_orbit_driving.glb"))

# A body of its own clips: a box whose "Idle" bobs and "Run" leans.
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.fps = 24
body = box("Body", (0, 0, 0.9), (0.5, 0.3, 1.8), material("Cloth", (0.2, 0.6, 0.2)))
body.animation_data_create()
for name, keys in (("Idle", [(1, 0.9), (24, 0.95), (48, 0.9)]), ("Run", [(1, 0.9), (12, 1.0), (24, 0.9)])):
    action = bpy.data.actions.new(name)
    body.animation_data.action = action
    for frame, z in keys:
        body.location = (0, 0, z)
        body.keyframe_insert(data_path="location", frame=frame)
    track = body.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 1, action)
    body.animation_data.action = None
body.location = (0, 0, 0.9)
export(os.path.join(folder, "idle_run.glb"), lights=False)
