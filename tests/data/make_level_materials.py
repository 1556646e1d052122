# Makes the levels the material extras and material graphs are checked on, the way a game maker
# exports them from Blender. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_materials.py -- materials.glb
# materials.glb: two rough dark red spheres, the right one clear-coated (Clearcoat 1, its roughness
# 0.05, written as KHR_materials_clearcoat), and two grey cubes beside them, the left one with a material graph
# (kx_graph) whose base colour is fractal noise of the object-space position.
# sheen.glb (written next to it): the same row with the right sphere wearing a sheen (a Velvet
# BSDF added to its Principled one, written as KHR_materials_sheen) in place of the clear coat.
# skin.glb (written next to it): two skin-coloured balls 12 cm across, lit from the side,
# the upper one scattering light under its surface (kx_subsurface 1, kx_subsurface_radius 0.02).
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, light, material, start  # noqa: E402

GRAPH = ("GraphOut kx_graph(vec2 uv, vec3 wp, vec3 op, vec3 n, float t) { GraphOut g; "
         "float f = clamp((kxFbm(op * 3.0, 4.0, 0.6, 2.0) - 0.5) * 3.0 + 0.5, 0.0, 1.0); "
         "g.base = vec4(vec3(0.1 + 0.8 * f), 1.0); g.rough = 0.5; g.metal = 0.0; g.emit = vec3(0.0); "
         "g.set = 1u; return g; }")


def sphere(name, location, radius, mat):
    bpy.ops.mesh.primitive_uv_sphere_add(radius=radius, location=location, segments=48, ring_count=24)
    obj = bpy.context.active_object
    obj.name = name
    bpy.ops.object.shade_smooth()
    obj.data.materials.append(mat)
    return obj


def cube(name, location, size, mat):
    bpy.ops.mesh.primitive_cube_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    obj.data.materials.append(mat)
    return obj


out = start("materials.glb")
scene = bpy.context.scene

floor(30, material("Floor", (0.35, 0.35, 0.35), roughness=0.9))
dark_red = material("DarkRed", (0.1, 0.008, 0.008), roughness=0.75)
coated = material("CoatedRed", (0.1, 0.008, 0.008), roughness=0.75)
bsdf = coated.node_tree.nodes.get("Principled BSDF")
bsdf.inputs["Clearcoat"].default_value = 1.0
bsdf.inputs["Clearcoat Roughness"].default_value = 0.05
sphere("PlainSphere", (-1.15, 0, 1.0), 1.0, dark_red)
sphere("CoatedSphere", (1.15, 0, 1.0), 1.0, coated)
graph = material("GraphGrey", (0.5, 0.5, 0.5), roughness=0.6)
graph["kx_graph"] = GRAPH
cube("GraphCube", (-3.5, 0, 0.7), 1.4, graph)
cube("PlainCube", (3.5, 0, 0.7), 1.4, material("PlainGrey", (0.5, 0.5, 0.5), roughness=0.6))
light("Sun", "SUN", 1.5, rotation=(0.9, 0.0, 0.5))
scene["kx_camera_position"] = [0.0, -8.0, 2.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.8]
export(out)

start("sheen.glb")
scene = bpy.context.scene
floor(30, material("Floor", (0.35, 0.35, 0.35), roughness=0.9))
sheen = material("SheenRed", (0.1, 0.008, 0.008), roughness=0.75)
nodes, links = sheen.node_tree.nodes, sheen.node_tree.links
velvet = nodes.new("ShaderNodeBsdfVelvet")
velvet.inputs["Color"].default_value = (0.8, 0.8, 0.8, 1.0)
velvet.inputs["Sigma"].default_value = 0.5
both = nodes.new("ShaderNodeAddShader")
links.new(nodes.get("Principled BSDF").outputs[0], both.inputs[0])
links.new(velvet.outputs[0], both.inputs[1])
links.new(both.outputs[0], nodes.get("Material Output").inputs["Surface"])
sphere("PlainSphere", (-1.15, 0, 1.0), 1.0, material("DarkRed", (0.1, 0.008, 0.008), roughness=0.75))
sphere("SheenSphere", (1.15, 0, 1.0), 1.0, sheen)
light("Sun", "SUN", 1.5, rotation=(0.9, 0.0, 0.5))
scene["kx_camera_position"] = [0.0, -8.0, 2.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.8]
export(os.path.join(os.path.dirname(out), "sheen.glb"))

start("skin.glb")
scene = bpy.context.scene
skin = material("Skin", (0.8, 0.5, 0.4), roughness=0.55)
skin["kx_subsurface"] = 1.0
skin["kx_subsurface_radius"] = 0.02
sphere("SkinSphere", (0, 0, 0.07), 0.06, skin)
sphere("PlainSkinSphere", (0, 0, -0.07), 0.06, material("NoScatter", (0.8, 0.5, 0.4), roughness=0.55))
# The sun from the right: the terminators run down the spheres' middles, and neither shades the other.
light("Sun", "SUN", 6.0, rotation=(0.0, 1.5708, 0.0))
scene["kx_camera_position"] = [0.0, -0.4, 0.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.0]
export(os.path.join(os.path.dirname(out), "skin.glb"))
