# Makes the levels the Vulkan scene passes and shading are checked on against OpenGL, the way a
# game maker exports them from Blender: a grey floor and a red tower under a sun, with either a
# clear glass pane in front of the tower's lower half (glass.glb) or distance fog and a green
# tower far behind (fog.glb); and a dim floor lit by a rectangular area lamp facing down
# (area.glb); and in cookies/ a spot lamp pointing down at a floor with no cookie, an all-white
# cookie and a black-and-white striped one (plain.glb, white.glb, striped.glb with white.png and
# striped.png); and a fence of alpha-tested slats (a packed striped picture with alpha) in front
# of the red tower (fence.glb). Run headless:
#   blender -b --factory-startup -P tests/data/make_level_passes.py -- glass.glb fog.glb area.glb cookies \
#       fence.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, light, material, start  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else ["glass.glb", "fog.glb", "area.glb", "cookies", "fence.glb"]


def common(floor_size):
    scene = bpy.context.scene
    floor(floor_size, material("Floor", (0.5, 0.5, 0.5), roughness=0.9))
    box("Tower", (0, 0, 2), (1, 1, 4), material("Red", (0.8, 0.05, 0.05)))
    light("Sun", "SUN", 3.0, location=(0, 0, 10), rotation=(0.6, 0.2, 0.8))
    scene["kx_camera_position"] = [0.0, -10.0, 3.0]
    scene["kx_camera_target"] = [0.0, 0.0, 1.5]
    return scene


start(args[0])
common(20)
box("Glass", (0, -2, 1), (3, 0.05, 2), material("Glass", (1.0, 1.0, 1.0), roughness=0.05, transmission=1.0))
export(args[0])

start(args[1])
scene = common(120)
box("FarTower", (12, 40, 3), (4, 4, 6), material("Green", (0.05, 0.8, 0.05)))
scene["kx_fog"] = 0.03
export(args[1])

start(args[2])
scene = bpy.context.scene
floor(20, material("Floor", (0.6, 0.6, 0.6), roughness=0.6))
box("Block", (2.5, 0, 0.5), (1, 1, 1), material("Blue", (0.1, 0.2, 0.8)))
# Blender's -Z (the lamp's facing) points down at the floor as exported.
lamp = empty("AreaLamp", (0, 0, 2.5))
lamp["kx_area_power"] = 60.0
lamp["kx_area_size"] = [2.0, 1.0]
lamp["kx_area_color"] = [1.0, 0.9, 0.8]
scene["kx_ambient"] = 0.05
scene["kx_camera_position"] = [0.0, -8.0, 5.0]
scene["kx_camera_target"] = [0.0, 0.0, 0.0]
export(args[2])


def picture(path, striped):
    """A 64 x 64 cookie picture: white, or eight black and white stripes across."""
    img = bpy.data.images.new(os.path.basename(path), 64, 64)
    px = []
    for y in range(64):
        for x in range(64):
            v = 1.0 if not striped or (x // 8) % 2 == 0 else 0.0
            px += [v, v, v, 1.0]
    img.pixels = px
    img.filepath_raw = path
    img.file_format = "PNG"
    img.save()


folder = args[3]
os.makedirs(folder, exist_ok=True)
picture(os.path.join(folder, "white.png"), False)
picture(os.path.join(folder, "striped.png"), True)
for name, cookie in (("plain", None), ("white", "white.png"), ("striped", "striped.png")):
    start(os.path.join(folder, name + ".glb"))
    scene = bpy.context.scene
    floor(20, material("Floor", (0.6, 0.6, 0.6), roughness=0.9))
    spot = light("Spot", "SPOT", 400.0, location=(0, 0, 4))
    spot.data.spot_size = math.radians(60)
    spot.data.spot_blend = 0.1
    spot["kx_cast_shadows"] = 0
    if cookie:
        spot["kx_light_cookie"] = cookie
    scene["kx_ambient"] = 0.05
    scene["kx_camera_position"] = [0.0, -0.01, 9.0]
    scene["kx_camera_target"] = [0.0, 0.0, 0.0]
    export(os.path.join(folder, name + ".glb"))

start(args[4])
common(20)
slats = bpy.data.images.new("slats", 64, 64, alpha=True)
px = []
for y in range(64):
    for x in range(64):
        px += [1.0, 1.0, 1.0, 1.0 if (x // 8) % 2 == 0 else 0.0]
slats.pixels = px
slats.pack()
fence = material("Fence", (0.9, 0.9, 0.9), roughness=0.8)
fence.blend_method = "CLIP"
nodes = fence.node_tree.nodes
tex = nodes.new("ShaderNodeTexImage")
tex.image = slats
bsdf = nodes.get("Principled BSDF")
fence.node_tree.links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])
fence.node_tree.links.new(tex.outputs["Alpha"], bsdf.inputs["Alpha"])
box("Fence", (0, -2, 1.5), (3, 0.05, 3), fence)
export(args[4])
