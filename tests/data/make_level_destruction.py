# A level of breakables, made the way a game maker exports one from Blender: a static crate of
# strength 60 (60 cm a side) cut into four columns with a 40 kg ball 3 m above it, a breakable exported without
# pieces, and a tower structure of two stacked pieces. Each whole has a script that prints what
# happens to it. Run headless:
#   blender -b --factory-startup -P tests/data/make_level_destruction.py -- out.glb
import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_level import export, floor, material, start  # noqa: E402

out = start("level_destruction.glb")

floor(40, material("Stone", (0.45, 0.45, 0.47)))
wood = material("Wood", (0.55, 0.35, 0.2), roughness=0.8)
brick = material("Brick", (0.6, 0.25, 0.2), roughness=0.9)


def block(name, location, size, mat, parent=None):
    """A box of that size with its scale applied (so that its children keep their own size), at
    the location (under the parent: in the parent's space)."""
    bpy.ops.mesh.primitive_cube_add(size=1.0, location=(0, 0, 0))
    obj = bpy.context.active_object
    obj.name = name
    obj.scale = size
    bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    obj.location = location
    obj.data.materials.append(mat)
    if parent is not None:
        obj.parent = parent
    return obj


def script(obj, text):
    obj["kx_script"] = text
    obj["kx_script_name"] = obj.name + " (" + obj.name.lower() + ".lua)"


# The crate and its four pieces, each a quarter of it (a column), with dynamic bodies of their own
# that the break replaces.
crate = block("Crate", (0, 0, 0.3), (0.6, 0.6, 0.6), wood)
crate["kx_body"] = "static"
crate["kx_shape"] = "box"
crate["kx_breakable"] = True
crate["kx_break_strength"] = 60.0
crate["kx_break_lifetime"] = 30.0
pieces = []
for i, (x, y) in enumerate([(-0.15, -0.15), (0.15, -0.15), (-0.15, 0.15), (0.15, 0.15)]):
    piece = block("CratePiece%d" % i, (x, y, 0.0), (0.3, 0.3, 0.6), wood, crate)
    piece["kx_piece"] = True
    piece["kx_body"] = "dynamic"
    pieces.append(piece.name)
script(crate, """
local names = {%s}
local rest = {}
function on_start(self)
  for i, name in ipairs(names) do rest[i] = find(name).position end
end
function on_break(self)
  print('Crate broke')
  after(1.0, function()
    local moved = 0
    for i, name in ipairs(names) do
      if (find(name).position - rest[i]):length() > 0.2 then moved = moved + 1 end
    end
    print('Crate pieces moved ' .. moved)
  end)
end
""" % ", ".join("'%s'" % n for n in pieces))

bpy.ops.mesh.primitive_uv_sphere_add(radius=0.25, location=(0, 0, 3.85))
ball = bpy.context.active_object
ball.name = "Ball"
ball.data.materials.append(material("Iron", (0.3, 0.3, 0.32), metallic=1.0))
ball["kx_body"] = "dynamic"
ball["kx_shape"] = "sphere"
ball["kx_mass"] = 40.0

# A breakable exported without its pieces: it shatters when it breaks, as breakable{} would.
empty_box = block("Empty", (5, 0, 0.5), (1.0, 1.0, 1.0), wood)
empty_box["kx_body"] = "static"
empty_box["kx_shape"] = "box"
empty_box["kx_breakable"] = True
script(empty_box, """
function on_break(self)
  print('Empty broke')
  after(1.0, function()
    local n = 0
    for i = 0, 63 do
      if find(string.format('Empty_Piece%02d', i)) then n = n + 1 end
    end
    print('Empty pieces ' .. n)
  end)
end
""")

# The tower: a whole of 1 x 1 x 2 m and its two stacked cubes.
tower = block("Tower", (-5, 0, 1.0), (1.0, 1.0, 2.0), brick)
tower["kx_body"] = "static"
tower["kx_shape"] = "box"
tower["kx_structure"] = True
for name, z in (("TowerLower", -0.5), ("TowerUpper", 0.5)):
    piece = block(name, (0, 0, z), (1.0, 1.0, 1.0), brick, tower)
    piece["kx_piece"] = True
script(tower, """
function on_break(self) print('Tower broke') end
function on_collapse(self, info) print('Tower collapse ' .. info.fell) end
""")

export(out)
