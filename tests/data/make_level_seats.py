# Makes the level whose rider the seated-body poser puts in a car and on a motorbike, the way a
# game maker exports a rigged humanoid and two vehicles from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_seats.py -- out.glb
#
# "Car", a static box marked as a car (kx_vehicle_kind "car", kx_vehicle_eye (0, 0, 1.2)) with no
# steering part; "Bike", a static box marked as a motorbike with no grip parts, 6 m to its right.
# Both face Blender's +Y. "Rider", an armature standing beside the car facing +Y, its left hand on
# -X: Hips 1 m up, Spine, Chest, Neck, Head at 1.6 m, the legs, the arms out to the sides at 1.5 m
# and four fingers on each hand (thumb, index, middle, pinky; three bones each). "RiderMesh", a
# box skinned to the hips, makes it a skinned character. No clip plays.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, empty, export, floor, light, material, start  # noqa: E402

out = start("level_seats.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = False

floor(30, material("Concrete", (0.5, 0.5, 0.5), roughness=0.9))
light("Sun", "SUN", 3.0, rotation=(0.3, 0.2, 0.0))


def vehicle(name, location, size, kind, colour):
    obj = cube(name, location)
    obj.scale = size
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    obj.data.materials.append(material(name + "Paint", colour, roughness=0.6))
    obj["kx_body"] = "static"
    obj["kx_shape"] = "box"
    obj["kx_vehicle"] = True
    obj["kx_vehicle_kind"] = kind
    obj["kx_vehicle_eye"] = (0.0, 0.0, 1.2)
    return obj


vehicle("Car", (0, 0, 0.4), (1.6, 3.6, 0.8), "car", (0.8, 0.1, 0.1))
vehicle("Bike", (6, 0, 0.4), (0.3, 1.8, 0.6), "motorbike", (0.1, 0.2, 0.8))

data = bpy.data.armatures.new("RiderRig")
rider = bpy.data.objects.new("Rider", data)
scene.collection.objects.link(rider)
rider.location = (2.5, 0, 0)
bpy.context.view_layer.objects.active = rider
bpy.ops.object.mode_set(mode="EDIT")


def bone(name, head, tail, parent=None):
    b = data.edit_bones.new(name)
    b.head, b.tail = head, tail
    if parent:
        b.parent = data.edit_bones[parent]
        b.use_connect = False
    return name


bone("Hips", (0, 0, 1.0), (0, 0, 1.2))
bone("Spine", (0, 0, 1.2), (0, 0, 1.4), "Hips")
bone("Chest", (0, 0, 1.4), (0, 0, 1.55), "Spine")
bone("Neck", (0, 0, 1.55), (0, 0, 1.6), "Chest")
bone("Head", (0, 0, 1.6), (0, 0, 1.8), "Neck")
for side, x in (("Left", -1.0), ("Right", 1.0)):
    bone(side + "UpLeg", (0.1 * x, 0, 0.95), (0.1 * x, 0.01, 0.5), "Hips")
    bone(side + "Leg", (0.1 * x, 0.01, 0.5), (0.1 * x, 0, 0.08), side + "UpLeg")
    bone(side + "Foot", (0.1 * x, 0, 0.08), (0.1 * x, 0.15, 0.02), side + "Leg")
    bone(side + "Arm", (0.2 * x, 0, 1.5), (0.48 * x, -0.01, 1.5), "Chest")
    bone(side + "ForeArm", (0.48 * x, -0.01, 1.5), (0.73 * x, 0, 1.5), side + "Arm")
    bone(side + "Hand", (0.73 * x, 0, 1.5), (0.83 * x, 0, 1.5), side + "ForeArm")
    # Fingers point along the arm; the thumb sits forward (+Y), the pinky back.
    for finger, (reach, y) in (("Thumb", (0.02, 0.04)), ("Index", (0.09, 0.025)), ("Middle", (0.095, 0.0)),
                               ("Pinky", (0.08, -0.04))):
        parent = side + "Hand"
        start_x = 0.73 + reach
        for i, length in enumerate((0.035, 0.028, 0.02)):
            name = f"{side}Hand{finger}{i + 1}"
            bone(name, (start_x * x, y, 1.5), ((start_x + length) * x, y, 1.5), parent)
            parent, start_x = name, start_x + length
bpy.ops.object.mode_set(mode="OBJECT")

mesh = cube("RiderMesh", (2.5, 0, 1.1))
mesh.scale = (0.3, 0.2, 0.2)
bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
mesh.data.materials.append(material("Orange", (0.9, 0.4, 0.05), roughness=0.7))
hips = mesh.vertex_groups.new(name="Hips")
hips.add([v.index for v in mesh.data.vertices], 1.0, "REPLACE")
mesh.parent = rider
mesh.location = (0, 0, 1.1)
mesh.modifiers.new("Skin", "ARMATURE").object = rider
mesh["kx_body"] = "none"

empty("PlayerStart", (0, -8, 0))["kx_player_start"] = True

export(out)
