"""A Blender level's drawn geometry for the geometry floor (pass_floors.c): every mesh node's
triangles in world space, one draw a primitive as the level holds them, and its point and spot
lamps, read from the .glb with no engine code.

  level_geometry.py level.glb out.bin

out.bin (little-endian): u32 draws, u32 lamps; per lamp 4 floats (position in the engine's Y-up
axes, range); per draw u32 vertices, u32 indices, u32 1 when its material is double-sided (else 0:
drawn with its back faces culled), then vertices x 8 floats (world position, normal, texture
coordinate), indices x u32; then u32 1 and the sun's direction (3 floats, the way its light
travels) when the level has a directional lamp, else u32 0.
"""
import json
import math
import struct
import sys

import numpy as np

COMPONENTS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}
TYPES = {5121: np.uint8, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}


def read_glb(path):
    data = open(path, "rb").read()
    length = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20:20 + length])
    offset = 20 + length
    binary = data[offset + 8:offset + 8 + struct.unpack_from("<I", data, offset)[0]]
    return doc, binary


def accessor(doc, binary, index):
    a = doc["accessors"][index]
    view = doc["bufferViews"][a["bufferView"]]
    n = COMPONENTS[a["type"]]
    kind = np.dtype(TYPES[a["componentType"]])
    start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
    stride = view.get("byteStride", n * kind.itemsize)
    raw = np.frombuffer(binary, dtype=np.uint8, count=stride * (a["count"] - 1) + n * kind.itemsize, offset=start)
    rows = np.lib.stride_tricks.as_strided(raw, shape=(a["count"], n * kind.itemsize), strides=(stride, 1))
    return np.ascontiguousarray(rows).view(kind).reshape(a["count"], n)


def local_matrix(node):
    if "matrix" in node:
        return np.array(node["matrix"], dtype=np.float64).reshape(4, 4).T
    x, y, z, w = node.get("rotation", [0, 0, 0, 1])
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    m = np.eye(4)
    m[:3, :3] = r * np.array(node.get("scale", [1, 1, 1]))
    m[:3, 3] = node.get("translation", [0, 0, 0])
    return m


def main():
    doc, binary = read_glb(sys.argv[1])
    draws, lamps, suns = [], [], []
    lights = doc.get("extensions", {}).get("KHR_lights_punctual", {}).get("lights", [])

    def walk(index, parent):
        node = doc["nodes"][index]
        world = parent @ local_matrix(node)
        light = node.get("extensions", {}).get("KHR_lights_punctual")
        if light is not None and lights[light["light"]]["type"] == "directional":
            suns.append(-world[:3, 2] / max(np.linalg.norm(world[:3, 2]), 1e-12))   # a lamp shines along its -Z
        if light is not None and lights[light["light"]]["type"] in ("point", "spot"):
            lamp = lights[light["light"]]
            lamps.append((*world[:3, 3], lamp.get("range", math.sqrt(lamp.get("intensity", 1.0)) * 4.0)))
        if "mesh" in node:
            normal_matrix = np.linalg.inv(world[:3, :3]).T
            for prim in doc["meshes"][node["mesh"]]["primitives"]:
                p = accessor(doc, binary, prim["attributes"]["POSITION"]).astype(np.float64)
                n = accessor(doc, binary, prim["attributes"]["NORMAL"]).astype(np.float64)
                p = p @ world[:3, :3].T + world[:3, 3]
                n = n @ normal_matrix.T
                n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-12)
                uv_index = prim["attributes"].get("TEXCOORD_0")
                uv = accessor(doc, binary, uv_index).astype(np.float64) if uv_index is not None else p[:, [0, 2]] * 0.1
                indices = accessor(doc, binary, prim["indices"]).ravel().astype(np.uint32)
                material = prim.get("material")
                double_sided = material is not None and doc["materials"][material].get("doubleSided", False)
                draws.append((np.hstack([p, n, uv]).astype(np.float32), indices, double_sided))
        for child in node.get("children", []):
            walk(child, world)

    for root in doc["scenes"][doc.get("scene", 0)]["nodes"]:
        walk(root, np.eye(4))
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<II", len(draws), len(lamps)))
        for lamp in lamps:
            f.write(struct.pack("<4f", *lamp))
        for vertices, indices, double_sided in draws:
            f.write(struct.pack("<III", len(vertices), len(indices), int(double_sided)))
            f.write(vertices.tobytes())
            f.write(indices.tobytes())
        f.write(struct.pack("<I3f", 1, *suns[0]) if suns else struct.pack("<I", 0))
    print(f"{len(draws)} draws, {sum(len(d[1]) for d in draws) // 3} triangles, {len(lamps)} lamps, {'a sun' if suns else 'no sun'}")


if __name__ == "__main__":
    main()
