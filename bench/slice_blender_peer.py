# The slice benchmark's peer: Blender 3.4's bisect_plane followed by edgeloop_fill on the meshes
# bench_SliceBench writes (KX_SLICE_BENCH_MESHES), timed inside Blender's Python. Prints the median
# of 9 runs a mesh in milliseconds.
#   blender -b --factory-startup --python bench/slice_blender_peer.py -- MESH_FOLDER
import os
import statistics
import sys
import time

import bmesh
import bpy  # noqa: F401  (Blender's modules load with it)

folder = sys.argv[sys.argv.index("--") + 1]
for name in ("sphere", "u"):
    vertices, faces, plane = [], [], None
    with open(os.path.join(folder, name + ".txt")) as f:
        for line in f:
            kind, *values = line.split()
            if kind == "plane":
                plane = [float(x) for x in values]
            elif kind == "v":
                vertices.append(tuple(float(x) for x in values))
            elif kind == "f":
                faces.append(tuple(int(x) for x in values))
    normal, offset = plane[:3], plane[3]
    point = tuple(n * offset for n in normal)
    source = bmesh.new()
    for v in vertices:
        source.verts.new(v)
    source.verts.ensure_lookup_table()
    for face in faces:
        source.faces.new([source.verts[i] for i in face])
    times = []
    for _ in range(9):
        bm = source.copy()
        start = time.perf_counter()
        cut = bmesh.ops.bisect_plane(bm, geom=bm.verts[:] + bm.edges[:] + bm.faces[:], plane_co=point,
                                     plane_no=normal, dist=1e-6)
        edges = [e for e in cut["geom_cut"] if isinstance(e, bmesh.types.BMEdge)]
        filled = bmesh.ops.edgeloop_fill(bm, edges=edges)
        times.append((time.perf_counter() - start) * 1000.0)
        caps = len(filled["faces"])
        bm.free()
    print(f"blender {name}: {len(faces)} triangles, {caps} cap faces, median {statistics.median(times):.2f} ms")
