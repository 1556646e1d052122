# Shared by the make_level*.py fixture makers, which Blender runs headless.
import base64
import struct
import sys
import zlib

import bpy


def start(default_out):
    """The output path given after "--" (else default_out), with Blender emptied to a bare scene."""
    out = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else default_out
    bpy.ops.wm.read_factory_settings(use_empty=True)
    return out


def link(obj, parent=None):
    bpy.context.scene.collection.objects.link(obj)
    if parent is not None:
        obj.parent = parent
    return obj


def empty(name, location, parent=None):
    obj = bpy.data.objects.new(name, None)
    obj.location = location
    return link(obj, parent)


def cube(name, location, size=1.0, parent=None):
    """A cube object of that name and size at the location, under the parent when one is given."""
    bpy.ops.mesh.primitive_cube_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    if parent is not None:
        obj.parent = parent
    return obj


def edit_bone(data, name, head, tail, parent=None):
    """A bone of the armature data in edit mode, from head to tail, under the parent bone (not
    connected); its name."""
    b = data.edit_bones.new(name)
    b.head, b.tail = head, tail
    if parent:
        b.parent = data.edit_bones[parent]
        b.use_connect = False
    return name


def material(name, color, roughness=0.5, metallic=0.0, transmission=0.0, alpha=1.0):
    """A Principled material; below alpha 1 it blends, with transmission it is glass."""
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    bsdf.inputs["Transmission"].default_value = transmission
    if alpha < 1.0:
        bsdf.inputs["Alpha"].default_value = alpha
        m.blend_method = "BLEND"
    return m


def box(name, location, size, mat):
    """A unit cube scaled to size (x, y, z) at the location, in the material."""
    obj = cube(name, location)
    obj.scale = size
    obj.data.materials.append(mat)
    return obj


def floor(size, mat):
    """A square floor of that side at the origin, in the material."""
    bpy.ops.mesh.primitive_plane_add(size=size, location=(0, 0, 0))
    obj = bpy.context.active_object
    obj.name = "Floor"
    obj.data.materials.append(mat)
    return obj


def light(name, kind, energy, location=(0, 0, 0), rotation=(0, 0, 0)):
    """A lamp object of that kind ("SUN", "POINT", "SPOT") and strength, linked to the scene; its
    light data (cone, colour) is the object's data."""
    data = bpy.data.lights.new(f"{name}Data", type=kind)
    data.energy = energy
    obj = bpy.data.objects.new(name, data)
    obj.location = location
    obj.rotation_euler = rotation
    return link(obj)


def export(out, lights=True, texture_dir=None):
    """The scene as a .glb with the custom properties, animations and (unless told not to) lights, Y up.
    Light strengths are written as Blender shows them (the engine's lights are in those units),
    not converted to physical units. With texture_dir, a .gltf with its .bin and its pictures in
    that folder (relative to the .gltf's), as "glTF Separate" writes them."""
    separate = {"export_texture_dir": texture_dir} if texture_dir else {}
    bpy.ops.export_scene.gltf(
        filepath=out,
        export_format="GLTF_SEPARATE" if texture_dir else "GLB",
        **separate,
        export_extras=True,
        export_lights=lights,
        convert_lighting_mode="RAW",
        export_apply=True,
        export_yup=True,
        export_animations=True,
    )


def write_png(path, width, height, rgba):
    """An 8-bit RGBA PNG of the pixels (row by row, top first)."""
    rows = b"".join(b"\x00" + bytes(rgba[(y * width) * 4:(y * width + width) * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def stash_clip(rig, name, act, bones):
    """The rig's action `act` kept as a muted NLA track of that name (so the exporter writes it as
    a clip of its own), the rig left with no action and its bones at rest."""
    track = rig.animation_data.nla_tracks.new()
    track.name = name
    track.strips.new(name, 0, act)
    track.mute = True
    rig.animation_data.action = None
    for pb_name in bones:
        rig.pose.bones[pb_name].rotation_quaternion = (1, 0, 0, 0)


def cloth_sheet(name, points, mat):
    """A cloth of 21 x 21 vertices from points(i, j), in quads, with no body of its own."""
    n = 21
    verts = [points(i, j) for j in range(n) for i in range(n)]
    faces = [(j * n + i, j * n + i + 1, (j + 1) * n + i + 1, (j + 1) * n + i) for j in range(n - 1) for i in range(n - 1)]
    mesh = bpy.data.meshes.new(name + "Mesh")
    mesh.from_pydata(verts, [], faces)
    mesh.update()
    mesh.materials.append(mat)
    obj = link(bpy.data.objects.new(name, mesh))
    obj["kx_cloth"] = True
    obj["kx_body"] = "none"
    return obj


def bake_hair(obj):
    """The object's first hair particle system as kx_hair keys, then the system removed."""
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated = obj.evaluated_get(depsgraph)
    system = evaluated.particle_systems[0]
    modifier = next(m for m in evaluated.modifiers if m.type == "PARTICLE_SYSTEM")
    points, counts = [], []
    for particle in system.particles:
        keys = [key.co_object(evaluated, modifier, particle) for key in particle.hair_keys]
        points += [c for co in keys for c in (co.x, co.y, co.z)]
        counts.append(len(keys))
    obj["kx_hair"] = True
    obj["kx_hair_points"] = base64.b64encode(struct.pack("<%df" % len(points), *points)).decode("ascii")
    obj["kx_hair_counts"] = counts
    obj.modifiers.remove(obj.modifiers[modifier.name])
