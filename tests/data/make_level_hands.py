# The player's hands and body levels, into the folder given after "--". Run headless:
#   blender -b --factory-startup -P tests/data/make_level_hands.py -- tests/data/hands
#
# level.glb: a 60 m grey floor (a slab 0.5 m thick with a box collider) under a sun, the player
# start at the origin facing the modelling tool's +Y, and
#   - "Crate": a 5 kg dynamic box 0.6 m wide and 1.9 m tall, 2 m ahead (the view at eye height
#     meets it), grabbable as every body is by default;
#   - "Lever": a post 1.5 m to the right whose script offers the prompt "Pull the lever" and says
#     "lever pulled" from on_interact; its child "Handle" sits at eye height;
#   - "NoseBox": a red unit cube ahead on the left whose shape key "creator_nose" lifts its top by
#     2 m (at weight 1).
# dark.glb: the same floor in the dark (black sky, no ambient light, no lamp), the player start
# at the origin, the flashlight allowed.
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, light, material, start  # noqa: E402

folder = start("hands")
os.makedirs(folder, exist_ok=True)

LEVER_SCRIPT = """prompt = 'Pull the lever'
function on_interact(self, player)
    print('lever pulled')
end
"""


def floor_and_start():
    slab = box("Floor", (0, 0, -0.25), (60, 60, 0.5), material("Concrete", (0.6, 0.6, 0.62), roughness=0.9))
    slab["kx_shape"] = "box"
    start_point = empty("PlayerStart", (0, 0, 0))
    start_point["kx_player_start"] = True


def hands_level():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    floor_and_start()
    crate = box("Crate", (0, 2, 0.95), (0.6, 0.6, 1.9), material("Wood", (0.55, 0.35, 0.15), roughness=0.8))
    crate["kx_body"] = "dynamic"
    crate["kx_shape"] = "box"
    crate["kx_mass"] = 5.0
    post = box("Lever", (1.5, 0, 0.75), (0.12, 0.12, 1.5), material("Steel", (0.2, 0.3, 0.6), roughness=0.4))
    post["kx_script"] = LEVER_SCRIPT
    handle = box("Handle", (1.5, 0, 1.66), (0.1, 0.3, 0.2), material("Grip", (0.9, 0.8, 0.1), roughness=0.6))
    handle.parent = post
    handle.matrix_parent_inverse = post.matrix_world.inverted()
    nose = box("NoseBox", (-3, 5, 0.5), (1, 1, 1), material("Red", (0.85, 0.04, 0.03), roughness=0.8))
    nose.shape_key_add(name="Basis")
    key = nose.shape_key_add(name="creator_nose")
    for v in key.data:
        if v.co.z > 0:
            v.co.z += 2.0
    light("Sun", "SUN", 3.0, rotation=(0.7, 0.1, 0.5))
    export(os.path.join(folder, "level.glb"))


def dark_level():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    floor_and_start()
    scene = bpy.context.scene
    scene["kx_flashlight"] = True
    scene["kx_sky_zenith"] = (0.0, 0.0, 0.0)
    scene["kx_sky_horizon"] = (0.0, 0.0, 0.0)
    scene["kx_ambient"] = 0.0
    export(os.path.join(folder, "dark.glb"))


hands_level()
dark_level()
