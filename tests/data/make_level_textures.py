# Makes a level whose textures sit in a folder beside the level's own, the way Blender writes a
# glTF with separate textures (the .gltf and its .bin in maps/, the pictures in textures/, the
# image URIs "../textures/..."). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_textures.py -- out/maps/textured.gltf
# A ground plane carries a red and green checker picture (its material is white, so only the
# picture can colour it), lit by a sun.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, light, start  # noqa: E402

out = start("textured.gltf")
textures = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(out))), "textures")
os.makedirs(textures, exist_ok=True)

# The checker: 8 x 8 squares of pure red and pure green.
size = 64
image = bpy.data.images.new("Checker", size, size)
pixels = []
for y in range(size):
    for x in range(size):
        red = ((x // 8) + (y // 8)) % 2 == 0
        pixels += [1.0, 0.0, 0.0, 1.0] if red else [0.0, 1.0, 0.0, 1.0]
image.pixels = pixels
image.filepath_raw = os.path.join(textures, "checker.png")
image.file_format = "PNG"
image.save()

material = bpy.data.materials.new("Checker")
material.use_nodes = True
nodes = material.node_tree.nodes
bsdf = nodes.get("Principled BSDF")
bsdf.inputs["Base Color"].default_value = (1.0, 1.0, 1.0, 1.0)
bsdf.inputs["Roughness"].default_value = 0.9
tex = nodes.new("ShaderNodeTexImage")
tex.image = image
tex.interpolation = "Closest"
material.node_tree.links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])

bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
ground = bpy.context.active_object
ground.name = "Ground"
ground.data.materials.append(material)

light("Sun", "SUN", 4.0, rotation=(0.5, 0.2, 0.0))

os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
export(out, texture_dir="../textures")
