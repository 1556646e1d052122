# A level of joints, made the way a game maker exports one from Blender: a plank fixed to the
# world that breaks under a falling 50 kg box, its unbreakable twin under another, a door hinged
# to the world by a joint naming only its second body, a joint to a body that doesn't exist, a
# joint of a crate to itself and a 3 m rope pinned at its start. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_joints.py -- out.glb
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import box, empty, export, floor, material, start  # noqa: E402

out = start("level_joints.glb")

floor(40, material("Concrete", (0.5, 0.5, 0.52)))
wood = material("Wood", (0.55, 0.35, 0.2), roughness=0.8)


def body(name, location, size, mass):
    obj = box(name, location, size, wood)
    obj["kx_body"] = "dynamic"
    obj["kx_shape"] = "box"
    obj["kx_mass"] = mass
    return obj


def joint(name, kind, location, **keys):
    node = empty(name, location)
    node["kx_joint"] = kind
    for key, value in keys.items():
        node["kx_joint_" + key] = value
    return node


# Planks held 1.5 m up at their middles, each with a 50 kg box 2 m above it.
body("Plank", (0, 0, 1.5), (2.0, 0.6, 0.1), 5.0)
body("Box", (0, 0, 3.5), (0.6, 0.6, 0.6), 50.0)
joint("PlankJoint", "fixed", (0, 0, 1.5), a="Plank", **{"break": 100.0})
body("Twin", (4, 0, 1.5), (2.0, 0.6, 0.1), 5.0)
body("TwinBox", (4, 0, 3.5), (0.6, 0.6, 0.6), 50.0)
joint("TwinJoint", "fixed", (4, 0, 1.5), a="Twin")

# A door whose hinge names only the door: it turns about the hinge node's up (Blender's +Z).
body("Door", (8.5, 0, 1.1), (1.0, 0.1, 2.0), 20.0)
joint("DoorHinge", "hinge", (8, 0, 1.1), b="Door")

# A crate on the floor, a joint to a body the level lacks, and one of the crate to itself.
body("Crate", (-4, 4, 0.5), (1.0, 1.0, 1.0), 10.0)
joint("GhostJoint", "point", (-4, 4, 1.5), a="Crate", b="Ghost")
joint("SelfJoint", "point", (-4, 4, 1.0), a="Crate", b="Crate")

# A 3 m rope pinned at its start, drawn level 4 m up.
rope = empty("Rope", (-4, 0, 4))
rope["kx_rope"] = True
rope["kx_rope_points"] = [-4.0, 0.0, 4.0, -1.0, 0.0, 4.0]

export(out)
