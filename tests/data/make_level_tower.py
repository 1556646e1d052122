# Makes the small lit level the renderers' pictures are checked on, the way a game maker exports
# one from Blender: a grey floor, a tall red tower, green, blue and yellow blocks, a sun and a
# point lamp. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_tower.py -- out.glb [grading.png] [--glossy] [--dof] [--above] [--mild] [--night]
# With a second argument the level names that picture as its colour-grading table. With --glossy
# the floor is polished metal (roughness 0.05), which mirrors the tower (tower_glossy.glb). With
# --dof the level has depth of field focused 1 m from the camera at f/0.2, well before the
# tower 10 m away, which blurs (tower_dof.glb). With --above (and --glossy) the camera looks
# steeply down at the polished floor before the tower: the tower stands beyond the top of the
# picture and only its reflection shows (tower_above.glb). With --mild the sun has Blender's
# default strength of 1 instead of 3, which keeps the lit floor below the tonemapper's shoulder,
# where the differences between few path-traced samples stay visible (tower_mild.glb). With
# --night there is no sun, the sky is faint and the point lamp stands behind the green block: it
# lights the floor, and the block's shadow from it reaches towards the camera (tower_night.glb).
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, link, start  # noqa: E402

out = start("tower.glb")
args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
glossy = "--glossy" in args
dof = "--dof" in args
above = "--above" in args
mild = "--mild" in args
night = "--night" in args
args = [a for a in args if a not in ("--glossy", "--dof", "--above", "--mild", "--night")]
scene = bpy.context.scene


def material(name, color, roughness=0.6, metallic=0.0):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    return m


def block(name, location, scale, mat):
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = scale
    obj.data.materials.append(mat)
    return obj


bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
floor = bpy.context.active_object
floor.name = "Floor"
if glossy:
    floor.data.materials.append(material("Floor", (0.6, 0.6, 0.6), roughness=0.05, metallic=1.0))
else:
    floor.data.materials.append(material("Floor", (0.5, 0.5, 0.5), roughness=0.9))

block("Tower", (0, 0, 2), (1, 1, 4), material("Red", (0.8, 0.05, 0.05)))
block("GreenBlock", (-3, -1, 0.5), (1, 1, 1), material("Green", (0.05, 0.7, 0.1)))
block("BlueBlock", (3, -1, 0.5), (1, 1, 1), material("Blue", (0.05, 0.1, 0.8)))
block("YellowBlock", (1.5, 1.5, 0.4), (0.8, 0.8, 0.8), material("Yellow", (0.85, 0.75, 0.05)))

if not night:
    sun_data = bpy.data.lights.new("SunData", type="SUN")
    sun_data.energy = 1.0 if mild else 3.0
    sun = bpy.data.objects.new("Sun", sun_data)
    sun.location = (0, 0, 10)
    sun.rotation_euler = (0.6, 0.2, 0.8)
    link(sun)

lamp_data = bpy.data.lights.new("LampData", type="POINT")
lamp_data.energy = 300.0
lamp_data.color = (1.0, 0.85, 0.7)
lamp = bpy.data.objects.new("Lamp", lamp_data)
lamp.location = (-3, 1.5, 2.0) if night else (-2, -3, 2.5)
link(lamp)

# A night's faint sky, so that the lamp's light is most of what the floor gets.
if night:
    scene["kx_ambient"] = 0.02

# Looking at the tower from in front of it, a little above the floor.
scene["kx_camera_position"] = [0.0, -10.0, 3.0]
scene["kx_camera_target"] = [0.0, -8.0, 0.0] if above else [0.0, 0.0, 1.5]

if len(args) > 1:
    scene["kx_grade_lut"] = args[1]
if dof:
    scene["kx_dof"] = True
    scene["kx_dof_focus"] = 1.0
    scene["kx_dof_fstop"] = 0.2

export(out)
