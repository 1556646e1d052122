# Makes the fluid levels into the folder named after "--" (default tests/data/level_fluids).
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_fluids.py -- tests/data/level_fluids
#
# Each level: a light grey floor under a sun and a sky, the camera 2 m from the middle of an open 1 m
# container standing on the floor (the emitter's own box, with no walls drawn), its eye at the
# container's middle height:
#   pour.glb   "Water", a blue fluid emitter of 5 cm spacing in the middle of the container, born
#              as 2,000 particles (a block of 20 x 10 x 10) that fall and spread over its floor;
#   none.glb   the same object without kx_particles (the empty stage);
#   basin.glb  a game maker's basin: an open box of four 0.1 m walls 0.4 m high on a floor of
#              dark and light stripes 0.1 m wide running across the view, a clear blue "Water" fluid
#              poured into it and settling, seen from above the front wall at 1.6 m;
#   dry.glb    the same basin without kx_particles.
#   coupling.glb  "Water" poured into the container, walled like the basin (0.6 m high), over a
#              static "Ramp" (a slab tilted across it),
#              2,000 particles
#              with its collision on, and a light wooden "Crate" (a 0.2 m dynamic box of 1 kg)
#              lying on the container's floor under the water; the fluid drawn as drops.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402


def stage(floor_name, sun_angles):
    """The empty stage: a grey floor under a sun and a sky, no player, no bloom."""
    start("level_fluids")
    scene = bpy.context.scene
    world = bpy.data.worlds.new("Sky")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.5, 0.55, 0.6, 1)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 1.0
    scene.world = world
    scene["kx_bloom"] = 0.0
    scene["kx_player"] = "none"
    floor(20.0, material(floor_name, (0.5, 0.5, 0.5), roughness=1.0))
    light("Sun", "SUN", 3.0, (0, 0, 5), sun_angles)
    return scene


def water(at, particles, count, box_half, colour):
    """ "Water": a fluid emitter of 5 cm spacing born as `count` particles in an open 1 m container."""
    emitter = empty("Water", at)
    if particles:
        emitter["kx_particles"] = True
    emitter["kx_p_fluid"] = True
    emitter["kx_p_fluid_spacing"] = 0.05
    emitter["kx_p_burst"] = count
    emitter["kx_p_rate"] = 0.0
    emitter["kx_p_max"] = count
    emitter["kx_p_box"] = box_half
    emitter["kx_p_container"] = [0.5, 0.5, 0.5]
    emitter["kx_p_container_open"] = True
    emitter["kx_p_gravity"] = 1.0
    emitter["kx_p_drag"] = 2.0
    emitter["kx_p_fluid_viscosity"] = 0.1
    emitter["kx_p_speed"] = 0.0
    emitter["kx_p_color_start"] = colour
    emitter["kx_p_color_end"] = colour
    emitter["kx_p_additive"] = False
    emitter["kx_p_lit"] = False
    emitter["kx_p_size_start"] = 0.1
    emitter["kx_p_size_end"] = 0.1


def level(particles):
    scene = stage("Floor", (0.6, 0.2, 0.3))
    water((0, 0, 0.5), particles, 2000, [0.5, 0.25, 0.25], [0.1, 0.3, 0.9, 1.0])
    scene["kx_camera_position"] = [0.0, -2.0, 0.5]
    scene["kx_camera_target"] = [0.0, 0.0, 0.5]


def basin(particles):
    scene = stage("Ground", (0.3, 0.1, 0.3))
    dark, pale = material("Dark", (0.05, 0.05, 0.05), roughness=1.0), material("Pale", (0.9, 0.9, 0.9), roughness=1.0)
    for i in range(10):
        box(f"Stripe{i}", (0, -0.45 + 0.1 * i, 0.005), (1.0, 0.1, 0.01), dark if i % 2 else pale)
    wall = material("Wall", (0.6, 0.45, 0.3), roughness=0.8)
    for name, at, size in (("WallFront", (0, -0.55, 0.2), (1.2, 0.1, 0.4)), ("WallBack", (0, 0.55, 0.2), (1.2, 0.1, 0.4)),
                           ("WallLeft", (-0.55, 0, 0.2), (0.1, 1.0, 0.4)), ("WallRight", (0.55, 0, 0.2), (0.1, 1.0, 0.4))):
        box(name, at, size, wall)
    water((0, 0, 0.51), particles, 1000, [0.45, 0.45, 0.06], [0.2, 0.5, 0.95, 0.3])
    scene["kx_camera_position"] = [0.0, -1.3, 1.6]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]


def coupling():
    scene = stage("Floor", (0.6, 0.2, 0.3))
    ramp = box("Ramp", (0, 0.1, 0.15), (0.9, 0.5, 0.06), material("Ramp", (0.5, 0.4, 0.3), roughness=0.9))
    ramp.rotation_euler = (0.4, 0, 0)
    ramp["kx_body"] = "static"
    wall = material("Wall", (0.6, 0.45, 0.3), roughness=0.8)
    for name, at, size in (("WallFront", (0, -0.55, 0.3), (1.2, 0.1, 0.6)), ("WallBack", (0, 0.55, 0.3), (1.2, 0.1, 0.6)),
                           ("WallLeft", (-0.55, 0, 0.3), (0.1, 1.0, 0.6)), ("WallRight", (0.55, 0, 0.3), (0.1, 1.0, 0.6))):
        box(name, at, size, wall)["kx_body"] = "static"
    crate = box("Crate", (0.2, -0.3, 0.1), (0.2, 0.2, 0.2), material("Wood", (0.7, 0.5, 0.2), roughness=0.8))
    crate["kx_body"] = "dynamic"
    crate["kx_shape"] = "box"
    crate["kx_mass"] = 1.0
    water((0, 0, 0.5), True, 2000, [0.45, 0.45, 0.15], [0.1, 0.3, 0.9, 1.0])
    bpy.data.objects["Water"]["kx_p_fluid_collide"] = True
    bpy.data.objects["Water"]["kx_p_fluid_surface"] = False   # drawn as drops: the runs look at the bodies
    scene["kx_camera_position"] = [0.0, -2.0, 0.5]
    scene["kx_camera_target"] = [0.0, 0.0, 0.5]


folder = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else "level_fluids"
os.makedirs(folder, exist_ok=True)
for name, particles in (("pour", True), ("none", False)):
    level(particles)
    export(os.path.join(folder, name + ".glb"))
for name, particles in (("basin", True), ("dry", False)):
    basin(particles)
    export(os.path.join(folder, name + ".glb"))
coupling()
export(os.path.join(folder, "coupling.glb"))
