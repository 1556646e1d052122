# Makes the still-objects benchmark's levels the way a game maker exports empties from Blender:
# 10,000 empty objects spread over four parent empties (a grid of 2,500 under each), nothing
# drawn, no bodies, no scripts. Run headless, once per level:
#   blender -b --factory-startup -P bench/make_still_level.py -- out.glb CHILDREN MOVING [UNDER]
# CHILDREN empties in all (10000 for the level, 0 for its floor: the four parents alone); the
# first MOVING of them (10 for the moving copy, else 0) get a two-second looping clip each that
# slides them 1 m along x, with the level's kx_autoplay on so the clips play from the start.
# UNDER 1 (the default) puts the empties under the four parents, 0 leaves each a root beside them.
import os
import sys

import bpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
from blender_level import empty, export  # noqa: E402

args = sys.argv[sys.argv.index("--") + 1:]
out, children, moving = args[0], int(args[1]), int(args[2])
under = int(args[3]) if len(args) > 3 else 1
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.fps = 24
scene.frame_start = 0
scene.frame_end = 48
scene["kx_autoplay"] = moving > 0

PARENTS = 4
parents = [empty(f"Group{p}", (p * 60.0, 0.0, 0.0)) for p in range(PARENTS)]


def slide(obj):
    """A looping clip of its own: 1 m along x and back over two seconds."""
    obj.animation_data_create()
    obj.animation_data.action = bpy.data.actions.new(obj.name + "Slide")
    rest = obj.location.copy()
    for frame, dx in ((0, 0.0), (24, 1.0), (48, 0.0)):
        obj.location = (rest.x + dx, rest.y, rest.z)
        obj.keyframe_insert(data_path="location", frame=frame)
    obj.location = rest


per_parent = (children + PARENTS - 1) // PARENTS
for i in range(children):
    parent = parents[i // per_parent]
    local = i % per_parent
    if under:
        obj = empty(f"Node{i}", (float(local % 50), float(local // 50), 0.0), parent=parent)
    else:
        obj = empty(f"Node{i}", (parent.location.x + float(local % 50), float(local // 50), 0.0))
    if i < moving:
        slide(obj)

scene.frame_set(0)
export(out, lights=False)
