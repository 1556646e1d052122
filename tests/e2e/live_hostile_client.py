# A hostile local process on the live link's port, for the end-to-end runs: lines nested far past
# what a peer may nest, numbers no float holds, a folder of its own choosing, then floods (levels
# of detail by the thousand, 100 MB lines of an op nobody takes, transform lines from every
# connection there is). Each check prints "ok: <what>" or "FAILED: <what>: <why>"; the exit code
# is the count of failures.
#   python3 live_hostile_client.py PORT lines DATA_FOLDER OUTSIDE_FOLDER
#   python3 live_hostile_client.py PORT floods
# The floods run in phases that the level's script tells apart by the pillar's height (10 m a
# phase), so that it can count the frames drawn in each; the client prints each phase's seconds.
import json
import os
import struct
import sys
import threading
import time

from live_link_peer import Checks, connect, send_line

port, mode = int(sys.argv[1]), sys.argv[2]
checks = Checks()
check = checks.check
link, reader = connect(port, 300)


def send(message):
    send_line(link, message)


def answer():
    return json.loads(reader.readline().decode())


def blob(name, data):
    send({"op": "blob", "id": name, "total": len(data), "offset": 0, "bytes": len(data)})
    link.sendall(data)


def matrix(x, y, z):
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]


def glb(document):
    """A binary glTF of a JSON chunk alone."""
    text = json.dumps(document).encode()
    text += b" " * (-len(text) % 4)
    return struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text)) + struct.pack("<II", len(text), 0x4E4F534A) + text


def hostile_lines(data, outside):
    deep = "[" * 200000 + "]" * 200000
    # The nesting alone would overflow a parser's stack; the line is refused unanswered.
    link.sendall(('{"op":"ping","seq":' + deep + '}\n').encode())
    send({"op": "ping", "seq": 1})
    ping = answer()
    check("a deep ping is refused and the next one answered", ping.get("seq") == 1 and ping.get("ok") is True, ping)
    link.sendall(('{"op":"mesh","objects":["RedCube"],"blob":"none","seq":' + deep + '}\n').encode())
    link.sendall(('{"op":"mesh","objects":["RedCube"],"blob":"none","seq":' + "[" * 60 + "]" * 60 + '}\n').encode())
    refused = answer()
    check("a refused mesh's seq is copied only when small", refused == {"error": "blob missing", "ok": False, "op": "ack"},
          refused)
    send({"op": "ping", "seq": "x" * 100000})
    long_seq = answer()
    check("a long seq isn't echoed", long_seq.get("ok") is True and "seq" not in long_seq, str(long_seq)[:200])

    send({"op": "transform", "name": "RedCube", "matrix": matrix(1e308, 0, 0)})
    send({"op": "ping", "seq": 2, "name": "RedCube"})
    check("the engine goes on after a 1e308 transform", answer().get("seq") == 2)

    os.utime(outside, ns=(1_000_000_000, 1_000_000_000))
    with open(os.path.join(data, "live_lamp2.glb"), "rb") as f:
        blob("lamp", f.read())
    send({"op": "objects", "objects": [{"name": "Lamp2", "new": True}], "blob": "lamp", "dir": outside, "seq": 3})
    lamp = answer()
    check("the objects edit is made elsewhere", lamp.get("ok") is True and lamp.get("created") == 1, lamp)
    check("nothing was written where dir points", os.stat(outside).st_mtime_ns == 1_000_000_000
          and not os.listdir(outside), os.listdir(outside))

    blob("empty", glb({"asset": {"version": "2.0"}, "scenes": [{"nodes": []}], "scene": 0}))
    send({"op": "objects", "objects": ["Lamp3"], "blob": "empty", "seq": 4})
    empty = answer()
    check("a .glb without objects names the lights option", empty.get("ok") is False
          and '"Punctual Lights"' in empty.get("error", ""), empty)
    send({"op": "delete", "objects": ["Pillar"], "seq": 5})
    check("the delete ends the run", answer().get("ok") is True)


def phase(n, before):
    """Tells the level's script that phase n begins; prints how long the one before took.
    Returns the phase and its start."""
    now = time.time()
    if before is not None:
        print("phase %d seconds %.2f" % (before[0], now - before[1]), flush=True)
    send({"op": "transform", "name": "Pillar", "matrix": matrix(-3, 2, 10 * n + 1)})
    return n, now


def grid_mesh(columns, rows):
    """A flat grid of columns x rows quads: positions, normals, indices."""
    positions, normals, indices = [], [], []
    for j in range(rows + 1):
        for i in range(columns + 1):
            positions += [i * 0.01, j * 0.01, 1.0]
            normals += [0, 0, 1]
    for j in range(rows):
        for i in range(columns):
            a = j * (columns + 1) + i
            indices += [a, a + 1, a + columns + 2, a, a + columns + 2, a + columns + 1]
    count = (columns + 1) * (rows + 1)
    data = struct.pack("<%df" % len(positions), *positions) + struct.pack("<%df" % len(normals), *normals)
    return count, len(indices) // 3, data + struct.pack("<%dI" % len(indices), *indices)


def many_lods():
    verts, tris, data = grid_mesh(70, 50)
    blob("grid", data)
    send({"op": "mesh", "objects": ["RedCube"], "verts": verts, "tris": tris, "blob": "grid",
          "lods": [[0.5, 0.3]] * 20000, "seq": 10})
    mesh = answer()
    check("20,000 levels of detail are cut to 8", mesh.get("ok") is True and mesh.get("triangles") == 7000
          and mesh.get("lods") == 8, mesh)


def unknown_lines():
    line = b'{"op":"junk","pad":"' + b"p" * 100_000_000 + b'"}\n'
    for _ in range(6):
        link.sendall(line)
    send({"op": "ping", "seq": 11})
    check("six 100 MB lines of an unknown op are read and dropped", answer().get("seq") == 11)


def flood(seconds):
    lines = b"".join((json.dumps({"op": "transform", "name": "RedCube", "matrix": matrix(i % 5, 0, 0.5)}) + "\n").encode()
                     for i in range(1000))
    sent = [0] * 7
    end = time.time() + seconds

    def pour(k):
        peer, _ = connect(port, 300)
        while time.time() < end:
            peer.sendall(lines)
            sent[k] += 1000
        peer.close()

    pourers = [threading.Thread(target=pour, args=(k,)) for k in range(7)]
    for t in pourers:
        t.start()
    for t in pourers:
        t.join()
    print("flood lines %d" % sum(sent), flush=True)
    send({"op": "ping", "seq": 12})
    check("the flood's sender is answered after it", answer().get("seq") == 12)


def floods():
    started = phase(1, None)
    time.sleep(4)  # the quiet frames to compare with
    started = phase(2, started)
    many_lods()
    started = phase(3, started)
    unknown_lines()
    started = phase(4, started)
    flood(8)
    started = phase(5, started)
    time.sleep(2)
    phase(9, started)


answer()  # the level line
if mode == "lines":
    hostile_lines(sys.argv[3], sys.argv[4])
else:
    floods()
print("done", flush=True)
sys.exit(checks.failures)
