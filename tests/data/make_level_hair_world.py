# A level where hair meets the level's colliders and follows a skin, made the way a game maker
# exports one from Blender:
#   "Tuft", a grey ball (sphere collider) of 0.15 m radius 1 m up and 4 m ahead, whose 48 hair
#   strands of 0.6 m grow sideways from its equator, limp; they fall onto a "Rock" (a convex
#   collider, a squashed icosphere 0.45 m to its right) and a "Ledge" (a mesh collider, a slab
#   whose top is 0.65 m up, 0.5 m to its left), beside the floor's own mesh.
#   "Tail", a 0.3 m box 2 m to the right, skinned to the one bone "Swing" of the armature "Rig"
#   (its head 1.3 m up, 0.3 m above the box's centre), which swings it 0.6 rad to either side and
#   back over two seconds (kx_autoplay); 8 strands of 0.3 m grow from its corners and follow the
#   skin (kx_hair_skinned).
# Run headless:
#   blender -b --factory-startup -P tests/data/make_level_hair_world.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import bake_hair, box, cube, edit_bone, export, floor, light, material, start  # noqa: E402

out = start("level_hair_world.glb")
scene = bpy.context.scene
scene["kx_autoplay"] = True
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 48


def grow(obj, count, length, steps, group=None):
    """A hair particle system on the object: `count` strands of `length` from its vertices."""
    obj.modifiers.new("Groom", "PARTICLE_SYSTEM")
    system = obj.particle_systems[-1]
    if group:
        system.vertex_group_density = group
    settings = system.settings
    settings.type = "HAIR"
    settings.count = count
    settings.hair_length = length
    settings.hair_step = steps
    settings.emit_from = "VERT"
    settings.use_emit_random = False



floor(20, material("Concrete", (0.5, 0.5, 0.52)))
light("Sun", "SUN", 3.0, rotation=(0.6, 0.2, 0.0))

bpy.ops.mesh.primitive_uv_sphere_add(segments=48, ring_count=16, radius=0.15, location=(0, 4, 1.0))
tuft = bpy.context.active_object
tuft.name = "Tuft"
tuft.data.materials.append(material("Grey", (0.4, 0.4, 0.4), roughness=0.8))
tuft["kx_body"] = "static"
tuft["kx_shape"] = "sphere"
equator = tuft.vertex_groups.new(name="Equator")
equator.add([v.index for v in tuft.data.vertices if abs(v.co.z) < 1e-4], 1.0, "REPLACE")
grow(tuft, 48, 0.6, 9, "Equator")
bake_hair(tuft)
tuft["kx_hair_color"] = [0.05, 0.8, 0.1]
tuft["kx_hair_width"] = 0.01
tuft["kx_hair_stiffness"] = 0.02
tuft["kx_hair_simulated"] = 1.0

bpy.ops.mesh.primitive_ico_sphere_add(subdivisions=1, radius=0.2, location=(0.45, 4, 0.7))
rock = bpy.context.active_object
rock.name = "Rock"
rock.scale = (1.0, 1.0, 0.6)
rock.data.materials.append(material("Brown", (0.4, 0.25, 0.1)))
rock["kx_body"] = "static"
rock["kx_shape"] = "convex"

ledge = box("Ledge", (-0.5, 4, 0.6), (0.5, 0.6, 0.1), material("Blue", (0.1, 0.1, 0.8)))
ledge["kx_body"] = "static"
ledge["kx_shape"] = "mesh"

data = bpy.data.armatures.new("RigData")
rig = bpy.data.objects.new("Rig", data)
scene.collection.objects.link(rig)
bpy.context.view_layer.objects.active = rig
bpy.ops.object.mode_set(mode="EDIT")
edit_bone(data, "Swing", (2, 4, 1.3), (2, 4, 1.6))
bpy.ops.object.mode_set(mode="OBJECT")
rig.animation_data_create()
rig.animation_data.action = bpy.data.actions.new("Sway")
swing = rig.pose.bones["Swing"]
swing.rotation_mode = "XYZ"
for frame, angle in ((0, 0.0), (12, 0.6), (24, 0.0), (36, -0.6), (48, 0.0)):
    swing.rotation_euler = (angle, 0.0, 0.0)
    swing.keyframe_insert("rotation_euler", frame=frame)
swing.rotation_euler = (0.0, 0.0, 0.0)

tail = cube("Tail", (2, 4, 1.0), size=0.3)
# Its vertices where they stand, its origin on the armature's: the strands' points are then in
# the space the exporter writes a skinned mesh's vertices in.
bpy.ops.object.transform_apply(location=True, rotation=False, scale=False)
tail.data.materials.append(material("Red", (0.9, 0.05, 0.05)))
group = tail.vertex_groups.new(name="Swing")
group.add([v.index for v in tail.data.vertices], 1.0, "REPLACE")
tail.parent = rig
tail.modifiers.new("Skin", "ARMATURE").object = rig
tail["kx_body"] = "none"
grow(tail, 8, 0.3, 5)
bake_hair(tail)
tail["kx_hair_skinned"] = True
tail["kx_hair_color"] = [0.9, 0.8, 0.1]

scene.frame_set(0)
export(out)
