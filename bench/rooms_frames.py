#!/usr/bin/env python3
"""Frame time with rooms on and off on one building, drawn with OpenGL under Xvfb.

The building is the one bench/RoomsBench.cpp walks: a 20 x 10 grid of 4 m rooms joined by 400
portals (a doorway between every two neighbours, 30 windows), here as level objects marked "room"
and "portal", with 10 boxes in every room. The camera stands in a corner room looking across the
building. Runs alternate on and off (rooms.enabled(false)) so that the machine's load falls on
both alike; each prints the mean frame time and the mean number of objects drawn over frames 60 to 360, and the load
average before it.

    bench/rooms_frames.py build/bin/quillmoor [runs]
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

COLUMNS, ROWS, ROOM = 20, 10, 4.0


def box_buffers():
    # A 0.4 m box: 24 vertices (position, normal), 36 indices.
    faces = [((1, 0, 0), (0, 1, 0), (0, 0, 1)), ((-1, 0, 0), (0, 0, 1), (0, 1, 0)), ((0, 1, 0), (0, 0, 1), (1, 0, 0)),
             ((0, -1, 0), (1, 0, 0), (0, 0, 1)), ((0, 0, 1), (1, 0, 0), (0, 1, 0)), ((0, 0, -1), (0, 1, 0), (1, 0, 0))]
    pos, nrm, idx = [], [], []
    for n, u, v in faces:
        base = len(pos)
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            pos.append([0.2 * (n[k] + su * u[k] + sv * v[k]) for k in range(3)])
            nrm.append(list(n))
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    data = b"".join(struct.pack("3f", *p) for p in pos) + b"".join(struct.pack("3f", *p) for p in nrm)
    return data + struct.pack("%dH" % len(idx), *idx), len(pos), len(idx)


def centre(column, row):
    return [column * ROOM, 1.5, -row * ROOM]


def opening(x, z, across_x, half_width, y0, y1):
    # A portal object is the 2 x 2 square of its local x-y plane: placed, turned and scaled.
    node = {"translation": [x, (y0 + y1) / 2, z], "scale": [half_width, (y1 - y0) / 2, 1], "extras": {"portal": True}}
    if across_x:
        node["rotation"] = [0, 0.7071068, 0, 0.7071068]
    return node


def write_level(folder):
    data, vertices, indices = box_buffers()
    with open(os.path.join(folder, "box.bin"), "wb") as f:
        f.write(data)
    nodes = []
    for row in range(ROWS):
        for column in range(COLUMNS):
            c = centre(column, row)
            nodes.append({"name": "Room %d %d" % (column, row), "translation": c, "scale": [2, 1.5, 2],
                          "extras": {"room": "r%d_%d" % (column, row)}})
    windows = 0
    for row in range(ROWS):
        for column in range(COLUMNS):
            c = centre(column, row)
            if column + 1 < COLUMNS:
                nodes.append(dict(opening(c[0] + 2, c[2], True, 0.6, 0, 2.2), name="Door x %d %d" % (column, row)))
            if row + 1 < ROWS:
                nodes.append(dict(opening(c[0], c[2] - 2, False, 0.6, 0, 2.2), name="Door z %d %d" % (column, row)))
            if windows < 30 and column + 1 < COLUMNS and (row + column) % 6 == 0:
                nodes.append(dict(opening(c[0] + 2, c[2] + 1.3, True, 0.5, 1.2, 2.4), name="Window %d %d" % (column, row)))
                windows += 1
            for k in range(10):
                nodes.append({"name": "Box", "mesh": 0, "translation": [c[0] - 1.5 + 0.3 * k, 0.5, c[2] + 0.5]})
    v_bytes = vertices * 12
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(data), "uri": "box.bin"}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": v_bytes},
                        {"buffer": 0, "byteOffset": v_bytes, "byteLength": v_bytes},
                        {"buffer": 0, "byteOffset": 2 * v_bytes, "byteLength": indices * 2}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": vertices, "type": "VEC3",
                       "min": [-0.2] * 3, "max": [0.2] * 3},
                      {"bufferView": 1, "componentType": 5126, "count": vertices, "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5123, "count": indices, "type": "SCALAR"}],
        "materials": [{"name": "Grey", "pbrMetallicRoughness": {"baseColorFactor": [0.6, 0.6, 0.6, 1]}}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "material": 0}]}],
        "nodes": nodes,
        "scenes": [{"nodes": list(range(len(nodes)))}],
        "scene": 0,
    }
    with open(os.path.join(folder, "building.gltf"), "w") as f:
        json.dump(doc, f)


SCRIPT = """local frame, sum, cpu, n = 0, 0, 0, 0
function on_update()
    frame = frame + 1
    if frame == 1 then rooms.enabled(%s) end
    if frame > 60 and frame <= 360 then
        sum = sum + perf_stats().frame_ms
        cpu = cpu + render_stats().camera_objects
        n = n + 1
    end
    if frame == 361 then
        print(string.format('rooms %%s frame_ms %%.3f camera_objects %%.0f hidden %%d', tostring(rooms.enabled()),
                            sum / n, cpu / n, rooms.stats().hidden))
    end
end
"""


def main():
    exe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    folder = tempfile.mkdtemp(prefix="kx_rooms_frames_")
    write_level(folder)
    for on in ("true", "false"):
        with open(os.path.join(folder, "rooms_%s.lua" % on), "w") as f:
            f.write(SCRIPT % on)
    env = dict(os.environ, HOME=os.path.join(folder, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    for _ in range(runs):
        for on in ("true", "false"):
            load = open("/proc/loadavg").read().split()[:3]
            out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -noreset", exe,
                                  os.path.join(folder, "building.gltf"), "--opengl", "--size", "960", "540",
                                  "--camera-yup", "-1.5", "1.5", "1.5", "-45", "0", "--script",
                                  os.path.join(folder, "rooms_%s.lua" % on), "--frames", "362", "--screenshot",
                                  os.path.join(folder, "shot_%s.png" % on)],
                                 cwd=folder, env=env, capture_output=True, text=True)
            line = [l for l in out.stderr.splitlines() if "lua: rooms" in l]
            print("load %s  %s" % (" ".join(load), line[0].split("lua: ")[1] if line else out.stderr[-400:]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
