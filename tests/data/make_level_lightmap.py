# Makes the baked-light levels the way a game maker exports them from Blender: a grey floor with
# a second UV set that reads the level's lightmap, a white block on it, a dim sun. lit.glb names
# a small warm lightmap (lightmap.hdr), huge.glb one wider than any device's images (huge.hdr,
# 16385 x 1). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_lightmap.py -- tests/data/lightmap
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, export, link, material, start  # noqa: E402

folder = start("lightmap")
os.makedirs(folder, exist_ok=True)


def picture(name, width, height, colour):
    image = bpy.data.images.new(name, width=width, height=height, float_buffer=True)
    image.pixels = list(colour) * (width * height)
    image.filepath_raw = os.path.join(folder, name + ".hdr")
    image.file_format = "HDR"
    image.save()


picture("lightmap", 16, 16, (2.5, 0.35, 0.2, 1.0))
picture("huge", 16385, 1, (2.5, 0.35, 0.2, 1.0))

for level, lightmap in (("lit", "lightmap.hdr"), ("huge", "huge.hdr")):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
    ground = bpy.context.active_object
    ground.name = "Floor"
    ground.data.materials.append(material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
    ground.data.uv_layers.new(name="Lightmap")
    ground["kx_lightmap_uv"] = 1
    box("Block", (0, 0, 0.5), (1, 1, 1), material("White", (0.8, 0.8, 0.8)))
    sun_data = bpy.data.lights.new("SunData", type="SUN")
    sun_data.energy = 0.5
    sun = bpy.data.objects.new("Sun", sun_data)
    sun.rotation_euler = (0.6, 0.2, 0.8)
    link(sun)
    scene["kx_lightmap"] = lightmap
    scene["kx_camera_position"] = [0.0, -8.0, 4.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]
    export(os.path.join(folder, level + ".glb"))
