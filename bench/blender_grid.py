# Meshes made the way a game maker's modelling makes them, for the benchmarks' Blender scripts.
import bpy
import numpy as np


def grid_mesh(name, cols, rows, place, smooth=True):
    """A mesh of cols x rows quads (two triangles each) whose vertex (u, v) in 0..1 lies at place(u, v),
    shaded smooth or flat (a vertex of its own for every face it is on)."""
    u, v = np.meshgrid(np.linspace(0.0, 1.0, cols + 1), np.linspace(0.0, 1.0, rows + 1))
    u, v = u.ravel(), v.ravel()
    co = place(u, v).astype(np.float32)
    i = np.arange(rows * (cols + 1)).reshape(rows, cols + 1)[:, :cols].ravel()
    quads = np.stack([i, i + 1, i + cols + 2, i + cols + 1], axis=1).astype(np.int32)
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(len(co))
    mesh.vertices.foreach_set("co", co.ravel())
    mesh.loops.add(quads.size)
    mesh.loops.foreach_set("vertex_index", quads.ravel())
    mesh.polygons.add(len(quads))
    mesh.polygons.foreach_set("loop_start", np.arange(0, quads.size, 4, dtype=np.int32))
    mesh.polygons.foreach_set("loop_total", np.full(len(quads), 4, dtype=np.int32))
    uv = mesh.uv_layers.new(name="UVMap")
    uv.data.foreach_set("uv", np.stack([u, v], axis=1)[quads.ravel()].astype(np.float32).ravel())
    mesh.polygons.foreach_set("use_smooth", np.full(len(quads), smooth, dtype=bool))
    mesh.update()
    mesh.validate()
    return mesh
