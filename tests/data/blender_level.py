# Shared by the make_level*.py fixture makers, which Blender runs headless.
import sys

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


def material(name, color, roughness=0.8):
    """A Principled material of that base colour and roughness."""
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = (*color, 1.0)
    bsdf.inputs["Roughness"].default_value = roughness
    return m


def floor(name, size, mat):
    """A square plane of that size at the origin (a static mesh body: it has no keys)."""
    bpy.ops.mesh.primitive_plane_add(size=size, location=(0, 0, 0))
    obj = bpy.context.active_object
    obj.name = name
    obj.data.materials.append(mat)
    return obj


def sun(energy=3.0, rotation=(0.6, 0.2, 0.4)):
    """A sun lamp to see by."""
    data = bpy.data.lights.new("SunData", type="SUN")
    data.energy = energy
    obj = bpy.data.objects.new("Sun", data)
    obj.rotation_euler = rotation
    return link(obj)


def cube(name, location, size=1.0, parent=None):
    """A cube object of that name and size at the location, under the parent when one is given."""
    bpy.ops.mesh.primitive_cube_add(size=size, location=location)
    obj = bpy.context.active_object
    obj.name = name
    if parent is not None:
        obj.parent = parent
    return obj


def export(out, lights=True):
    """The scene as a .glb with the custom properties, animations and (unless told not to) lights, Y up.
    Light strengths are written as Blender shows them (the engine's lights are in those units),
    not converted to physical units."""
    bpy.ops.export_scene.gltf(
        filepath=out,
        export_format="GLB",
        export_extras=True,
        export_lights=lights,
        convert_lighting_mode="RAW",
        export_apply=True,
        export_yup=True,
        export_animations=True,
    )
