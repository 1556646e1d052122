# Makes the frame-time benchmark's particles level: a floor and 50 emitters on a 10 x 5 grid
# before the camera, the first 40 alpha-blended (unlit) and the last 10 additive, each keeping
# 2,500 particles alive (1,250 a second, lives of 2 s, 0.25 m across). frame_bench.py gives Godot
# the same emitters (PARTICLE_EMITTERS there). Run headless:
#   blender -b --factory-startup -P bench/frame/make_particles_level.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from blender_level import empty, export, floor, light, material, start  # noqa: E402

out = start("level_frame_particles.glb")
scene = bpy.context.scene
scene["kx_player"] = "none"
floor(60, material("Concrete", (0.5, 0.5, 0.52), roughness=0.9))
light("Sun", "SUN", 2.0, rotation=(0.6, 0.2, 0.4))
for i in range(50):
    x, row = i % 10, i // 10
    # Blender's axes: x across, y away from the camera, z up.
    e = empty(f"Emitter{i}", ((x - 4.5) * 2.0, row * 3.0 - 4.0, 0.5))
    e["kx_particles"] = True
    e["kx_p_rate"] = 1250.0
    e["kx_p_max"] = 2500
    e["kx_p_life"] = 2.0
    e["kx_p_life_rand"] = 0.0
    e["kx_p_speed"] = 1.5
    e["kx_p_speed_rand"] = 0.0
    e["kx_p_spread"] = 25.0
    e["kx_p_size_start"] = 0.25
    e["kx_p_size_end"] = 0.25
    e["kx_p_drag"] = 0.0
    additive = i >= 40
    e["kx_p_additive"] = additive
    e["kx_p_lit"] = False
    e["kx_p_color_start"] = [1.0, 0.5, 0.2, 0.6] if additive else [0.4, 0.6, 0.9, 0.5]
    e["kx_p_color_end"] = e["kx_p_color_start"]
export(out)
