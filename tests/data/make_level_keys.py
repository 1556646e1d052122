# Makes a level with the engine's gameplay keys the way a game maker exports one from Blender:
# a drivable car with four wheels, a looping sound, a reverb zone, a particle emitter, a camera,
# a misspelt joint, two sprites naming a missing picture, and two kx_virtual meshes of 248 and
# 247 triangles. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_keys.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, link, start  # noqa: E402

out = start("level_keys.glb")

scene = bpy.context.scene


def triangle_strip(name, location, triangles):
    # A flat strip of `triangles` separate-cornered triangles along X, two per unit square.
    verts, faces = [], []
    columns = (triangles + 1) // 2
    for x in range(columns + 1):
        verts += [(x * 0.1, 0.0, 0.0), (x * 0.1, 0.1, 0.0)]
    for t in range(triangles):
        q = t // 2
        a, b, c, d = 2 * q, 2 * q + 2, 2 * q + 3, 2 * q + 1
        faces.append((a, b, c) if t % 2 == 0 else (a, c, d))
    mesh = bpy.data.meshes.new(name + "Mesh")
    mesh.from_pydata(verts, [], faces)
    mesh.update()
    obj = bpy.data.objects.new(name, mesh)
    obj.location = location
    return link(obj)


# The ground.
bpy.ops.mesh.primitive_plane_add(size=40, location=(0, 0, 0))
bpy.context.active_object.name = "Ground"

# A drivable car with four wheels; the wheels get no bodies of their own.
car = cube("Car", (0, 0, 1), size=2)
car["kx_body"] = "dynamic"
car["kx_mass"] = 1200.0
car["kx_vehicle"] = True
car["kx_vehicle_kind"] = "car"
car["kx_vehicle_drivable"] = 1
car["kx_vehicle_torque"] = 800.0
car["kx_vehicle_top_speed"] = 3.0
car["kx_vehicle_eye"] = [0.0, -0.3, 1.4]
car["kx_vehicle_route"] = [0.0, 0.0, 0.0, 20.0, 0.0, 0.0, 5.0]
for i, (x, y) in enumerate([(-1, 1.2), (1, 1.2), (-1, -1.2), (1, -1.2)]):
    bpy.ops.mesh.primitive_cylinder_add(radius=0.4, depth=0.3, location=(x, y, -0.6), rotation=(0, 1.5708, 0))
    wheel = bpy.context.active_object
    wheel.name = "Wheel%d" % i
    wheel.parent = car
    wheel["kx_wheel"] = True

# A looping ambient sound that isn't positional, and a spatial one given by a cue.
wind = empty("Wind", (5, 0, 2))
wind["kx_sound"] = "sounds/wind.ogg"
wind["kx_sound_loop"] = True
wind["kx_sound_spatial"] = False
wind["kx_sound_volume"] = 0.4
wind["kx_sound_doppler"] = -2.0
birds = empty("Birds", (-5, 0, 4))
birds["kx_sound_cue"] = "birds"

# A reverb zone given as a property group; its mesh only shows the extent.
hall = cube("Hall", (0, 10, 2), size=4)
hall["kx_reverb"] = {"preset": "hall", "min": [-2.0, -3.0, -1.0], "max": [2.0, 3.0, 1.0], "blend": 1.5}

# A particle emitter.
fire = empty("Fire", (3, -3, 0))
fire["kx_particles"] = True
fire["kx_p_rate"] = 40.0
fire["kx_p_max"] = 500
fire["kx_p_box"] = [1.0, 2.0, 3.0]
fire["kx_p_color_start"] = [1.0, 0.5, 0.1, 1.0]
fire["kx_p_color_curve"] = [1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 9.0]
fire["kx_p_shape"] = "sphere"
fire["kx_p_lit"] = False
fire["kx_p_fluid_iterations"] = 50

# A camera on a dolly path.
rail = empty("Rail", (0, -10, 3))
rail["kx_vcam"] = "dolly"
rail["kx_vcam_path"] = [0.0, 0.0, 0.0, 1.0, 2.0, 3.0, 7.0]
rail["kx_vcam_follow"] = "Car"

# A joint whose kind is misspelt.
gate = cube("Gate", (-8, 0, 1))
gate["kx_joint"] = "Hinge"
gate["kx_joint_a"] = "Gate"

# Two sprites naming the same missing picture.
for i in range(2):
    sign = empty("Sign%d" % i, (8, i * 2, 1))
    sign["kx_sprite"] = True
    sign["kx_sprite_image"] = "missing_sign.png"
    sign["kx_sprite_grid"] = [4.7, 0.0]

# Virtual geometry: the smallest mesh that is clustered and one triangle fewer.
triangle_strip("Statue", (0, 20, 0), 248)["kx_virtual"] = True
triangle_strip("Bust", (0, 22, 0), 247)["kx_virtual"] = True

export(out, lights=False)
