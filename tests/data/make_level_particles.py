# Makes the particle levels into the folder named after "--" (default tests/data/level_particles).
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_particles.py -- tests/data/level_particles
#
# Each level: a near-black wall 5 m before the camera, no sky light, and "Fire", an orange emitter
# 3 m before the camera at eye height (a burst of 400, then 400 a second, lives of 2.5 s):
#   glow.glb     additive, rising slowly;
#   blend.glb    the same, alpha-blended and unlit (the level has no light to light it);
#   none.glb     the same object without kx_particles;
#   bounce.glb   additive, falling under gravity onto a floor 0.6 m high, bouncing;
#   die.glb      the same, dying where it meets that floor.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, material, start  # noqa: E402


def level(name, particles=True, additive=True, collide=None):
    start("level_particles")
    scene = bpy.context.scene
    world = bpy.data.worlds.new("Black")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (0, 0, 0, 1)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0
    scene.world = world
    scene["kx_ambient"] = 0.0
    for key in ("kx_sky_zenith", "kx_sky_horizon", "kx_ground"):
        scene[key] = [0.0, 0.0, 0.0]
    scene["kx_bloom"] = 0.0
    box("Wall", (0, 2, 1.5), (8, 0.2, 6), material("Black", (0.02, 0.02, 0.02), roughness=1.0))
    fire = empty("Fire", (0, 0, 1.5))
    if particles:
        fire["kx_particles"] = True
    fire["kx_p_burst"] = 400
    fire["kx_p_rate"] = 400.0
    fire["kx_p_life"] = 2.5
    fire["kx_p_life_rand"] = 0.0
    fire["kx_p_max"] = 2000
    fire["kx_p_color_start"] = [1.0, 0.45, 0.1, 1.0]
    fire["kx_p_color_end"] = [1.0, 0.3, 0.05, 0.6]
    fire["kx_p_additive"] = additive
    fire["kx_p_lit"] = False
    fire["kx_p_size_start"] = 0.08
    fire["kx_p_size_end"] = 0.08
    fire["kx_p_spread"] = 20.0
    if collide is None:
        fire["kx_p_speed"] = 0.5
        fire["kx_p_gravity"] = 0.0
    else:
        fire["kx_p_speed"] = 0.3
        fire["kx_p_gravity"] = 1.0
        fire["kx_p_drag"] = 0.0
        fire["kx_p_collide"] = collide
        fire["kx_p_floor"] = 0.6
        fire["kx_p_bounce"] = 0.5
    scene["kx_camera_position"] = [0.0, -3.0, 1.5]
    scene["kx_camera_target"] = [0.0, 0.0, 1.5]
    return name


folder = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else "level_particles"
os.makedirs(folder, exist_ok=True)
for name, kwargs in (("glow", {}), ("blend", {"additive": False}), ("none", {"particles": False}),
                     ("bounce", {"collide": "bounce"}), ("die", {"collide": "die"})):
    level(name, **kwargs)
    export(os.path.join(folder, name + ".glb"), lights=False)
