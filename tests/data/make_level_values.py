# Makes a level whose scripted objects try the scripts' values: positions read and written in
# the modelling tool's axes, a child's world position, a turned object's axes, two values of one
# object, and a script that pauses its own updates. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_values.py -- out.glb
import math
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import cube, export, start  # noqa: E402

out = start("level_values.glb")

# Rounded to three decimals without the sign of a zero, for printing directions.
ROUND = (
    "local function r(v)\n"
    "    local function c(x) return math.floor(x * 1000 + 0.5) / 1000 + 0 end\n"
    "    return vec3(c(v.x), c(v.y), c(v.z))\n"
    "end\n"
)

# Reads its place, moves, reads it back; keeps its first value to compare with a later one.
spot = cube("Spot", (1, 2, 3), size=0.5)
spot["kx_script"] = (
    "local first\n"
    "function on_start(self)\n"
    "    first = self\n"
    "    print('spot at ' .. tostring(self.position))\n"
    "    self.position = vec3(4, 5, 6)\n"
    "    print('spot moved to ' .. tostring(self.position))\n"
    "end\n"
    "function on_update(self)\n"
    "    if first then\n"
    "        print('same spot', self == first, rawequal(self, first), self.key == first.key, self.key >= 0)\n"
    "        first = nil\n"
    "    end\n"
    "end\n"
)

# A child reads where it is in the world.
holder = cube("Holder", (10, 1, 0.5))
held = cube("Held", (0, 1, 2), size=0.5, parent=holder)
held["kx_script"] = "function on_start(self) print('held at ' .. tostring(self.position)) end\n"

# A quarter turn about the up axis: its forward is its turned +Y.
turned = cube("Turned", (-4, 2, 0.5))
turned.rotation_euler = (0.0, 0.0, math.radians(90.0))
turned["kx_script"] = ROUND + (
    "function on_start(self)\n"
    "    print('turned forward ' .. tostring(r(self.forward)) .. ' right ' .. tostring(r(self.right)) ..\n"
    "          ' up ' .. tostring(r(self.up)))\n"
    "end\n"
)

# Counts its updates and pauses itself at the third.
ticker = cube("Ticker", (0, -4, 0.5))
ticker["kx_script"] = (
    "function on_update(self)\n"
    "    game.ticks = (game.ticks or 0) + 1\n"
    "    if game.ticks == 3 then self.script_paused = true end\n"
    "end\n"
)

bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
bpy.context.active_object.name = "Ground"

export(out)
